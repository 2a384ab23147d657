// The receiver's binding of devices to usbip-host, through the host driver's sysfs files.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "usb/usbip/usbip-utils/usbip_busid.h"
#include "usb/usbip/usbip-utils/usbip_output.h"
#include "usb/usbip/usbip-utils/usbip_utils.h"
#include "usbip/CUsbDevice.h"
#include "usbip/UsbIpLib.h"

namespace
{

// What unbind_other found or did: the device is now without a driver, it already sits on
// usbip-host and was left there, or it could not be released.
enum unbind_status
{
    UNBIND_ST_OK,
    UNBIND_ST_USBIP_HOST,
    UNBIND_ST_FAILED,
};

// "/sys/bus/usb/drivers/<driver>/<file>".
std::string driver_file(const std::string& driver, const char* file)
{
    return std::string(USBIP::kUsbDriversPath) + "/" + driver + "/" + file;
}

// Writes the attribute; on failure errno holds the kernel's answer.
int write_attribute(const std::string& path, const std::string& text)
{
    const int rc = USBIP::WriteSysfsAttribute(path, text);
    if (rc != 0)
    {
        // The library returns a negative error number: -EBUSY becomes errno EBUSY and a result of
        // -1, so callers can print the reason with strerror.
        errno = -rc;
        return -1;
    }
    return 0;
}

// Comes before any use of the text, since it is written to driver files as it stands. Null is
// refused too and printed as "(null)".
bool check_busid(const char* busid)
{
    if (usbip_busid_is_valid(busid))
        return true;
    usbip_err("invalid busid: %s", busid ? busid : "(null)");
    return false;
}

// The device of a well-formed bus id that the kernel knows.
bool find_device(const char* busid, USBIP::CUsbDevice& device)
{
    if (!check_busid(busid))
        return false;
    if (!device.Find(busid))
    {
        usbip_err("device with the specified bus ID does not exist");
        return false;
    }
    return true;
}

// Releases the device from the driver it is on, so that usbip-host can take it.
unbind_status unbind_other(const USBIP::CUsbDevice& device, const char* busid)
{
    std::string deviceClass;
    if (!device.Attribute("bDeviceClass", deviceClass))
    {
        usbip_dbg("unable to get bDevClass device attribute");
        return UNBIND_ST_FAILED;
    }
    // Tested before the driver, so a hub is refused whatever it is bound to. Unbinding hub 1-1
    // would also take away the devices behind it, such as 1-1.2.
    if (deviceClass == "09")
    {
        usbip_dbg("skip unbinding of hub");
        return UNBIND_ST_FAILED;
    }
    const std::string driver = device.Driver();
    // Nothing to release: a device without a driver is ready for usbip-host.
    if (driver.empty())
        return UNBIND_ST_OK;
    if (driver == USBIP::kHostDriverName)
        return UNBIND_ST_USBIP_HOST;
    if (write_attribute(driver_file(driver, "unbind"), busid) < 0)
    {
        usbip_err("error unbinding device %s from driver", busid);
        return UNBIND_ST_FAILED;
    }
    return UNBIND_ST_OK;
}

}  // namespace

extern "C"
{
    int modify_match_busid(const char* busid, int add)
    {
        if (!check_busid(busid))
            return -1;
        // The longest command just fits: "add " takes 4 characters, a checked bus id at most 31,
        // and the terminator 1, which makes 36.
        char command[USBIP::kBusIdSize + 4];
        std::snprintf(command, sizeof(command), "%s %s", add ? "add" : "del", busid);
        if (write_attribute(driver_file(USBIP::kHostDriverName, "match_busid"), command) < 0)
        {
            usbip_dbg("failed to write match_busid: %s", std::strerror(errno));
            return -1;
        }
        return 0;
    }

    // Runs in a fixed order: refuse imported devices, release the current driver, register the bus
    // id, bind. The refusals come before the first write, so a refused device keeps its driver.
    int usbip_bind_device(const char* busid)
    {
        USBIP::CUsbDevice device;
        if (!find_device(busid, device))
            return -1;
        // A device whose path runs through the vhci driver is itself an import from another
        // machine; exporting it again would make a loop.
        if (device.DevicePath().find(USBIP::kVhciDriverName) != std::string::npos)
        {
            usbip_err("bind loop detected: device: %s is attached to %s", device.DevicePath().c_str(),
                      USBIP::kVhciDriverName);
            return -1;
        }
        const unbind_status status = unbind_other(device, busid);
        if (status == UNBIND_ST_FAILED)
        {
            usbip_err("could not unbind driver from device on busid %s", busid);
            return -1;
        }
        if (status == UNBIND_ST_USBIP_HOST)
        {
            usbip_err("device on busid %s is already bound to %s", busid, USBIP::kHostDriverName);
            return -1;
        }
        // Must come before the bind: usbip-host accepts only devices whose bus id is in its match
        // list, and turns down the others when they are probed.
        if (modify_match_busid(busid, 1) < 0)
        {
            usbip_err("unable to bind device on %s", busid);
            return -1;
        }
        if (write_attribute(driver_file(USBIP::kHostDriverName, "bind"), busid) < 0)
        {
            // This message comes before the match entry is removed, because that write can fail
            // too and replace errno.
            usbip_err("error binding device %s to driver: %s", busid, std::strerror(errno));
            usbip_err("could not bind device to %s", USBIP::kHostDriverName);
            (void)modify_match_busid(busid, 0);
            return -1;
        }
        usbip_info("bind device on busid %s: complete", busid);
        return 0;
    }

    int usbip_unbind_device(const char* busid)
    {
        USBIP::CUsbDevice device;
        if (!find_device(busid, device))
            return -1;
        // Keeps the call off devices that belong to an ordinary driver; a device without a driver
        // is refused here as well.
        if (device.Driver() != USBIP::kHostDriverName)
        {
            usbip_err("device is not bound to usbip-host driver");
            return -1;
        }
        if (write_attribute(driver_file(USBIP::kHostDriverName, "unbind"), busid) < 0)
        {
            usbip_err("error unbinding device %s from driver", busid);
            return -1;
        }
        // Removed before the rebind, or usbip-host would still match the device and could take it
        // straight back.
        if (modify_match_busid(busid, 0) < 0)
        {
            usbip_err("unable to unbind device on %s", busid);
            return -1;
        }
        // Asks usbip-host to have the kernel probe the device again, so that its usual driver can
        // pick it up.
        if (write_attribute(driver_file(USBIP::kHostDriverName, "rebind"), busid) < 0)
        {
            usbip_err("error rebinding");
            return -1;
        }
        usbip_info("unbind device on busid %s: complete", busid);
        return 0;
    }

}  // extern "C"
