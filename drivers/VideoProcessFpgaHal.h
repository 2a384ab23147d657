#pragma once
// The video processing block: test pattern, main, thumbnail and output selections, output
// timing, the output pixel-clock generator, the video generator reset and the frame-buffer
// reader's rate conversion.

#include "drivers/IMemAdapter.h"
#include "formats/IpmxCommon.h"

namespace log4cpp
{
class Category;
}

class VideoProcessFpgaHal
{
public:
    // The values below belong to the FPGA and are written unchanged.
    enum VideoTpgMode_e : unsigned
    {
        VIDEO_TPG_MODE_OFF = 0,
        VIDEO_TPG_MODE_2 = 2,
    };
    enum VideoInputSelection_e : unsigned
    {
        VIDEO_INPUT_SELECTION_0 = 0,
        VIDEO_INPUT_SELECTION_2 = 2,
        VIDEO_INPUT_SELECTION_3 = 3,
        VIDEO_INPUT_SELECTION_4 = 4,
    };
    enum VideoOutputChannel_e : unsigned
    {
        VIDEO_OUTPUT_CHANNEL_0 = 0,  // bits 0-3 of the output selection
        VIDEO_OUTPUT_CHANNEL_1 = 1,  // bits 4-7
    };
    enum VideoOutputSelection_e : unsigned
    {
        VIDEO_OUTPUT_SELECTION_0 = 0,
        VIDEO_OUTPUT_SELECTION_1 = 1,
    };
    enum GenerateClockMode_e : unsigned
    {
        GENERATE_CLOCK_MODE_RATIO = 0,      // output/input pixel-rate ratio (any other value too)
        GENERATE_CLOCK_MODE_UNITY = 1,      // M = N = 1
        GENERATE_CLOCK_MODE_REFERENCE = 2,  // output clock against the 200 MHz reference
    };

    explicit VideoProcessFpgaHal(IMemAdapter& adapter);

    void SetTpgMode(VideoTpgMode_e mode);
    void SetVideoInputSelection(VideoInputSelection_e selection);
    void SetVideoThumbnailInputSelection(VideoInputSelection_e selection);
    void SetVideoOutputSelection(VideoOutputChannel_e channel, VideoOutputSelection_e selection);
    void SetVideoParamRegister(const IpmxCommon::VideoTimingInfo_t& timing);
    void SetClockGenerate(GenerateClockMode_e mode, DisplayType_e inputFormat, DisplayType_e outputFormat,
                          VideoTimingStandard_e inputStd, VideoTimingStandard_e outputStd);
    // Pulses the generator reset for 200 ms (on the XP clock).
    void ResetVideoGenerator();
    void SetFrameRateCvtInFrmBufRd(VideoFrameRate_e inputRate, VideoFrameRate_e outputRate);
    void SetVideoFrameAddress(unsigned long address);
    void SetJpegXsReservedAddress(unsigned long address);

    // M/N of the output pixel rate over the input pixel rate, from both formats' frame-rate
    // fractions and totals reduced by their greatest common divisor; false when the divisor
    // is 0 (M and N untouched).
    [[nodiscard]] static bool GetPixelRateRatio(DisplayType_e inputFormat, DisplayType_e outputFormat,
                                                VideoTimingStandard_e inputStd,
                                                VideoTimingStandard_e outputStd, unsigned long& m,
                                                unsigned long& n);
    // (baseClock / rateDivisor) * 1000 / clockDivider of the format's clock record; 0 when
    // a divisor is 0.
    static unsigned GetVideoClock(DisplayType_e format, VideoTimingStandard_e standard);

private:
    IMemAdapter& m_Adapter;
    log4cpp::Category& m_Log;
};
