#pragma once
// The format model: every media class turns format codes into numbers and back here.
//
// IpmxCommon is stateless: static operations over constant tables that the static initialiser of
// IpmxCommon.cpp builds before main() and nothing changes afterwards, so any thread may call any
// operation without a lock. No operation reports an error: a code outside a table gives that
// table's documented default (display type 60, 60 Hz, 10 bits, chroma code 1, 1.0 bpp) or 0, and
// a zero divisor gives 0.
//
// All enumerations are 32-bit integer codes stored as decimal text in the data model; any value
// of the underlying type may reach an operation, so none of them relies on the listed values.

#include <cstdint>
#include <iosfwd>
#include <map>
#include <string>
#include <vector>

#include "cmf/PictureInfo.h"
#include "xp/CIpAddress.h"
#include "xp/CSlice.h"

// The system-wide video format, 1 to 68 (rows of IpmxCommon::m_FormatInfo).
enum DisplayType_e : int32_t
{
    DISPLAY_TYPE_NONE = 0,
    DISPLAY_TYPE_FIRST = 1,
    DISPLAY_TYPE_3840X2160P60 = 60,  // the fallback of every display-type lookup
    DISPLAY_TYPE_LAST = 68,
};

enum VideoFrameRate_e : int32_t
{
    VIDEO_FRAME_RATE_NONE = 0,
    VIDEO_FRAME_RATE_23_98 = 1,  // 24000/1001
    VIDEO_FRAME_RATE_24 = 2,
    VIDEO_FRAME_RATE_25 = 3,
    VIDEO_FRAME_RATE_29_97 = 4,  // 30000/1001
    VIDEO_FRAME_RATE_30 = 5,
    VIDEO_FRAME_RATE_50 = 6,
    VIDEO_FRAME_RATE_59_94 = 7,  // 60000/1001
    VIDEO_FRAME_RATE_60 = 8,
    VIDEO_FRAME_RATE_100 = 9,
    VIDEO_FRAME_RATE_120 = 10,
};

enum VideoScanType_e : int32_t
{
    VIDEO_SCAN_TYPE_NONE = 0,
    VIDEO_SCAN_TYPE_INTERLACED = 1,
    VIDEO_SCAN_TYPE_PROGRESSIVE = 2,
};

enum VideoColorDepth_e : int32_t
{
    VIDEO_COLOR_DEPTH_NONE = 0,
    VIDEO_COLOR_DEPTH_8 = 1,
    VIDEO_COLOR_DEPTH_10 = 2,
    VIDEO_COLOR_DEPTH_12 = 3,
};

enum VideoChromaFormat_e : int32_t
{
    VIDEO_CHROMA_FORMAT_NONE = 0,
    VIDEO_CHROMA_FORMAT_RGB = 1,
    VIDEO_CHROMA_FORMAT_420 = 2,
    VIDEO_CHROMA_FORMAT_422 = 3,
    VIDEO_CHROMA_FORMAT_444 = 4,
};

// Manual picture size of the encode and decode tables; every value other than 1 and 2 is 2160p.
enum VideoResolution_e : int32_t
{
    VIDEO_RESOLUTION_1280X720 = 1,
    VIDEO_RESOLUTION_1920X1080 = 2,
    VIDEO_RESOLUTION_3840X2160 = 3,
};

// Compressed bits per pixel, 1 to 16 (0.5 to 16.0).
enum VideoBpp_e : int32_t
{
    VIDEO_BPP_NONE = 0,
    VIDEO_BPP_0_5 = 1,
    VIDEO_BPP_0_8 = 2,
    VIDEO_BPP_1_0 = 3,
    VIDEO_BPP_1_2 = 4,
    VIDEO_BPP_1_5 = 5,
    VIDEO_BPP_1_7 = 6,
    VIDEO_BPP_2_0 = 7,
    VIDEO_BPP_2_5 = 8,
    VIDEO_BPP_3_0 = 9,
    VIDEO_BPP_3_5 = 10,
    VIDEO_BPP_4_0 = 11,
    VIDEO_BPP_6_0 = 12,
    VIDEO_BPP_8_0 = 13,
    VIDEO_BPP_10_0 = 14,
    VIDEO_BPP_12_0 = 15,
    VIDEO_BPP_16_0 = 16,
};

// Timing family; 0 is a real value here: the interlaced CTA-861 formats and 720x480p at 29.97/30.
enum VideoTimingStandard_e : int32_t
{
    VIDEO_TIMING_STANDARD_CTA_INTERLACED = 0,
    VIDEO_TIMING_STANDARD_CTA861 = 1,
    VIDEO_TIMING_STANDARD_CVT = 2,
    VIDEO_TIMING_STANDARD_CVT_RB = 3,
    VIDEO_TIMING_STANDARD_CVT_RB2 = 4,
    VIDEO_TIMING_STANDARD_DMT = 5,
};

// Colorimetry of an input or a stream, in the order of the CTA-861 colorimetry fields.
enum Colorimetry_e : int32_t
{
    COLORIMETRY_NOT_DETERMINED = 0,
    COLORIMETRY_NONE = 1,
    COLORIMETRY_SMPTE170M = 2,
    COLORIMETRY_BT709 = 3,
    COLORIMETRY_XVYCC601 = 4,
    COLORIMETRY_XVYCC709 = 5,
    COLORIMETRY_SYCC601 = 6,
    COLORIMETRY_OPYCC601 = 7,
    COLORIMETRY_OPRGB = 8,
    COLORIMETRY_BT2020_CONSTANT_LUMINANCE = 9,
    COLORIMETRY_BT2020 = 10,
    COLORIMETRY_DCI_P3_D65 = 11,
    COLORIMETRY_DCI_P3_THEATRE = 12,
    COLORIMETRY_ADDITIONAL_2 = 13,
};

enum VideoBitrateMode_e : int32_t
{
    VIDEO_BITRATE_MODE_NONE = 0,
    VIDEO_BITRATE_MODE_LOW = 1,
    VIDEO_BITRATE_MODE_MEDIUM = 2,
    VIDEO_BITRATE_MODE_HIGH = 3,
    VIDEO_BITRATE_MODE_MBPS = 4,  // a requested Mbit/s, clamped to the format's bounds
    VIDEO_BITRATE_MODE_AUTO = 5,  // the H.264/H.265 encoder decides; no rule here
    VIDEO_BITRATE_MODE_BPP = 6,   // a fixed VideoBpp_e
};

enum AudioSampleRate_e : int32_t
{
    AUDIO_SAMPLE_RATE_NONE = 0,
    AUDIO_SAMPLE_RATE_32000 = 1,
    AUDIO_SAMPLE_RATE_44100 = 2,
    AUDIO_SAMPLE_RATE_48000 = 3,
    AUDIO_SAMPLE_RATE_88200 = 4,
    AUDIO_SAMPLE_RATE_96000 = 5,
    AUDIO_SAMPLE_RATE_176400 = 6,
    AUDIO_SAMPLE_RATE_192000 = 7,
};

enum AudioBitDepth_e : int32_t
{
    AUDIO_BIT_DEPTH_NONE = 0,
    AUDIO_BIT_DEPTH_16 = 1,
    AUDIO_BIT_DEPTH_20 = 2,
    AUDIO_BIT_DEPTH_24 = 3,
};

enum AudioPacketInterval_e : int32_t
{
    AUDIO_PACKET_INTERVAL_NONE = 0,
    AUDIO_PACKET_INTERVAL_125US = 1,
    AUDIO_PACKET_INTERVAL_1MS = 2,
};

// A channel count, valid from 1 to 8.
enum AudioChannelNumber_e : int32_t
{
    AUDIO_CHANNEL_NUMBER_NONE = 0,
};

// A CTA-861 speaker-allocation code (the audio InfoFrame's channel allocation, 0 to 31).
enum AudioChannelLayout_e : int32_t
{
    AUDIO_CHANNEL_LAYOUT_STEREO = 0,
};

// Codec of an audio stream; only the compressed-audio codec (2) runs through the audio services.
enum AudioCodecType_e : int32_t
{
    AUDIO_CODEC_TYPE_NONE = 0,
    AUDIO_CODEC_TYPE_PCM = 1,
    AUDIO_CODEC_TYPE_COMPRESSED = 2,
    AUDIO_CODEC_TYPE_OTHER = 3,
};

// The kind of audio a source carries; values below 2 carry no information (1: a source
// without audio).
enum AudioSourceType_e : int32_t
{
    AUDIO_SOURCE_TYPE_UNSET = 0,
    AUDIO_SOURCE_TYPE_NONE = 1,
    AUDIO_SOURCE_TYPE_COMPRESSED = 2,
    AUDIO_SOURCE_TYPE_PCM = 3,  // two channels
    AUDIO_SOURCE_TYPE_HBR = 4,  // high-bit-rate bitstream
    AUDIO_SOURCE_TYPE_PCM_MULTI = 5,
};

// Profile of the compressed-audio codec: 1 to 4 are valid.
enum AudioProfile_e : int32_t
{
    AUDIO_PROFILE_NONE = 0,
    AUDIO_PROFILE_1 = 1,
    AUDIO_PROFILE_2 = 2,
    AUDIO_PROFILE_3 = 3,
    AUDIO_PROFILE_4 = 4,
};

// Bit rate of the compressed-audio codec: 3 to 17 are 32, 48, 56, 64, 80, 96, 112, 128, 160,
// 192, 224, 256, 320, 384 and 448 kbit/s.
enum AudioBitrate_e : int32_t
{
    AUDIO_BITRATE_NONE = 0,
    AUDIO_BITRATE_32K = 3,
    AUDIO_BITRATE_448K = 17,
};

enum InputAudioSource_e : int32_t
{
    INPUT_AUDIO_SOURCE_NONE = 0,
    INPUT_AUDIO_SOURCE_HDMI = 1,
    INPUT_AUDIO_SOURCE_DANTE = 2,
    INPUT_AUDIO_SOURCE_ANALOG = 3,
    INPUT_AUDIO_SOURCE_IP_STREAM = 4,
    INPUT_AUDIO_SOURCE_TEST_TONE = 5,  // analog output only
};

class IpmxCommon
{
public:
    // Frame-size class of a display type; 0 (640x480) is a class of its own, not "unset".
    enum VideoFmtResolution_e : int32_t
    {
        VIDEO_FMT_RESOLUTION_640X480 = 0,
        VIDEO_FMT_RESOLUTION_720X480 = 1,
        VIDEO_FMT_RESOLUTION_720X576 = 2,
        VIDEO_FMT_RESOLUTION_800X600 = 3,
        VIDEO_FMT_RESOLUTION_1024X768 = 4,
        VIDEO_FMT_RESOLUTION_1280X720 = 5,
        VIDEO_FMT_RESOLUTION_1280X1024 = 6,
        VIDEO_FMT_RESOLUTION_1440X900 = 7,
        VIDEO_FMT_RESOLUTION_1600X1200 = 8,
        VIDEO_FMT_RESOLUTION_1680X1050 = 9,
        VIDEO_FMT_RESOLUTION_1920X1080 = 10,
        VIDEO_FMT_RESOLUTION_1920X1200 = 11,
        VIDEO_FMT_RESOLUTION_2304X2880 = 12,
        VIDEO_FMT_RESOLUTION_2560X1080 = 13,
        VIDEO_FMT_RESOLUTION_2560X1440 = 14,
        VIDEO_FMT_RESOLUTION_2560X1600 = 15,
        VIDEO_FMT_RESOLUTION_3840X2160 = 16,
        VIDEO_FMT_RESOLUTION_4096X2160 = 17,
    };

    enum IpmxType_e : int32_t
    {
        IPMX_TYPE_NONE = 0,
        IPMX_TYPE_VIDEO = 1,
        IPMX_TYPE_AUDIO = 2,
        IPMX_TYPE_DATA = 3,
        IPMX_TYPE_UNKNOWN = 4,
    };

    enum PathChannel_e : int32_t
    {
        PATH_CHANNEL_NONE = 0,
        PATH_CHANNEL_1 = 1,
        PATH_CHANNEL_2 = 2,  // the ST 2022-7 redundant path
        PATH_CHANNEL_UNKNOWN = 3,
    };

    // A row of the display-type table. Interlaced formats give the frame rate (half the field
    // rate) and the lines of both fields.
    struct VideoInfo_t
    {
        uint32_t width = 0;
        uint32_t height = 0;
        uint32_t frameRate = 0;  // VideoFrameRate_e
        uint32_t scanType = 0;   // VideoScanType_e

        bool operator==(const VideoInfo_t&) const = default;
        friend void PrintTo(const VideoInfo_t& info, std::ostream* os);
    };

    // A closed range of frame rates in hundredths of a hertz.
    struct FrameRateRange_t
    {
        uint32_t minRate = 0;
        uint32_t maxRate = 0;
    };

    // The line and frame timing of a format as the FPGA video blocks take it. Every word but the
    // first two fits in 16 bits: the drivers pack them in pairs into registers. Lines count from
    // 1 as in CTA-861 (from the first sync line in VESA rows); pixels from the end of the active
    // part of the line.
    struct VideoTimingInfo_t
    {
        uint32_t pixelFormat = 0;  // bits 3-0 FPGA chroma code, bits 7-4 bits per component
        uint32_t timingMode = 0;
        uint32_t vTotal = 0;
        uint32_t vActive = 0;  // both fields
        uint32_t hTotal = 0;
        uint32_t hActive = 0;
        uint32_t hSyncStart = 0;  // front porch
        uint32_t hSyncEnd = 0;    // front porch + sync
        uint32_t vSyncStart = 0;  // first sync line (first field)
        uint32_t vSyncEnd = 0;    // first line after sync
        uint32_t vSyncStartField2 = 0;
        uint32_t vSyncEndField2 = 0;
        uint32_t hBlankStart = 0;
        uint32_t hBlankEnd = 0;     // hTotal - hActive
        uint32_t vActiveEnd = 0;    // first line after the picture (after field 2's lines)
        uint32_t vActiveStart = 0;  // last line before the picture (before field 1's lines)
        uint32_t vActiveEndField1 = 0;
        uint32_t vActiveStartField2 = 0;

        bool operator==(const VideoTimingInfo_t&) const = default;
        friend void PrintTo(const VideoTimingInfo_t& timing, std::ostream* os);
    };

    // The video clock of a record is (baseClock / rateDivisor) * 1000 / clockDivider; the FPGA
    // video path moves four pixels per clock.
    struct VideoClockInfo_t
    {
        uint32_t baseClock = 0;    // Hz
        uint32_t rateDivisor = 0;  // 1001 for the 1000/1001 rates, else 1000
        uint32_t clockDivider = 0;
        uint32_t baseClocksPerFrame = 0;
        uint32_t clockIndex = 0;

        bool operator==(const VideoClockInfo_t&) const = default;
        friend void PrintTo(const VideoClockInfo_t& clock, std::ostream* os);
    };

    // Pixel rates [minPixelRate, maxPixelRate] that get the bits per pixel of `bpp`.
    struct BppRange_t
    {
        uint32_t minPixelRate = 0;
        uint32_t maxPixelRate = 0;
        uint32_t bpp = 0;  // VideoBpp_e
    };

    // The region of a picture inside a 16:9 output frame and the bars around it.
    struct VideoAspectRatioInfo_t
    {
        uint32_t width = 0;
        uint32_t height = 0;
        uint32_t left = 0;
        uint32_t right = 0;
        uint32_t top = 0;
        uint32_t bottom = 0;

        bool operator==(const VideoAspectRatioInfo_t&) const = default;
        friend void PrintTo(const VideoAspectRatioInfo_t& region, std::ostream* os);
    };

    using TimingTable_t = std::map<DisplayType_e, std::map<VideoTimingStandard_e, VideoTimingInfo_t>>;
    using ClockTable_t = std::map<DisplayType_e, std::map<VideoTimingStandard_e, VideoClockInfo_t>>;

    static const std::map<DisplayType_e, VideoInfo_t> m_FormatInfo;
    static const TimingTable_t m_VideoTimingInfo;
    static const ClockTable_t m_VideoClockInfo;
    static const std::map<VideoBitrateMode_e, std::vector<BppRange_t>> m_VideoBitrateModeTable;
    static const std::map<VideoFmtResolution_e, double> m_VideoFormatMaxBppTable;
    static const std::map<VideoFmtResolution_e, std::map<VideoFmtResolution_e, VideoAspectRatioInfo_t>>
        m_VideoAspectRatioInfo;
    static const std::map<unsigned, unsigned> m_AudioChannelsEnableTable;

    IpmxCommon() {}
    ~IpmxCommon() {}

    // --- Display types and video enumerations ---

    static VideoInfo_t GetTranslateVideoInfo(DisplayType_e type);
    static VideoInfo_t GetTranslateVideoInfo(VideoResolution_e resolution, VideoFrameRate_e rate);
    // The lowest display type equal in all four fields; 0 when none.
    static DisplayType_e GetTranslateVideoFormat(const VideoInfo_t& info);
    static DisplayType_e GetTranslateVideoFormat(VideoResolution_e resolution, VideoFrameRate_e rate);
    static VideoFmtResolution_e GetTranslateVideoResolution(DisplayType_e type);
    // Whole hertz (23.98 counts as 24); 60 outside 1 to 10.
    static unsigned GetTranslateFrameRate(VideoFrameRate_e rate);
    // Codes 0 and 11 write 0/0; codes above 11 leave both outputs as they were.
    static void GetTranslateFrameRateRatio(VideoFrameRate_e rate, unsigned& numerator, unsigned& denominator);
    // The code whose range holds a measured rate; 0 when none does.
    static VideoFrameRate_e GetTranslateFrameRate(unsigned numerator, unsigned denominator);
    // Decodes the JPEG XS decoder core's frame-rate status word (bits 31-30 interlace mode,
    // 29-24 whole hertz, 15-0 divisor code 1 = 1000, 2 = 1001, else the divisor itself).
    static void GetTranslateScanTypeAndFrameRate(unsigned word, VideoScanType_e& scan,
                                                 VideoFrameRate_e& rate);
    static unsigned short GetTranslateColorDepth(VideoColorDepth_e depth);
    static VideoColorDepth_e GetTranslateColorDepth(unsigned short bits);
    // The FPGA video path carries at most 10 bits.
    static VideoColorDepth_e GetTranslateSupportedColorDepth(VideoColorDepth_e depth);
    static unsigned GetTranslateChromaFormatValue(VideoChromaFormat_e chroma);
    static double GetTranslateBitspixel(VideoBpp_e bpp);
    static Cmf::PictureInfo_t::PixelFormat_t ConvertToPicturePixelFormat(VideoChromaFormat_e chroma,
                                                                         VideoColorDepth_e depth,
                                                                         bool packed);
    static VideoChromaFormat_e ConvertPictureChromaToIpmxChroma(Cmf::PictureInfo_t::ChromaFormat_e chroma);
    static VideoScanType_e ConvertPictureScanTypeToIpmxScanType(Cmf::PictureInfo_t::ScanType_e scan);

    // --- Timing and clock tables ---

    // Missing display types use display type 60; a missing standard the type's lowest one.
    static VideoTimingInfo_t GetVideoTimingInfo(DisplayType_e type, VideoTimingStandard_e standard);
    static VideoClockInfo_t GetVideoClockInfo(DisplayType_e type, VideoTimingStandard_e standard);
    // The lowest standard of the type's rows with these totals; 0 when none (and for the
    // interlaced types, whose rows are standard 0).
    static VideoTimingStandard_e GetVideoTimingStd(DisplayType_e type, int hTotal, int vTotal);

    // --- Bit rates, aspect regions, JPEG XS header ---

    // Leaves both outputs untouched for modes and pixel rates without a rule.
    static void GetOutputBppAndBitrateMbps(VideoBitrateMode_e mode, int requestedMbps, VideoBpp_e bpp,
                                           DisplayType_e type, double& outBpp, unsigned& outMbps);
    static unsigned GetTranslateBitrateMbps(int requestedMbps, DisplayType_e type);
    // Uncompressed bit rate of a pixel rate; saturates at the largest unsigned value rather than
    // wrapping (2160p60 4:2:2 at 10 bits is already above 2^32 bit/s).
    static unsigned GetTranslateBitrate(unsigned pixelRate, VideoColorDepth_e depth,
                                        VideoChromaFormat_e chroma);
    // An FPGA core's rate counter in bit/s: word x unit, the largest 32-bit value when the
    // product is larger (a 2160p60 4:2:2 10-bit input already is), never a wrapped small rate.
    static uint32_t GetRateFromWord(uint32_t word, uint32_t unit);
    static VideoAspectRatioInfo_t GetTranslateVideoAspectRatioInfo(VideoFmtResolution_e input,
                                                                   VideoFmtResolution_e output);
    static unsigned long GetGreatestCommonDivisor(unsigned long a, unsigned long b);
    // The 60-byte JPEG XS video-support header as 15 words whose bytes in memory are the header
    // bytes in order (multi-byte fields big-endian).
    [[nodiscard]] static bool ConstructCodeStreamHeaderData(unsigned brat, DisplayType_e type, unsigned tcod,
                                                            unsigned short ppih, unsigned short plev,
                                                            VideoChromaFormat_e chroma,
                                                            unsigned short bitDepth,
                                                            Colorimetry_e colorimetry,
                                                            XP::CSlice<unsigned>& out);
    // Points `out` at a new array holding every word of `in` byte-reversed; false (out
    // untouched) when `in` has no data.
    [[nodiscard]] static bool ConvertBigLittleByteData(const XP::CSlice<unsigned>& in,
                                                       XP::CSlice<unsigned>& out);

    // --- Audio, stream numbering, default addresses ---

    static unsigned GetTranslateAudioSampleRate(const AudioSampleRate_e& rate);
    static AudioSampleRate_e GetTranslateAudioSampleRate(unsigned hz);
    static AudioBitDepth_e GetTranslateAudioBitDepth(unsigned bits);
    static unsigned GetTranslateAudioBitDepth(AudioBitDepth_e depth);
    static AudioPacketInterval_e GetTranslateAudioPacketTime(unsigned time);
    static unsigned GetTranslateAudioPacketTime(AudioPacketInterval_e interval);
    static AudioPacketInterval_e GetAudioPacketInterval(AudioSampleRate_e rate);
    static unsigned GetTranslateAudioChannels(const AudioChannelNumber_e& channels);
    static unsigned GetTranslateAudioEnableChannel(const unsigned& channels);
    static AudioChannelLayout_e GetTranslateAudioChannelLayout(unsigned char code);
    // The even channel count the audio path is set up for with a CTA-861 allocation code:
    // 4 for codes 1 to 3, 6 for 4 to 11, 8 for 12 to 31, else 2.
    static AudioChannelNumber_e GetTranslateAudioChannelNumberLayout(AudioChannelLayout_e code);
    // Source-select code of the FPGA audio blocks.
    static unsigned GetTranslateAudioSourceValue(InputAudioSource_e source, AudioCodecType_e codec);

    // Channel id of a flow: type * 3 + path.
    static unsigned GetChannelId(unsigned char type, unsigned char path);
    static IpmxType_e GetIpmxTypeByChannelId(unsigned id);
    static PathChannel_e GetPathChnByChannelId(unsigned id);
    // Both paths of a flow share the FPGA channel; groupIndex is the IP group minus 1.
    static unsigned GetFpgaRtpChannel(unsigned char groupIndex, IpmxType_e type);
    static unsigned GetFpgaRtcpChannel(unsigned char groupIndex, IpmxType_e type);
    // 239.(192 + group index).path.type from "239.192.1.1", each octet wrapping at 8 bits.
    static XP::CIpAddress GetDefaultIpAddress(unsigned char groupIndex, IpmxType_e type, PathChannel_e path);
    static std::string GetPathChannelLabel(PathChannel_e path);
    static std::string GetIpmxTypeLabel(IpmxType_e type);
};
