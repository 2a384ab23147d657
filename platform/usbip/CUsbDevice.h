#pragma once
// One USB device of the kernel's "usb" bus, looked up by its bus id ("1-1.2") in
// "/sys/bus/usb/devices/": its device path, its driver, its attributes and the USB/IP device
// record they make. Reads go through the hardware seam each time, so a driver change shows at
// once.
//
// The bus id becomes part of a path: callers pass only bus ids they have checked. Not
// thread-safe as an object; separate objects may be used on separate threads.

#include <string>

#include "usbip/UsbIpDeviceRecord.h"

namespace USBIP
{

class CUsbDevice
{
public:
    // False when the kernel has no device of that bus id; the object is then empty.
    [[nodiscard]] bool Find(const std::string& busId);

    const std::string& BusId() const { return m_busId; }
    // The device's own sysfs path, links resolved ("/sys/devices/platform/.../usb1/1-1/1-1.2").
    const std::string& DevicePath() const { return m_devicePath; }
    // The name of the driver bound to the device; empty when none is.
    std::string Driver() const;
    // The attribute's text without its trailing newline; false when the device has no such one.
    [[nodiscard]] bool Attribute(const std::string& name, std::string& value) const;
    // The record the attributes make (path, bus id, numbers, speed, descriptor fields); false,
    // with one log line, when one of them is missing or unreadable.
    [[nodiscard]] bool ReadRecord(UsbIpDeviceRecord_t& record) const;

private:
    std::string m_busId;
    std::string m_devicePath;
};

}  // namespace USBIP
