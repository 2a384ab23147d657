/*
 * Translates the platform's pixel formats, profiles, levels and time stamps into FFmpeg's
 * numbering. The enum conversions share one lookup over constant tables, and a code without a row
 * yields FFmpeg's own "none" or "unknown" value instead of an error, so callers have to check for
 * it. The tables are also searched backwards by the H.264 recogniser, which makes the uniqueness
 * of their H.264 values matter.
 */
#include "cmf_ffmpeg/FfmpegBinding.h"

#include <array>
#include <utility>

extern "C"
{
#include <libavcodec/avcodec.h>
}

namespace Cmf
{

namespace
{

using Info = PictureInfo_t;
using Codec = VideoCodecInfo_t;

// The row count is part of the type: too many rows fail to compile, but too few leave zero-valued
// pairs at the end that Find would still compare. Change the count together with the rows.
constexpr std::array<std::pair<Info::PixelFormat_e, AVPixelFormat>, 13> PIXEL_FORMATS{{
    {Info::PIXEL_FORMAT_I420, AV_PIX_FMT_YUV420P},
    {Info::PIXEL_FORMAT_I0AL, AV_PIX_FMT_YUV420P10LE},
    {Info::PIXEL_FORMAT_I422, AV_PIX_FMT_YUV422P},
    {Info::PIXEL_FORMAT_I2AL, AV_PIX_FMT_YUV422P10LE},
    {Info::PIXEL_FORMAT_I444, AV_PIX_FMT_YUV444P},
    {Info::PIXEL_FORMAT_NV12, AV_PIX_FMT_NV12},
    {Info::PIXEL_FORMAT_P010, AV_PIX_FMT_P010LE},
    {Info::PIXEL_FORMAT_NV16, AV_PIX_FMT_NV16},
    {Info::PIXEL_FORMAT_P210, AV_PIX_FMT_P210LE},
    {Info::PIXEL_FORMAT_YUY2, AV_PIX_FMT_YUYV422},
    {Info::PIXEL_FORMAT_Y210, AV_PIX_FMT_Y210LE},
    {Info::PIXEL_FORMAT_RGBP, AV_PIX_FMT_GBRP},
    {Info::PIXEL_FORMAT_RGB24, AV_PIX_FMT_RGB24},
}};

// The H.265 range extensions share one profile number and differ in constraint flags, so six rows
// of the table below carry this value and it cannot be turned back into a single profile.
constexpr int HEVC_RANGE_EXTENSIONS = FF_PROFILE_HEVC_REXT;
// general_profile_idc of the high-throughput profiles; FFmpeg has no name for it.
constexpr int HEVC_HIGH_THROUGHPUT = 5;

// Each H.264 row has a value of its own, because FFmpeg adds flag bits for the constrained and
// intra variants. Keep it so: AvcDataExtractor::Describe finds the profile by comparing these
// values.
constexpr std::array<std::pair<Codec::Profile_e, int>, 21> PROFILES{{
    {Codec::PROFILE_M4_BASELINE, FF_PROFILE_H264_BASELINE},
    {Codec::PROFILE_M4_CONSTRAINED_BASELINE, FF_PROFILE_H264_CONSTRAINED_BASELINE},
    {Codec::PROFILE_M4_MAIN, FF_PROFILE_H264_MAIN},
    {Codec::PROFILE_M4_EXTENDED, FF_PROFILE_H264_EXTENDED},
    {Codec::PROFILE_M4_HIGH, FF_PROFILE_H264_HIGH},
    {Codec::PROFILE_M4_HIGH10, FF_PROFILE_H264_HIGH_10},
    {Codec::PROFILE_M4_HIGH422, FF_PROFILE_H264_HIGH_422},
    {Codec::PROFILE_M4_HIGH444, FF_PROFILE_H264_HIGH_444_PREDICTIVE},
    {Codec::PROFILE_M4_HIGH10_INTRA, FF_PROFILE_H264_HIGH_10_INTRA},
    {Codec::PROFILE_M4_HIGH422_INTRA, FF_PROFILE_H264_HIGH_422_INTRA},
    {Codec::PROFILE_M4_HIGH444_INTRA, FF_PROFILE_H264_HIGH_444_INTRA},
    {Codec::PROFILE_MH_MAIN, FF_PROFILE_HEVC_MAIN},
    {Codec::PROFILE_MH_MAIN_INTRA, HEVC_RANGE_EXTENSIONS},
    {Codec::PROFILE_MH_MAIN10, FF_PROFILE_HEVC_MAIN_10},
    {Codec::PROFILE_MH_MAIN10_INTRA, HEVC_RANGE_EXTENSIONS},
    {Codec::PROFILE_MH_MAIN422, HEVC_RANGE_EXTENSIONS},
    {Codec::PROFILE_MH_MAIN422_10, HEVC_RANGE_EXTENSIONS},
    {Codec::PROFILE_MH_MAIN422_10_INTRA, HEVC_RANGE_EXTENSIONS},
    {Codec::PROFILE_MH_MAIN_STILL, FF_PROFILE_HEVC_MAIN_STILL_PICTURE},
    {Codec::PROFILE_MH_FRX, HEVC_RANGE_EXTENSIONS},
    {Codec::PROFILE_MH_FRX_HT, HEVC_HIGH_THROUGHPUT},
}};

// The values are ten times the level, so 3.1 is 31; level 1b is the exception with 9, which keeps
// it apart from both 10 and 11.
constexpr std::array<std::pair<Codec::Level_e, int>, 20> AVC_LEVELS{{
    {Codec::LEVEL_1, 10},   {Codec::LEVEL_1_B, 9},  {Codec::LEVEL_1_1, 11}, {Codec::LEVEL_1_2, 12},
    {Codec::LEVEL_1_3, 13}, {Codec::LEVEL_2, 20},   {Codec::LEVEL_2_1, 21}, {Codec::LEVEL_2_2, 22},
    {Codec::LEVEL_3, 30},   {Codec::LEVEL_3_1, 31}, {Codec::LEVEL_3_2, 32}, {Codec::LEVEL_4, 40},
    {Codec::LEVEL_4_1, 41}, {Codec::LEVEL_4_2, 42}, {Codec::LEVEL_5, 50},   {Codec::LEVEL_5_1, 51},
    {Codec::LEVEL_5_2, 52}, {Codec::LEVEL_6, 60},   {Codec::LEVEL_6_1, 61}, {Codec::LEVEL_6_2, 62},
}};

constexpr std::array<std::pair<Codec::Level_e, int>, 13> HEVC_LEVELS{{
    {Codec::LEVEL_1, 30},
    {Codec::LEVEL_2, 60},
    {Codec::LEVEL_2_1, 63},
    {Codec::LEVEL_3, 90},
    {Codec::LEVEL_3_1, 93},
    {Codec::LEVEL_4, 120},
    {Codec::LEVEL_4_1, 123},
    {Codec::LEVEL_5, 150},
    {Codec::LEVEL_5_1, 153},
    {Codec::LEVEL_5_2, 156},
    {Codec::LEVEL_6, 180},
    {Codec::LEVEL_6_1, 183},
    {Codec::LEVEL_6_2, 186},
}};

// The first matching row wins, so a second row with the same key would never be reached.
template <class Key, class Value, size_t N>
Value Find(const std::array<std::pair<Key, Value>, N>& table, Key key, Value missing)
{
    for (const auto& [k, v] : table)
    {
        if (k == key)
        {
            return v;
        }
    }
    return missing;
}

}  // namespace

AVPixelFormat ConvertToAvFramePixelFormat(const PictureInfo_t::PixelFormat_t& format)
{
    // The packed flag is tested first: a packed picture has no FFmpeg equivalent here, even if its
    // format code has a row.
    return format.packed ? AV_PIX_FMT_NONE : Find(PIXEL_FORMATS, format.format, AV_PIX_FMT_NONE);
}

int ConvertVideoProfileToAvProfile(VideoCodecInfo_t::Profile_e profile)
{
    return Find(PROFILES, profile, FF_PROFILE_UNKNOWN);
}

int ConvertVideoLevelToAvAvcLevel(VideoCodecInfo_t::Level_e level)
{
    return Find(AVC_LEVELS, level, FF_LEVEL_UNKNOWN);
}

int ConvertVideoLevelToAvHevcLevel(VideoCodecInfo_t::Level_e level)
{
    return Find(HEVC_LEVELS, level, FF_LEVEL_UNKNOWN);
}

int64_t ConvertPtsToAvPts(const Pcr& pts)
{
    // An invalid stamp becomes FFmpeg's marker for "no time stamp", so that it cannot be taken for
    // a real time.
    return pts.IsValid() ? static_cast<int64_t>(pts.GetBase()) : AV_NOPTS_VALUE;
}

}  // namespace Cmf
