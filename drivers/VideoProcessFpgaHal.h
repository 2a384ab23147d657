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
        TPG_MODE_TEST = 0,       // the test-mode pattern
        TPG_MODE_NO_SIGNAL = 2,  // the pattern of a receiver without signal
    };
    // Main (0x9A014) and thumbnail (0x9A01C) selectors.
    enum VideoInputSelection_e : unsigned
    {
        VIDEO_INPUT_MIPI = 0,  // the MIPI receive path (HDMI or USB-C input)
        VIDEO_INPUT_TEST_PATTERN = 2,
        VIDEO_INPUT_IPMX = 3,      // the IPMX (JPEG XS) receive path
        VIDEO_INPUT_AVC_HEVC = 4,  // the H.264/H.265 receive path
    };
    enum VideoOutputChannel_e : unsigned
    {
        OUTPUT_CHANNEL_IPMX = 0,      // JPEG XS encoder path; bits 0-3 of the output selection
        OUTPUT_CHANNEL_AVC_HEVC = 1,  // H.264/H.265 encoder path; bits 4-7
    };
    enum VideoOutputSelection_e : unsigned
    {
        VIDEO_OUTPUT_SCALED = 0,  // the scaler's output
        VIDEO_OUTPUT_DIRECT = 1,  // the input picture unchanged
    };
    enum GenerateClockMode_e : unsigned
    {
        CLOCK_INPUT_RATIO = 0,   // input clock times the output/input pixel-rate ratio (any other value too)
        CLOCK_PASS_THROUGH = 1,  // output clock = input clock (M = N = 1)
        CLOCK_FREE_RUN = 2,      // output clock against the 200 MHz reference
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
