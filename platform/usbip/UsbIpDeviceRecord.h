#pragma once
// A USB device as USB/IP describes it: the kernel's view of one device (its sysfs path, bus id,
// bus and device numbers, speed and the device descriptor's ids and counts). The layout is the
// protocol's 312-byte device record, so a record moves over the wire as it is once its six
// multi-byte fields are in network order; here it is always in host order.

#include <cstddef>
#include <cstdint>

namespace USBIP
{

// Text fields carry at most size - 1 characters and a NUL.
constexpr size_t kDevicePathSize = 256;
constexpr size_t kBusIdSize = 32;

// The kernel's enum usb_device_speed.
enum UsbSpeed_e : uint32_t
{
    USB_SPEED_UNKNOWN = 0,
    USB_SPEED_LOW = 1,
    USB_SPEED_FULL = 2,
    USB_SPEED_HIGH = 3,
    USB_SPEED_WIRELESS = 4,
    USB_SPEED_SUPER = 5,
    USB_SPEED_SUPER_PLUS = 6,
};

struct UsbIpDeviceRecord_t
{
    char path[kDevicePathSize];
    char busid[kBusIdSize];
    uint32_t busnum;
    uint32_t devnum;
    uint32_t speed;  // UsbSpeed_e
    uint16_t idVendor;
    uint16_t idProduct;
    uint16_t bcdDevice;
    uint8_t bDeviceClass;
    uint8_t bDeviceSubClass;
    uint8_t bDeviceProtocol;
    uint8_t bConfigurationValue;
    uint8_t bNumConfigurations;
    uint8_t bNumInterfaces;
};
static_assert(sizeof(UsbIpDeviceRecord_t) == 312, "the protocol's device record is 312 bytes, unpadded");

}  // namespace USBIP
