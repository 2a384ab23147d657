#pragma once
// The attributes of a UAC1 audio function (usb_f_uac1; libusbgx has no record for it): channel
// mask, sample rate and sample size of the gadget's capture side (what the host plays) and of its
// playback side (what the host records). A channel mask of 0 leaves that side without a stream.

#include <cstdint>

#include "usbgadget/FunctionAttrs.h"

namespace UsbGadget
{

struct Uac1FunctionAttrs : public FunctionAttrs
{
    int32_t c_chmask = 0;
    int32_t c_srate = 48000;  // Hz
    int32_t c_ssize = 2;      // bytes
    int32_t p_chmask = 0;
    int32_t p_srate = 48000;
    int32_t p_ssize = 2;

    FunctionType_e Type() const override { return USBG_F_UAC1; }
    // The six attributes, in this order: "c_chmask", "c_srate", "c_ssize", "p_chmask", "p_srate",
    // "p_ssize".
    [[nodiscard]] int Write(const CConfigFsTree& tree, const std::string& functionPath) const override;
};

}  // namespace UsbGadget
