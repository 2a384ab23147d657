#pragma once
// The codes the encoder and decoder controllers hand to their coders (VideoEncoder,
// VideoDecoder) besides the format model's. Stored in the data model as decimal text; 0 means
// not set, and any value of the underlying type may reach a coder, which turns values it does not
// know into its default.

#include <cstdint>

// The key of the controllers' coder maps. A transmitter's encoder row of "VideoEncode" is the
// group plus one (".1", ".2").
enum AVGroup_e : int32_t
{
    AV_GROUP_JPEG_XS = 0,
    AV_GROUP_AVC_HEVC = 1,
};

enum VideoCodec_e : int32_t
{
    VIDEO_CODEC_NONE = 0,
    VIDEO_CODEC_H264 = 1,
    VIDEO_CODEC_H265 = 2,
    VIDEO_CODEC_JPEG_XS_HIGH = 3,  // the high-profile codestream
    VIDEO_CODEC_JPEG_XS_FIP = 4,   // the FIP codestream; the JPEG XS encoder's choice for any value but 3
    VIDEO_CODEC_UNSUPPORTED = 5,   // no coder takes it
};

// 1 derives profile and level from format, bit rate and codec; 2 takes the H.264/H.265 encoder's
// expert settings.
enum VideoProfileMode_e : int32_t
{
    VIDEO_PROFILE_MODE_NONE = 0,
    VIDEO_PROFILE_MODE_AUTO = 1,
    VIDEO_PROFILE_MODE_MANUAL = 2,
};

// Weighting of the JPEG XS rate allocation: 2 is PSNR, every other value the visual weighting.
enum IpmxCompressionWeight_e : int32_t
{
    IPMX_COMPRESSION_WEIGHT_NONE = 0,
    IPMX_COMPRESSION_WEIGHT_VISUAL = 1,
    IPMX_COMPRESSION_WEIGHT_PSNR = 2,
};

// The store rule of every coder setting: stored takes value; true when it differed (the coder
// then marks its change), false for the same value again.
template <typename T>
bool StoreSetting(T& stored, T value)
{
    if (stored == value)
    {
        return false;
    }
    stored = value;
    return true;
}
