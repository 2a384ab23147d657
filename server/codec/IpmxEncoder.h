#pragma once
// The JPEG XS encoder of a transmitter (AV group 0). The encoding itself happens in the FPGA; this
// class only configures that path: it computes the compression parameters from the settings,
// builds the video-support box the core puts in front of every codestream, programs the IPMX
// output registers that depend on the format and hands the parameters to the core
// (TicoxsEncoder).
//
// Where it departs from the VideoEncoder contract:
// - SetState acts at once: it sets or clears output 0 of the FPGA's video output enable on the
//   caller's thread, and does not mark a change. The commit ignores the state: the core is
//   configured and running whether the output is enabled or not.
// - SetProfileMode is ignored; SetInputTimingStd only stores (the core does not depend on it).
// - SetInputColorimetery marks a change: the colorimetry goes into the video-support box.
// - SetBitrate logs its value at debug level first.
// A commit resets the core (300 ms, blocking) and configures it anew. When the core refuses its
// configuration the commit logs it and leaves the changed flag set, so the next commit tries
// again.
//
// The last reported transmit clock is process-wide, shared by every instance, GetStatus and
// GetOutputMeasuredClock: it moves only when the measured clock is more than 4095 Hz away from it.
//
// Threads: CommitConfig and GetStatus on the main schedule's thread; the setters on the encoder
// controller's threads (its ExecuteOp or its schedule work), SetState writing the output enable on
// the caller's thread. No lock of its own: the caller never runs two operations of one encoder at
// once (the encoder controller holds its own lock around them). Every register access is locked
// by the FPGA window. Construction and destruction touch no register.

#include <atomic>
#include <cstdint>

#include "codec/TicoxsEncoder.h"
#include "codec/VideoEncoder.h"
#include "drivers/FpgaMemAdapter.h"

class IpmxFpgaHal;
namespace log4cpp
{
class Category;
}

class IpmxEncoder : public VideoEncoder
{
public:
    // Below this output rate (bit/s) the encoder reports itself idle.
    static constexpr uint32_t IDLE_OUTPUT_BITRATE = 400000;
    // Measured clocks closer than this to the last reported one are not reported.
    static constexpr uint32_t CLOCK_HYSTERESIS_HZ = 4095;

    // The driver is the encoder controller's; coreWindow is the window the core's reset and rate
    // registers are reached through. Both must outlive the encoder.
    explicit IpmxEncoder(IpmxFpgaHal& hal, IMemAdapter& coreWindow = FpgaMemAdapter::Instance());
    ~IpmxEncoder() override;

    void SetState(bool enabled) override;
    void SetCodec(VideoCodec_e codec) override;
    void SetInputChromaFormat(VideoChromaFormat_e chroma) override;
    void SetInputColorDepth(VideoColorDepth_e depth) override;
    void SetColorMode(VideoColorMode_e mode) override;
    void SetChromaFormat(VideoChromaFormat_e chroma) override;
    void SetColorDepth(VideoColorDepth_e depth) override;
    void SetBitrateMode(VideoBitrateMode_e mode) override;
    void SetProfileMode(VideoProfileMode_e mode) override;
    void SetBitsPerPixel(VideoBpp_e bpp) override;
    void SetBitrate(int mbps) override;
    void SetInputFormat(DisplayType_e format) override;
    void SetInputTimingStd(VideoTimingStandard_e standard) override;
    void SetInputColorimetery(Colorimetry_e colorimetry) override;
    void SetFormatMode(ModeAutoManual_e mode) override;
    void SetManualFormat(DisplayType_e format) override;
    void GetStatus(Status_t& status) override;
    void CommitConfig() override;

    // Resets the core and marks a change, so the next commit configures it again. Always true.
    bool Stop();
    // The clock rule of GetStatus on its own: measures, updates and returns the reported clock.
    unsigned GetOutputMeasuredClock();

private:
    // Stores value and marks a change when it differs.
    template <typename T>
    void Store(T& member, T value);

    IpmxFpgaHal& m_Hal;
    TicoxsEncoder m_Core;
    VideoCodec_e m_Codec = VIDEO_CODEC_NONE;
    VideoChromaFormat_e m_InputChromaFormat = VIDEO_CHROMA_FORMAT_NONE;
    VideoColorDepth_e m_InputColorDepth = VIDEO_COLOR_DEPTH_NONE;
    VideoColorMode_e m_ColorMode = VIDEO_COLOR_MODE_NONE;
    VideoChromaFormat_e m_ChromaFormat = VIDEO_CHROMA_FORMAT_NONE;  // manual
    VideoColorDepth_e m_ColorDepth = VIDEO_COLOR_DEPTH_NONE;        // manual
    VideoBitrateMode_e m_BitrateMode = VIDEO_BITRATE_MODE_NONE;
    VideoBpp_e m_BitsPerPixel = VIDEO_BPP_NONE;
    IpmxCompressionWeight_e m_CompressionWeight = IPMX_COMPRESSION_WEIGHT_VISUAL;  // no setter
    DisplayType_e m_InputFormat = DISPLAY_TYPE_NONE;
    VideoTimingStandard_e m_InputTimingStd = VIDEO_TIMING_STANDARD_CTA_INTERLACED;
    Colorimetry_e m_InputColorimetry = COLORIMETRY_NOT_DETERMINED;
    ModeAutoManual_e m_FormatMode = MODE_AUTO_MANUAL_NONE;
    DisplayType_e m_ManualFormat = DISPLAY_TYPE_NONE;
    int m_Bitrate = 10;  // Mbit/s
    bool m_Changed = false;
    log4cpp::Category& m_Log;

    // The transmitter's last reported video clock (Hz).
    static std::atomic<uint32_t> s_ReportedClock;
};
