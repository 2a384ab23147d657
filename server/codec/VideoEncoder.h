#pragma once
// A transmitter's video encoder as the encoder controller drives it: one per AV group (JPEG XS
// in the FPGA, H.264/H.265 on the codec unit), held in a shared pointer by the controller for
// the controller's life.
//
// The contract every implementation keeps, unless its own header lists a difference:
// - A setter stores its value and sets the coder's changed flag when the value differs from the
//   stored one; the same value again leaves the flag as it was. A setter never touches hardware.
// - CommitConfig does nothing while the changed flag is clear; otherwise it applies every stored
//   value to the hardware in one go and clears the flag. It runs on a schedule, never from a
//   setter.
// - GetStatus reads the hardware counters and fills the record from the stored values; it
//   changes no configuration (only the memories a coder keeps to smooth what it reports). It may
//   be called at any time, also before the first commit. The caller passes a zero-initialised
//   record; the coder writes only the fields it knows.
// - The output values follow one rule in every coder: format = CommonInterface::GetOutputFormat
//   (input format, format mode, manual format), timing standard =
//   GetOutputVideoTimingStd (input standard, format mode), chroma = GetOutputChromaFormat (input
//   chroma, colour mode, chroma), depth = GetOutputColorDepth (input depth, colour mode, depth).
//
// No operation reports an error: values outside an enumeration become the coder's defaults.

#include <cstdint>
#include <iosfwd>
#include <string>

#include "codec/VideoCoderTypes.h"
#include "formats/IpmxCommon.h"
#include "formats/MediaTypes.h"
#include "xp/CUncopyable.h"

class VideoEncoder : private XP::CUncopyable
{
public:
    struct Status_t
    {
        int32_t status = 0;       // 1 encoding, 2 idle (output below the coder's threshold)
        uint32_t inBitrate = 0;   // bit/s entering the encoder, as the hardware measures it
        uint32_t outBitrate = 0;  // bit/s of the encoded stream
        DisplayType_e outputFormat = DISPLAY_TYPE_NONE;
        VideoTimingStandard_e outputTimingStd = VIDEO_TIMING_STANDARD_CTA_INTERLACED;
        VideoChromaFormat_e outputChromaFormat = VIDEO_CHROMA_FORMAT_NONE;
        VideoColorDepth_e outputColorDepth = VIDEO_COLOR_DEPTH_NONE;
        std::string outputProfile;  // empty where the coder has no names
        std::string outputLevel;
        std::string outputSublevel;
        uint32_t outputMeasuredClock = 0;  // Hz

        bool operator==(const Status_t&) const = default;
        friend void PrintTo(const Status_t& status, std::ostream* os);
    };

    virtual ~VideoEncoder() = default;

    virtual void SetState(bool enabled) = 0;
    virtual void SetCodec(VideoCodec_e codec) = 0;
    virtual void SetInputChromaFormat(VideoChromaFormat_e chroma) = 0;
    virtual void SetInputColorDepth(VideoColorDepth_e depth) = 0;
    virtual void SetColorMode(VideoColorMode_e mode) = 0;
    virtual void SetChromaFormat(VideoChromaFormat_e chroma) = 0;
    virtual void SetColorDepth(VideoColorDepth_e depth) = 0;
    virtual void SetBitrateMode(VideoBitrateMode_e mode) = 0;
    virtual void SetProfileMode(VideoProfileMode_e mode) = 0;
    virtual void SetBitsPerPixel(VideoBpp_e bpp) = 0;
    virtual void SetBitrate(int mbps) = 0;
    virtual void SetInputFormat(DisplayType_e format) = 0;
    virtual void SetInputTimingStd(VideoTimingStandard_e standard) = 0;
    virtual void SetInputColorimetery(Colorimetry_e colorimetry) = 0;
    virtual void SetFormatMode(ModeAutoManual_e mode) = 0;
    virtual void SetManualFormat(DisplayType_e format) = 0;
    virtual void GetStatus(Status_t& status) = 0;
    virtual void CommitConfig() = 0;
};
