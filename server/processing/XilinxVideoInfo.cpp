/*
 * Converts rows of the format model into the codes and timing records the video layer takes. The
 * two enumeration switches feed ToXilinxInfo, which serves both a single lookup
 * (TranslateVideoInfo) and the table built by RegisterVideoModes, so a display type is described
 * with the same size, rate code and scan on either path. The table adds line timing computed by
 * ToXilinxTiming, with every part clamped to 16 bits. The only state kept is the result of the one
 * registration.
 */
#include "processing/XilinxVideoInfo.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include <log4cpp/Category.hh>

#include "xilinx-vpss/XVidC.h"

namespace
{
// The layer's frame-rate code for "no picture" (display types 0 and 69).
constexpr uint32_t FRAME_RATE_CODE_NONE = 21;
constexpr int32_t DISPLAY_TYPE_NO_PICTURE = 69;

// A format-model row as the layer describes a picture.
Fpga::XilinxVideoInfo_t ToXilinxInfo(const IpmxCommon::VideoInfo_t& row, uint32_t colorFormat)
{
    // Fractional and whole rates share a code here: a 59.94 Hz row and a 60 Hz row of the same
    // size and scan give the same picture.
    return {row.width, row.height, Fpga::TranslateFrameRate(static_cast<VideoFrameRate_e>(row.frameRate)),
            colorFormat, row.scanType == VIDEO_SCAN_TYPE_INTERLACED};
}

// Takes 64 bits so that a difference below zero arrives negative and becomes 0 instead of
// wrapping; a value above 65535 becomes 65535.
uint16_t Narrow(int64_t value)
{
    return static_cast<uint16_t>(std::clamp<int64_t>(value, 0, 0xFFFF));
}

// The layer's timing record of a format-model row. The vertical front porch takes what the
// active lines, the sync and the back porch leave of the total, so the parts always add up.
XVidC_VideoTiming ToXilinxTiming(const IpmxCommon::VideoTimingInfo_t& row, bool interlaced)
{
    // Starts at zero, so the F1 fields stay 0 for a progressive picture.
    XVidC_VideoTiming t{};
    t.HActive = Narrow(row.hActive);
    // The sync positions count from the end of the active pixels. With 1920 active of 2200 and
    // sync from 88 to 132, the front porch is 88, the sync 44 and the back porch 2200 - 1920 - 132
    // = 148.
    t.HFrontPorch = Narrow(row.hSyncStart);
    t.HSyncWidth = Narrow(int64_t{row.hSyncEnd} - row.hSyncStart);
    t.HBackPorch = Narrow(int64_t{row.hTotal} - row.hActive - row.hSyncEnd);
    t.HTotal = Narrow(row.hTotal);
    t.HSyncPolarity = 1;
    // Rows count the lines of a whole frame, the layer those of a field: 1080 active lines of 1125
    // become 540 of 562 when interlaced.
    const uint32_t fields = interlaced ? 2 : 1;
    t.VActive = Narrow(row.vActive / fields);
    t.F0PVTotal = Narrow(row.vTotal / fields);
    t.F0PVSyncWidth = Narrow(int64_t{row.vSyncEnd} - row.vSyncStart);
    t.F0PVBackPorch = Narrow(int64_t{row.vActiveStart} + 1 - row.vSyncEnd);
    // Must follow the four assignments above, whose narrowed results it reads.
    t.F0PVFrontPorch = Narrow(int64_t{t.F0PVTotal} - t.VActive - t.F0PVSyncWidth - t.F0PVBackPorch);
    if (interlaced)
    {
        // Field 1 takes the line lost by the halving: 1125 - 562 = 563. With equal syncs and the
        // shared back porch, that line ends up in its front porch.
        t.F1VTotal = Narrow(row.vTotal - t.F0PVTotal);
        t.F1VSyncWidth = Narrow(int64_t{row.vSyncEndField2} - row.vSyncStartField2);
        t.F1VBackPorch = t.F0PVBackPorch;
        t.F1VFrontPorch = Narrow(int64_t{t.F1VTotal} - t.VActive - t.F1VSyncWidth - t.F1VBackPorch);
    }
    t.VSyncPolarity = 1;
    return t;
}
}  // namespace

uint32_t Fpga::TranslateFrameRate(VideoFrameRate_e rate)
{
    switch (rate)
    {
        case VIDEO_FRAME_RATE_23_98:
        case VIDEO_FRAME_RATE_24:
            return 24;
        case VIDEO_FRAME_RATE_25:
            return 25;
        case VIDEO_FRAME_RATE_29_97:
        case VIDEO_FRAME_RATE_30:
            return 30;
        case VIDEO_FRAME_RATE_50:
            return 50;
        case VIDEO_FRAME_RATE_59_94:
        case VIDEO_FRAME_RATE_60:
            return 60;
        case VIDEO_FRAME_RATE_100:
            return 100;
        case VIDEO_FRAME_RATE_120:
            return 120;
        // Callers store this code unchecked, so a row with such a rate is still registered.
        default:
            return XVIDC_FR_UNKNOWN;
    }
}

uint32_t Fpga::TranslateColorFormat(VideoChromaFormat_e chroma)
{
    switch (chroma)
    {
        case VIDEO_CHROMA_FORMAT_RGB:
            return XVIDC_CSF_RGB;
        case VIDEO_CHROMA_FORMAT_420:
            return XVIDC_CSF_YCRCB_420;
        case VIDEO_CHROMA_FORMAT_422:
            return XVIDC_CSF_YCRCB_422;
        case VIDEO_CHROMA_FORMAT_444:
            return XVIDC_CSF_YCRCB_444;
        default:
            return XVIDC_CSF_UNKNOWN;
    }
}

Fpga::XilinxVideoInfo_t Fpga::TranslateVideoInfo(DisplayType_e type, VideoChromaFormat_e chroma)
{
    const uint32_t colorFormat = TranslateColorFormat(chroma);
    // Tested before the model is asked, because its fallback for a type without a row is a real
    // 3840 x 2160 picture.
    if (type == DISPLAY_TYPE_NONE || type == DISPLAY_TYPE_NO_PICTURE)
    {
        return {0, 0, FRAME_RATE_CODE_NONE, colorFormat, false};
    }
    // The format model's row, and its 3840 x 2160 / 60 Hz fallback for any other type.
    return ToXilinxInfo(IpmxCommon::GetTranslateVideoInfo(type), colorFormat);
}

bool Fpga::RegisterVideoModes()
{
    static std::once_flag once;
    static bool registered = false;
    // Concurrent callers wait here until the first has finished, then read its result. A refusal
    // is kept as well: the table is not offered again.
    std::call_once(once,
                   []
                   {
                       std::vector<XVidC_VideoTimingMode> modes;
                       for (const auto& [type, info] : IpmxCommon::m_FormatInfo)
                       {
                           // The colour format is a placeholder; only size, rate and scan are
                           // copied into the mode.
                           const XilinxVideoInfo_t picture = ToXilinxInfo(info, XVIDC_CSF_UNKNOWN);
                           const bool interlaced = picture.interlaced;
                           XVidC_VideoTimingMode mode{};
                           mode.VmId = static_cast<XVidC_VideoMode>(type);
                           mode.Width = picture.width;
                           mode.Height = picture.height;
                           mode.FrameRate = picture.frameRate;
                           mode.IsInterlaced = interlaced ? 1 : 0;
                           const auto row = IpmxCommon::m_VideoTimingInfo.find(type);
                           // A type may be present with no rows, and begin() of an empty map must
                           // not be dereferenced.
                           if (row != IpmxCommon::m_VideoTimingInfo.end() && !row->second.empty())
                           {
                               mode.Timing = ToXilinxTiming(row->second.begin()->second, interlaced);
                           }
                           else
                           {
                               // The format model has no line timing for it: the size alone.
                               mode.Timing.HActive = static_cast<uint16_t>(info.width);
                               // Lines per field, as in ToXilinxTiming: 1080 interlaced gives 540.
                               mode.Timing.VActive =
                                   static_cast<uint16_t>(info.height / (interlaced ? 2 : 1));
                           }
                           modes.push_back(mode);
                       }
                       registered = XVidC_RegisterVideoModes(modes.data(), modes.size()) == 0;
                       if (!registered)
                       {
                           log4cpp::Category::getInstance("quorvale.vpsscontroller")
                               .error("RegisterVideoModes: the layer refused %zu video modes", modes.size());
                       }
                   });
    return registered;
}
