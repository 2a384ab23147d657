#pragma once
// The attributes of a UVC function (usb_f_uvc), a kind libusbgx 0.2.0 does not have: the
// streaming endpoint's settings and the formats with their frames, written as the kernel's UVC
// function takes them in configfs:
//
//   functions/uvc.<instance>/streaming_maxburst, streaming_maxpacket, streaming_interval
//   control/header/h                    linked from control/class/fs and control/class/ss
//   streaming/<kind>/<name>/            one per format ("uncompressed/u", "mjpeg/m")
//   streaming/<kind>/<name>/frame<NNN>/ one per frame, NNN its position from 001
//   streaming/header/h/<name>           a link to each format, in the formats' order
//   streaming/class/{fs,hs,ss}/h        links to the streaming header
//
// The kernel numbers formats and frames itself (bFormatIndex, bFrameIndex) and keeps the aspect
// ratio and interlace flags read-only, so those are carried in the record but never written; on a
// plain folder (a board root) the numbers are written as the kernel would give them.
// A format name is "<kind>/<name>"; a second format of the same name gets the next free name
// ("m2"), as one folder cannot hold two formats.

#include <cstdint>
#include <string>
#include <vector>

#include "usbgadget/FunctionAttrs.h"

namespace UsbGadget
{

struct UvcFrameAttrs
{
    uint32_t bFrameIndex = 0;
    uint32_t bmCapabilities = 0;
    uint32_t dwMinBitRate = 0;
    uint32_t dwMaxBitRate = 0;
    uint32_t dwMaxVideoFrameBufferSize = 0;
    uint32_t dwDefaultFrameInterval = 0;
    std::vector<uint32_t> dwFrameInterval;  // 100 ns units
    uint32_t wWidth = 0;
    uint32_t wHeight = 0;
};

struct UvcFormatAttrs
{
    uint8_t bFormatIndex = 0;
    uint8_t bDefaultFrameIndex = 0;
    uint8_t bAspectRatioX = 0;
    uint8_t bAspectRatioY = 0;
    uint8_t bmInterlaceFlags = 0;
    std::string format;      // "uncompressed/u" or "mjpeg/m"
    std::string guidFormat;  // uncompressed only, 16 bytes; empty: the kernel's default (YUY2)
    std::vector<UvcFrameAttrs> frames;
};

struct UvcFunctionAttrs : public FunctionAttrs
{
    uint32_t streaming_maxburst = 0;
    uint32_t streaming_maxpacket = 0;
    uint32_t streaming_interval = 0;
    std::vector<UvcFormatAttrs> formats;

    FunctionType_e Type() const override { return USBG_F_UVC; }
    [[nodiscard]] int Write(const CConfigFsTree& tree, const std::string& functionPath) const override;

    // The groups the kernel makes in a UVC function folder, parents first.
    static const std::vector<std::string> DEFAULT_GROUPS;
    // Removes what Write made (links, headers, frames, formats), so that the function folder can
    // go: 0, or the GadgetError_e of the first step that failed.
    [[nodiscard]] static int RemoveTree(const CConfigFsTree& tree, const std::string& functionPath);
};

}  // namespace UsbGadget
