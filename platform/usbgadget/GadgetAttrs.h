#pragma once
// The records the gadget layer writes into configfs, one for one libusbgx's: the device
// descriptor fields of a gadget, its strings, a configuration's attributes and string, and the
// kinds of function. Plain values, copied freely.

#include <cstdint>
#include <string>

namespace UsbGadget
{

// US English, the language of the library's default strings.
constexpr uint16_t LANG_US_ENG = 0x0409;

// usbg_gadget_attrs.
struct GadgetAttrs
{
    uint16_t bcdUSB = 0;
    uint8_t bDeviceClass = 0;
    uint8_t bDeviceSubClass = 0;
    uint8_t bDeviceProtocol = 0;
    uint8_t bMaxPacketSize0 = 0;
    uint16_t idVendor = 0;
    uint16_t idProduct = 0;
    uint16_t bcdDevice = 0;
};

// usbg_gadget_strs. configfs refuses a string longer than USB allows (126 characters).
struct GadgetStrings
{
    std::string manufacturer;
    std::string product;
    std::string serialNumber;
};

// usbg_config_attrs. bMaxPower is in the descriptor's unit of 2 mA (0x32: 100 mA).
struct ConfigAttrs
{
    uint8_t bmAttributes = 0;
    uint8_t bMaxPower = 0;
};

// usbg_config_strs.
struct ConfigStrings
{
    std::string configuration;
};

// usbg_function_type: the numbers of the libusbgx build the system was made with.
enum FunctionType_e : int
{
    USBG_F_HID = 13,
    USBG_F_UAC1 = 14,
    USBG_F_UVC = 16,
};

// The kernel's name of a function type ("hid", "uac1", "uvc"); nullptr for any other value.
const char* FunctionTypeName(int type);

}  // namespace UsbGadget
