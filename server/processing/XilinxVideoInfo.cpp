#include "processing/XilinxVideoInfo.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <vector>

#include <log4cpp/Category.hh>

#include "xilinx-vpss/XVidC.h"

namespace
{
// Rows of TranslateVideoInfo: display types first..last.
struct DisplayRow_t
{
    int32_t first;
    int32_t last;
    uint32_t width;
    uint32_t height;
    uint32_t frameRate;
    bool interlaced;
};

constexpr uint32_t FRAME_RATE_CODE_NONE = 21;

constexpr std::array<DisplayRow_t, 42> kDisplayRows = {{
    {0, 0, 0, 0, FRAME_RATE_CODE_NONE, false},
    {69, 69, 0, 0, FRAME_RATE_CODE_NONE, false},
    {1, 1, 640, 480, 50, false},
    {2, 3, 640, 480, 60, false},
    {4, 5, 720, 480, 30, true},
    {6, 7, 720, 480, 30, false},
    {8, 9, 720, 480, 60, false},
    {10, 10, 720, 576, 25, true},
    {11, 11, 720, 576, 50, false},
    {12, 13, 800, 600, 60, false},
    {14, 15, 1024, 768, 60, false},
    {16, 17, 1280, 720, 24, false},
    {18, 18, 1280, 720, 25, false},
    {19, 20, 1280, 720, 30, false},
    {21, 21, 1280, 720, 50, false},
    {22, 23, 1280, 720, 60, false},
    {24, 25, 1280, 1024, 60, false},
    {26, 27, 1440, 900, 60, false},
    {28, 29, 1600, 1200, 60, false},
    {30, 31, 1680, 1050, 60, false},
    {32, 32, 1920, 1080, 25, true},
    {33, 34, 1920, 1080, 30, true},
    {35, 36, 1920, 1080, 24, false},
    {37, 37, 1920, 1080, 25, false},
    {38, 39, 1920, 1080, 30, false},
    {40, 40, 1920, 1080, 50, false},
    {41, 42, 1920, 1080, 60, false},
    {43, 44, 1920, 1200, 60, false},
    {45, 46, 2304, 2880, 30, false},
    {47, 48, 2560, 1080, 60, false},
    {49, 50, 2560, 1440, 60, false},
    {51, 52, 2560, 1600, 60, false},
    {53, 54, 3840, 2160, 24, false},
    {55, 55, 3840, 2160, 25, false},
    {56, 57, 3840, 2160, 30, false},
    {58, 58, 3840, 2160, 50, false},
    {61, 62, 4096, 2160, 24, false},
    {63, 63, 4096, 2160, 25, false},
    {64, 65, 4096, 2160, 30, false},
    {66, 66, 4096, 2160, 50, false},
    {67, 68, 4096, 2160, 60, false},
    {60, 60, 3840, 2160, 60, false},
}};

uint16_t Narrow(int64_t value)
{
    return static_cast<uint16_t>(std::clamp<int64_t>(value, 0, 0xFFFF));
}

// The layer's timing record of a format-model row. The vertical front porch takes what the
// active lines, the sync and the back porch leave of the total, so the parts always add up.
XVidC_VideoTiming ToXilinxTiming(const IpmxCommon::VideoTimingInfo_t& row, bool interlaced)
{
    XVidC_VideoTiming t{};
    t.HActive = Narrow(row.hActive);
    t.HFrontPorch = Narrow(row.hSyncStart);
    t.HSyncWidth = Narrow(int64_t{row.hSyncEnd} - row.hSyncStart);
    t.HBackPorch = Narrow(int64_t{row.hTotal} - row.hActive - row.hSyncEnd);
    t.HTotal = Narrow(row.hTotal);
    t.HSyncPolarity = 1;
    const uint32_t fields = interlaced ? 2 : 1;
    t.VActive = Narrow(row.vActive / fields);
    t.F0PVTotal = Narrow(row.vTotal / fields);
    t.F0PVSyncWidth = Narrow(int64_t{row.vSyncEnd} - row.vSyncStart);
    t.F0PVBackPorch = Narrow(int64_t{row.vActiveStart} + 1 - row.vSyncEnd);
    t.F0PVFrontPorch = Narrow(int64_t{t.F0PVTotal} - t.VActive - t.F0PVSyncWidth - t.F0PVBackPorch);
    if (interlaced)
    {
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
    XilinxVideoInfo_t info{3840, 2160, 60, TranslateColorFormat(chroma), false};
    for (const DisplayRow_t& row : kDisplayRows)
    {
        if (type >= row.first && type <= row.last)
        {
            info.width = row.width;
            info.height = row.height;
            info.frameRate = row.frameRate;
            info.interlaced = row.interlaced;
            break;
        }
    }
    return info;
}

bool Fpga::RegisterVideoModes()
{
    static std::once_flag once;
    static bool registered = false;
    std::call_once(once,
                   []
                   {
                       std::vector<XVidC_VideoTimingMode> modes;
                       for (const auto& [type, info] : IpmxCommon::m_FormatInfo)
                       {
                           const bool interlaced = info.scanType == VIDEO_SCAN_TYPE_INTERLACED;
                           XVidC_VideoTimingMode mode{};
                           mode.VmId = static_cast<XVidC_VideoMode>(type);
                           mode.Width = info.width;
                           mode.Height = info.height;
                           mode.FrameRate = TranslateFrameRate(static_cast<VideoFrameRate_e>(info.frameRate));
                           mode.IsInterlaced = interlaced ? 1 : 0;
                           const auto row = IpmxCommon::m_VideoTimingInfo.find(type);
                           if (row != IpmxCommon::m_VideoTimingInfo.end() && !row->second.empty())
                           {
                               mode.Timing = ToXilinxTiming(row->second.begin()->second, interlaced);
                           }
                           else
                           {
                               // The format model has no line timing for it: the size alone.
                               mode.Timing.HActive = static_cast<uint16_t>(info.width);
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
