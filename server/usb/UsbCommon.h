#pragma once
// The records and helpers every part of the USB extension shares: a device's identity and
// kind, its description as the monitors report it, the monitors' two messages, the pair of
// device nodes a relay joins, the device-class tests, the rule between a kernel bus id and a
// row instance of "UsbDevice", the values of such a row, and the kernel-module commands.
//
// The class tests and the reset reach the USB host only through the hardware seam
// (HW::CHardwareSeam::UsbHostBus), the module commands run programs through XP's command
// runner; everything else is pure. Every function may be called from
// any thread. The class tests open their libraries afresh on each call: the audio one starts and
// joins a library thread and can take about a second.

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "csf/COid.h"
#include "csf/CParam.h"

namespace log4cpp
{
class Category;
}

// The identity of a USB device model.
struct UsbDeviceId_t
{
    uint16_t vendorId = 0;   // idVendor
    uint16_t productId = 0;  // idProduct

    bool operator==(const UsbDeviceId_t&) const = default;
    friend void PrintTo(const UsbDeviceId_t& id, std::ostream* os);
};

// The kind of a device, decided from interface 0 (alternate setting 0) of its first
// configuration. The value is also the 3-bit digit the gadget folds into its product id.
enum UsbDeviceType_e : uint8_t
{
    USB_DEVICE_TYPE_OTHER = 0,  // any other class, and HID with a protocol above 2
    USB_DEVICE_TYPE_KEYBOARD = 1,
    USB_DEVICE_TYPE_MOUSE = 2,
    USB_DEVICE_TYPE_VIDEO = 3,
    USB_DEVICE_TYPE_AUDIO = 4,
    USB_DEVICE_TYPE_OTHER_HID = 5,
};

// One USB device as the monitors report it and the device rows show it.
struct UsbDeviceInfo_t
{
    UsbDeviceId_t id;
    uint8_t busNumber = 0;
    uint8_t deviceAddress = 0;
    // The kernel's name: bus number, "-", then the hub ports from the root joined by "."
    // ("1-1.2"). Devices behind the USB/IP virtual host controller are on a bus of their own.
    std::string busId;
    UsbDeviceType_e type = USB_DEVICE_TYPE_OTHER;

    bool operator==(const UsbDeviceInfo_t&) const = default;
    friend void PrintTo(const UsbDeviceInfo_t& info, std::ostream* os);
};

// The hot-plug monitor's message: a device arrived (attach) or left. A departure carries the
// bus number, the address and the bus id only; ids and type are zero. Copied by value into the
// consumers' queues.
struct UsbDeviceNotifyMsg_t : UsbDeviceInfo_t
{
    bool attach = false;

    bool operator==(const UsbDeviceNotifyMsg_t&) const = default;
    friend void PrintTo(const UsbDeviceNotifyMsg_t& msg, std::ostream* os);
};

// The early monitor's message: the kernel created a USB device.
struct UsbEarlyNotifyMsg_t
{
    std::string busId;  // the device's system name in the kernel's events ("1-1.2")
    uint64_t tick = 0;  // XP::Time::GetTicks1K when the event was read

    bool operator==(const UsbEarlyNotifyMsg_t&) const = default;
    friend void PrintTo(const UsbEarlyNotifyMsg_t& msg, std::ostream* os);
};

// What a relay joins: the source node on the transmitter (the hidraw node of an attached HID
// interface, or the capture node of the attached camera) and the gadget-side node it writes
// to (a HID gadget node, or the output node of the video gadget function).
struct UsbFunctionPath_t
{
    std::string sourcePath;
    std::string gadgetPath;

    bool operator==(const UsbFunctionPath_t&) const = default;
};

// True when the HID library finds at least one HID interface of a device with this id.
[[nodiscard]] bool HasHidFunctions(const UsbDeviceId_t& id);
// True when the video class library finds a device with this id (any serial number).
[[nodiscard]] bool HasUvcFunctions(const UsbDeviceId_t& id);
// True when a device with this id parses as a USB Audio Class device.
[[nodiscard]] bool HasUacFunctions(const UsbDeviceId_t& id);

// Class 3 (HID) by protocol: 1 keyboard, 2 mouse, 0 other HID, above 2 other; class 14 video;
// class 1 audio; anything else other.
UsbDeviceType_e GetUsbDeviceType(uint8_t interfaceClass, uint8_t interfaceProtocol);

// The number of the unit's host port below which the device hangs: 2 when the bus id contains
// "1-1.1" anywhere (so "1-1.12" too), else 1 when it contains "1-1.2", else 0.
int GetUsbDevicePort(const std::string& busId);

// Resets the device through usbfs. False (one log line) when the node cannot be opened or the
// reset is refused.
[[nodiscard]] bool ResetUsbDevice(uint8_t busNumber, uint8_t deviceAddress);

// Bus id 1-1.2 <-> row instance .1.1.2: "." before the bus id, its "-" made a ".". The rule
// holds for bus numbers 1 to 9 only: for any other bus id (bus 10 and above, no "-" after a
// one-digit bus) GetOidFromBusid gives an empty COid (no component), and for an instance whose first
// component is not 1 to 9 or that has no second one GetBusidFromOid gives "", each with one log line.
CSF::COid GetOidFromBusid(const std::string& busId);
std::string GetBusidFromOid(const CSF::COid& oid);
// True when GetOidFromBusid gives this bus id a row instance; logs nothing, so a caller that
// turns such a device away says why in a line of its own.
[[nodiscard]] bool HasRowInstance(const std::string& busId);

// The values of a "UsbDevice" row for a device as the monitor reported it: selected
// (usbdeviceConnect 1), its host port, type, ids, bus id and the two strings (empty when they
// could not be read).
CSF::CParam MakeUsbDeviceRow(const UsbDeviceInfo_t& info, const std::string& manufacturer,
                             const std::string& product);

// Runs a "modprobe" argument vector through the command runner; a failure is logged on log as
// "<command line> failed" and start-up goes on.
void RunModprobe(log4cpp::Category& log, const std::vector<std::string>& argv);
