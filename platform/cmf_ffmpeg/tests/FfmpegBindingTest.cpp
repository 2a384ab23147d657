/*
 * Pins down how this library's pixel formats, codec profiles, codec levels and time stamps turn
 * into the constants FFmpeg uses for them. The first three tests walk a table of input and
 * expected value and call the converter on the rows in turn, while the last one checks a few
 * chosen time stamps directly. The tables also hold numbers with no meaning to the converters,
 * which must come back as FFmpeg's unknown value. No state is shared between the tests, so they
 * can run in any order.
 */
#include "cmf_ffmpeg/FfmpegBinding.h"

#include <gtest/gtest.h>

// FFmpeg's headers are plain C and carry no linkage guard of their own, so a C++ file has to add
// it around the include.
extern "C"
{
#include <libavcodec/avcodec.h>
}

namespace Cmf
{
namespace Test
{
namespace
{

using Codec = VideoCodecInfo_t;
using Info = PictureInfo_t;

TEST(FfmpegBindingTest, PixelFormats)
{
    // P010 and P210 appear twice, differing only in the packed flag, so a conversion that looked
    // at the format number alone would fail. RGBP maps to GBRP because its planes lie in the order
    // G, B, R. The cast value 4 must end in AV_PIX_FMT_NONE just as PIXEL_FORMAT_NONE does.
    const std::pair<Info::PixelFormat_t, AVPixelFormat> rows[] = {
        {{Info::PIXEL_FORMAT_I420, false}, AV_PIX_FMT_YUV420P},
        {{Info::PIXEL_FORMAT_I0AL, false}, AV_PIX_FMT_YUV420P10LE},
        {{Info::PIXEL_FORMAT_I422, false}, AV_PIX_FMT_YUV422P},
        {{Info::PIXEL_FORMAT_I2AL, false}, AV_PIX_FMT_YUV422P10LE},
        {{Info::PIXEL_FORMAT_I444, false}, AV_PIX_FMT_YUV444P},
        {{Info::PIXEL_FORMAT_NV12, false}, AV_PIX_FMT_NV12},
        {{Info::PIXEL_FORMAT_P010, false}, AV_PIX_FMT_P010LE},
        {{Info::PIXEL_FORMAT_NV16, false}, AV_PIX_FMT_NV16},
        {{Info::PIXEL_FORMAT_P210, false}, AV_PIX_FMT_P210LE},
        {{Info::PIXEL_FORMAT_YUY2, false}, AV_PIX_FMT_YUYV422},
        {{Info::PIXEL_FORMAT_Y210, false}, AV_PIX_FMT_Y210LE},
        {{Info::PIXEL_FORMAT_RGBP, false}, AV_PIX_FMT_GBRP},
        {{Info::PIXEL_FORMAT_RGB24, false}, AV_PIX_FMT_RGB24},
        // The codec unit's packed layouts (XV15, XV20) have no FFmpeg format.
        {{Info::PIXEL_FORMAT_P010, true}, AV_PIX_FMT_NONE},
        {{Info::PIXEL_FORMAT_P210, true}, AV_PIX_FMT_NONE},
        {{Info::PIXEL_FORMAT_NONE, false}, AV_PIX_FMT_NONE},
        {{static_cast<Info::PixelFormat_e>(4), false}, AV_PIX_FMT_NONE},
    };
    for (const auto& [format, av] : rows)
    {
        // The message prints the format number and the flag, since a bare mismatch would not tell
        // which table row failed.
        EXPECT_EQ(ConvertToAvFramePixelFormat(format), av)
            << format.format << (format.packed ? " packed" : "");
    }
}

TEST(FfmpegBindingTest, Profiles)
{
    // Plain int pairs let the table hold 6 and 28, which must come back as unknown. Several H.265
    // profiles share FF_PROFILE_HEVC_REXT, so this mapping cannot be reversed from the FFmpeg
    // value alone.
    const std::pair<int, int> rows[] = {
        {Codec::PROFILE_NONE, FF_PROFILE_UNKNOWN},
        {Codec::PROFILE_M4_BASELINE, FF_PROFILE_H264_BASELINE},
        {Codec::PROFILE_M4_CONSTRAINED_BASELINE, FF_PROFILE_H264_CONSTRAINED_BASELINE},
        {Codec::PROFILE_M4_MAIN, FF_PROFILE_H264_MAIN},
        {Codec::PROFILE_M4_EXTENDED, FF_PROFILE_H264_EXTENDED},
        {Codec::PROFILE_M4_HIGH, FF_PROFILE_H264_HIGH},
        {Codec::PROFILE_M4_HIGH10, FF_PROFILE_H264_HIGH_10},
        {Codec::PROFILE_M4_HIGH422, FF_PROFILE_H264_HIGH_422},
        {Codec::PROFILE_M4_HIGH444, FF_PROFILE_H264_HIGH_444_PREDICTIVE},
        {Codec::PROFILE_MH_MAIN, FF_PROFILE_HEVC_MAIN},
        {Codec::PROFILE_MH_MAIN_INTRA, FF_PROFILE_HEVC_REXT},
        {Codec::PROFILE_MH_MAIN10, FF_PROFILE_HEVC_MAIN_10},
        {Codec::PROFILE_MH_MAIN10_INTRA, FF_PROFILE_HEVC_REXT},
        {Codec::PROFILE_MH_MAIN422, FF_PROFILE_HEVC_REXT},
        {Codec::PROFILE_MH_MAIN422_10, FF_PROFILE_HEVC_REXT},
        {Codec::PROFILE_MH_MAIN422_10_INTRA, FF_PROFILE_HEVC_REXT},
        {Codec::PROFILE_MH_MAIN_STILL, FF_PROFILE_HEVC_MAIN_STILL_PICTURE},
        {Codec::PROFILE_MH_FRX, FF_PROFILE_HEVC_REXT},
        {Codec::PROFILE_MH_FRX_HT, 5},
        {Codec::PROFILE_M4_HIGH10_INTRA, FF_PROFILE_H264_HIGH_10_INTRA},
        {Codec::PROFILE_M4_HIGH422_INTRA, FF_PROFILE_H264_HIGH_422_INTRA},
        {Codec::PROFILE_M4_HIGH444_INTRA, FF_PROFILE_H264_HIGH_444_INTRA},
        {6, FF_PROFILE_UNKNOWN},
        {28, FF_PROFILE_UNKNOWN},
    };
    for (const auto& [profile, av] : rows)
    {
        EXPECT_EQ(ConvertVideoProfileToAvProfile(static_cast<Codec::Profile_e>(profile)), av) << profile;
    }
}

// H.264 writes a level as ten times its number and H.265 as thirty times, so row 14, level 3.1,
// expects 31 and 93. The rows 4 and 25 sit just outside the run from 5 to 24 and must give unknown
// for both codecs.
TEST(FfmpegBindingTest, Levels)
{
    // Level_e, H.264 level_idc, H.265 general_level_idc (-99: the codec has no such level).
    const std::array<int, 3> rows[] = {
        {0, FF_LEVEL_UNKNOWN, FF_LEVEL_UNKNOWN},
        {5, 10, 30},
        {6, 9, FF_LEVEL_UNKNOWN},
        {7, 11, FF_LEVEL_UNKNOWN},
        {8, 12, FF_LEVEL_UNKNOWN},
        {9, 13, FF_LEVEL_UNKNOWN},
        {10, 20, 60},
        {11, 21, 63},
        {12, 22, FF_LEVEL_UNKNOWN},
        {13, 30, 90},
        {14, 31, 93},
        {15, 32, FF_LEVEL_UNKNOWN},
        {16, 40, 120},
        {17, 41, 123},
        {18, 42, FF_LEVEL_UNKNOWN},
        {19, 50, 150},
        {20, 51, 153},
        {21, 52, 156},
        {22, 60, 180},
        {23, 61, 183},
        {24, 62, 186},
        {25, FF_LEVEL_UNKNOWN, FF_LEVEL_UNKNOWN},
        {4, FF_LEVEL_UNKNOWN, FF_LEVEL_UNKNOWN},
    };
    for (const auto& [level, avc, hevc] : rows)
    {
        EXPECT_EQ(ConvertVideoLevelToAvAvcLevel(static_cast<Codec::Level_e>(level)), avc) << level;
        EXPECT_EQ(ConvertVideoLevelToAvHevcLevel(static_cast<Codec::Level_e>(level)), hevc) << level;
    }
}

TEST(FfmpegBindingTest, PresentationTimesInTheNinetyKilohertzBase)
{
    // An invalid time stamp must become FFmpeg's own "no time" value, not zero, which would be a
    // real time.
    EXPECT_EQ(ConvertPtsToAvPts(Pcr()), AV_NOPTS_VALUE);
    // Needs more than 32 bits and lies 4592 ticks below the 33-bit wrap at 8589934592, so it must
    // pass through unchanged.
    EXPECT_EQ(ConvertPtsToAvPts(Pcr(8589930000, 0)), 8589930000);
    // The second argument counts 27 MHz ticks within one 90 kHz tick, 0 to 299, and is dropped
    // without rounding up.
    EXPECT_EQ(ConvertPtsToAvPts(Pcr(1000, 299)), 1000);
    // A single argument is a count of 27 MHz ticks: 27000000 / 300 = 90000, one second.
    EXPECT_EQ(ConvertPtsToAvPts(Pcr(int64_t{27000000})), 90000);
    // The base is kept modulo 2 to the power 33, so seven ticks past the wrap reads as 7.
    EXPECT_EQ(ConvertPtsToAvPts(Pcr((uint64_t{1} << 33) + 7, 0)), 7);
}

}  // namespace
}  // namespace Test
}  // namespace Cmf
