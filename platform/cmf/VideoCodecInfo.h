#pragma once
// The description of a coded video stream: what kind of coding, the profile, level and tier
// in the framework's numbering, and the pictures it carries. Recognisers fill it from a
// stream's parameter sets, encoders from their configuration; decoders are set up from it.
// The numbers are the framework's and are passed through the system unchanged. A value type.

#include <cstdint>
#include <string>

#include "cmf/PictureInfo.h"

namespace Cmf
{

struct VideoCodecInfo_t
{
    // The family of the coding. H.264 and H.265 share one kind: the profile tells them apart
    // (PROFILE_M4_* is H.264, PROFILE_MH_* is H.265).
    enum Kind_e : int32_t
    {
        KIND_NONE = 0,
        KIND_UNCOMPRESSED = 1,
        KIND_JPEG_XS = 2,
        KIND_AVC_HEVC = 3,
        KIND_JPEG = 4,  // one still JPEG per picture (the preview)
    };

    // M4 = H.264, MH = H.265; 0 means none.
    enum Profile_e : int32_t
    {
        PROFILE_NONE = 0,
        PROFILE_M4_BASELINE = 7,
        PROFILE_M4_CONSTRAINED_BASELINE = 8,
        PROFILE_M4_MAIN = 9,
        PROFILE_M4_EXTENDED = 10,
        PROFILE_M4_HIGH = 11,
        PROFILE_M4_HIGH10 = 12,
        PROFILE_M4_HIGH422 = 13,
        PROFILE_M4_HIGH444 = 14,
        PROFILE_MH_MAIN = 15,
        PROFILE_MH_MAIN_INTRA = 16,
        PROFILE_MH_MAIN10 = 17,
        PROFILE_MH_MAIN10_INTRA = 18,
        PROFILE_MH_MAIN422 = 19,
        PROFILE_MH_MAIN422_10 = 20,
        PROFILE_MH_MAIN422_10_INTRA = 21,
        PROFILE_MH_MAIN_STILL = 22,
        PROFILE_MH_FRX = 23,
        PROFILE_MH_FRX_HT = 24,
        PROFILE_M4_HIGH10_INTRA = 25,
        PROFILE_M4_HIGH422_INTRA = 26,
        PROFILE_M4_HIGH444_INTRA = 27,
    };

    // Levels of both codecs in one list (1b, 1.1 to 1.3, 2.2, 3.2 and 4.2 exist for H.264 only);
    // 0 means none.
    enum Level_e : int32_t
    {
        LEVEL_NONE = 0,
        LEVEL_1 = 5,
        LEVEL_1_B = 6,
        LEVEL_1_1 = 7,
        LEVEL_1_2 = 8,
        LEVEL_1_3 = 9,
        LEVEL_2 = 10,
        LEVEL_2_1 = 11,
        LEVEL_2_2 = 12,
        LEVEL_3 = 13,
        LEVEL_3_1 = 14,
        LEVEL_3_2 = 15,
        LEVEL_4 = 16,
        LEVEL_4_1 = 17,
        LEVEL_4_2 = 18,
        LEVEL_5 = 19,
        LEVEL_5_1 = 20,
        LEVEL_5_2 = 21,
        LEVEL_6 = 22,
        LEVEL_6_1 = 23,
        LEVEL_6_2 = 24,
    };

    // H.265 only; H.264 streams have TIER_NONE.
    enum Tier_e : int32_t
    {
        TIER_NONE = 0,
        TIER_MAIN = 1,
        TIER_HIGH = 2,
    };

    Kind_e kind = KIND_NONE;
    Profile_e profile = PROFILE_NONE;
    Level_e level = LEVEL_NONE;
    Tier_e tier = TIER_NONE;
    PictureInfo_t picture;

    bool operator==(const VideoCodecInfo_t&) const = default;
};

// One line for logs, for example "kind 3 profile 17 level 16 tier 1 1920x1080 ...".
std::string GetVideoCodecInfoString(const VideoCodecInfo_t& info);

}  // namespace Cmf
