#pragma once
// The USB/IP user-space library's plain services: where the kernel's USB/IP files and the
// import records live, the text of a reply status, and the sysfs attribute writer. The kernel
// is reached through the hardware seam (HW::CHardwareSeam::UsbIpSysfs), so the same code runs
// on the unit and over the simulated board's model.
//
// Everything here is stateless and may be called from any thread.

#include <string>

namespace USBIP
{

// The virtual host controller of vhci-hcd (its nports, status, attach and detach files).
inline constexpr const char* kVhciDevicePath = "/sys/devices/platform/vhci_hcd.0";
inline constexpr const char* kVhciDriverName = "vhci_hcd";
// The host driver that exports devices.
inline constexpr const char* kHostDriverName = "usbip-host";
inline constexpr const char* kUsbDevicesPath = "/sys/bus/usb/devices";
inline constexpr const char* kUsbDriversPath = "/sys/bus/usb/drivers";
// The folder of the import records, one "port<N>" file per virtual port in use, written by
// whoever attached the port: "<host> <service> <remote bus id> <socket>\n".
inline constexpr const char* kVhciStatePath = "/var/run/vhci_hcd";

// Reply statuses of the protocol's common header.
enum OpStatus_e
{
    ST_OK = 0,
    ST_NA = 1,
    ST_DEV_BUSY = 2,
    ST_DEV_ERR = 3,
    ST_NODEV = 4,
    ST_ERROR = 5,
};

// "/var/run/vhci_hcd/port<N>".
std::string PortRecordPath(int port);

// The text the USB/IP tools print for a reply status (4: "Device not found"); a status
// outside the protocol's gives "Unknown Op Common Status".
const char* StatusText(int status);

// Writes text to a sysfs attribute (a unit path) in one write: 0, or -errno as the kernel
// answered. Logs nothing: the caller says which write failed.
[[nodiscard]] int WriteSysfsAttribute(const std::string& path, const std::string& text);

}  // namespace USBIP
