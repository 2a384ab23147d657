#pragma once
// The attributes of a HID function (usb_f_hid; libusbgx's usbg_f_hid_attrs): the interface
// protocol and subclass, the report descriptor the host reads, and the length of the reports
// the function sends.

#include <cstdint>
#include <vector>

#include "usbgadget/FunctionAttrs.h"

namespace UsbGadget
{

struct HidFunctionAttrs : public FunctionAttrs
{
    // The node's device number: the kernel's choice, read-only in configfs, never written.
    unsigned dev = 0;
    uint8_t protocol = 0;  // 1 keyboard, 2 mouse, 0 none
    std::vector<uint8_t> reportDesc;
    unsigned reportLength = 0;  // bytes
    uint8_t subclass = 0;       // 1: boot interface

    FunctionType_e Type() const override { return USBG_F_HID; }
    // "protocol", "subclass", "report_length" and "report_desc".
    [[nodiscard]] int Write(const CConfigFsTree& tree, const std::string& functionPath) const override;
};

}  // namespace UsbGadget
