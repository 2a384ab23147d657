/*
 * Keeps a list of the USB devices bound to usbip-host and passes a connected socket to that driver
 * for one device, all through sysfs. Open checks that the driver is there and fills the list
 * through Refresh, which fails unless the state is open. ExportDevice works from the record it is
 * given and consults neither the open flag nor the list.
 */
#include "usbip/CHostDriver.h"

#include <cerrno>
#include <cstring>

#include <log4cpp/Category.hh>

#include "hw/HardwareSeam.h"
#include "usbip/CUsbDevice.h"
#include "usbip/UsbIpLib.h"

namespace USBIP
{

namespace
{
log4cpp::Category& HostDriverLog()
{
    return log4cpp::Category::getInstance("qvl.usbip.hostdriver");
}
}  // namespace

int CHostDriver::Open()
{
    // Opening again starts afresh: if the driver has gone meanwhile, the state ends up closed with
    // an empty list.
    Close();
    const std::string driver = std::string(kUsbDriversPath) + "/" + kHostDriverName;
    if (HW::CHardwareSeam::UsbIpSysfs().CanonicalPath(driver).empty())
    {
        HostDriverLog().error("Open: %s is missing: usbip-host is not loaded", driver.c_str());
        return -ENODEV;
    }
    m_open = true;
    return Refresh();
}

void CHostDriver::Close()
{
    m_open = false;
    m_devices.clear();
}

int CHostDriver::Refresh()
{
    if (!m_open)
        return -EBADF;
    std::vector<UsbIpDeviceRecord_t> devices;
    for (const auto& name : HW::CHardwareSeam::UsbIpSysfs().ListFolder(kUsbDevicesPath))
    {
        // Interfaces ("1-1.2:1.0") are listed beside their devices.
        if (name.find(':') != std::string::npos)
            continue;
        CUsbDevice device;
        UsbIpDeviceRecord_t record;
        // A device that disappears or cannot be read during the scan is left out; the refresh
        // still succeeds.
        if (device.Find(name) && device.Driver() == kHostDriverName && device.ReadRecord(record))
            devices.push_back(record);
    }
    m_devices = std::move(devices);
    return 0;
}

int CHostDriver::ExportDevice(const UsbIpDeviceRecord_t& device, int sockfd)
{
    const std::string path(device.path);
    std::string status;
    const int rc = HW::CHardwareSeam::UsbIpSysfs().ReadAttribute(path + "/usbip_status", status);
    // The status is read anew, as it may have changed since the last Refresh. Text without a
    // number gives 0 and so counts as not available.
    if (rc != 0 || std::atoi(status.c_str()) != kDeviceAvailable)
    {
        HostDriverLog().error("ExportDevice: %s is not available for export (usbip_status %s)", device.busid,
                              rc != 0 ? std::strerror(-rc) : status.c_str());
        return rc != 0 ? rc : -EBUSY;
    }
    const int written = WriteSysfsAttribute(path + "/usbip_sockfd", std::to_string(sockfd) + "\n");
    if (written != 0)
        HostDriverLog().error("ExportDevice: %s refused socket %d: %s", device.busid, sockfd,
                              std::strerror(-written));
    return written;
}

}  // namespace USBIP
