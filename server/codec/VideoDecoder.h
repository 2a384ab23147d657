#pragma once
// A receiver's video decoder as the decoder controller drives it: one per AV group (JPEG XS in
// the FPGA, H.264/H.265 on the codec unit), held in a shared pointer by the controller for the
// controller's life.
//
// The setter, commit and status contract is VideoEncoder's (codec/VideoEncoder.h), with the
// native (stream) values in place of the encoder's input values: output format =
// CommonInterface::GetOutputFormat (native format, format mode, manual format), and so on for the
// timing standard, chroma and depth. What Stop, ResetDecoder and SetState do to the hardware is
// each decoder's own (see its header). GetStatus may be called at any time; the caller passes a
// zero-initialised record.

#include <cstdint>
#include <iosfwd>

#include "codec/VideoCoderTypes.h"
#include "formats/IpmxCommon.h"
#include "formats/MediaTypes.h"
#include "xp/CUncopyable.h"

class VideoDecoder : private XP::CUncopyable
{
public:
    struct Status_t
    {
        uint32_t width = 0;  // picture size of the received stream
        uint32_t height = 0;
        VideoScanType_e scanType = VIDEO_SCAN_TYPE_NONE;
        VideoFrameRate_e frameRate = VIDEO_FRAME_RATE_NONE;  // the H.264/H.265 decoder leaves it 0
        VideoChromaFormat_e chromaFormat = VIDEO_CHROMA_FORMAT_NONE;
        VideoColorDepth_e colorDepth = VIDEO_COLOR_DEPTH_NONE;
        int32_t status = 0;  // 1 decoding, 2 not decoding
        DisplayType_e outputFormat = DISPLAY_TYPE_NONE;
        VideoTimingStandard_e outputTimingStd = VIDEO_TIMING_STANDARD_CTA_INTERLACED;
        VideoChromaFormat_e outputChromaFormat = VIDEO_CHROMA_FORMAT_NONE;
        VideoColorDepth_e outputColorDepth = VIDEO_COLOR_DEPTH_NONE;
        // The output choice applied to the native sampling as the transport carries it
        // (CommonInterface::GetTranslateInputVideoChromaFormat).
        VideoChromaFormat_e convertOutputChromaFormat = VIDEO_CHROMA_FORMAT_NONE;
        VideoColorDepth_e convertOutputColorDepth = VIDEO_COLOR_DEPTH_NONE;
        VideoCodec_e codec = VIDEO_CODEC_NONE;
        uint32_t inBitrate = 0;   // bit/s received
        uint32_t outBitrate = 0;  // bit/s of the decoded video

        bool operator==(const Status_t&) const = default;
        friend void PrintTo(const Status_t& status, std::ostream* os);
    };

    // What the decoder controller pushes into a decoder: the received stream's format and the
    // output choices applied to it.
    struct Settings_t
    {
        DisplayType_e nativeFormat = DISPLAY_TYPE_NONE;
        VideoTimingStandard_e nativeTimingStd = VIDEO_TIMING_STANDARD_CTA_INTERLACED;
        VideoChromaFormat_e nativeChromaFormat = VIDEO_CHROMA_FORMAT_NONE;
        VideoColorDepth_e nativeColorDepth = VIDEO_COLOR_DEPTH_NONE;
        DisplayType_e manualFormat = DISPLAY_TYPE_NONE;
        ModeAutoManual_e formatMode = MODE_AUTO_MANUAL_NONE;
        VideoChromaFormat_e outputChromaFormat = VIDEO_CHROMA_FORMAT_NONE;
        VideoColorMode_e colorMode = VIDEO_COLOR_MODE_NONE;
        VideoColorDepth_e outputColorDepth = VIDEO_COLOR_DEPTH_NONE;
    };

    // The native sampling as the transport carries it (4:2:2 8-bit unless the translation says).
    static void GetTransportSampling(const Settings_t& settings, VideoChromaFormat_e& chroma,
                                     VideoColorDepth_e& depth);
    // The native format's timing record with its first word the transport sampling's chroma code
    // + bit depth x 16: the FPGA's video parameters of a decoder.
    static IpmxCommon::VideoTimingInfo_t GetVideoParams(const Settings_t& settings);
    // The six output fields of a status record (format, timing standard, chroma, depth and the
    // converted chroma and depth).
    static void FillOutputStatus(const Settings_t& settings, Status_t& status);

    virtual ~VideoDecoder() = default;

    virtual void Stop() = 0;
    virtual void SetState(bool enabled) = 0;
    virtual bool GetState() = 0;
    virtual void SetNativeChromaFormat(VideoChromaFormat_e chroma) = 0;
    virtual void SetNativeColorDepth(VideoColorDepth_e depth) = 0;
    virtual void SetColorMode(VideoColorMode_e mode) = 0;
    virtual void SetChromaFormat(VideoChromaFormat_e chroma) = 0;
    virtual void SetColorDepth(VideoColorDepth_e depth) = 0;
    virtual void SetNativeFormat(DisplayType_e format) = 0;
    virtual void SetNativeTimingStd(VideoTimingStandard_e standard) = 0;
    virtual void SetFormatMode(ModeAutoManual_e mode) = 0;
    virtual void SetManualFormat(DisplayType_e format) = 0;
    virtual void GetStatus(Status_t& status) = 0;
    virtual void CommitConfig() = 0;
    virtual void ResetDecoder() = 0;
};
