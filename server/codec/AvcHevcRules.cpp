/*
 * Picks the H.264 or H.265 profile, level and tier that a stream needs, and looks up the automatic
 * bit rate and the input delay of a display type. Constant tables hold the limits; the functions
 * search them row by row and keep no state between calls. The profile has to be chosen first,
 * because the level searches scale the bit rate limits by a factor of the profile, and the bit
 * rate limit functions take both profile and level. What cannot be matched comes back as
 * PROFILE_NONE, LEVEL_NONE or 0, in some cases with a logged warning, so callers must check for
 * these values.
 */
#include "codec/AvcHevcRules.h"

#include <log4cpp/Category.hh>

#include <algorithm>

namespace
{

using Codec = Cmf::VideoCodecInfo_t;

// The category is fetched on the first call, not during static initialisation, and the reference
// is kept for later calls.
log4cpp::Category& Log()
{
    static log4cpp::Category& log = log4cpp::Category::getInstance("qvl.codec.AvcHevcRules");
    return log;
}

// level_idc bit that marks the constraint_set3_flag form of level 1b.
constexpr uint32_t LEVEL_1B_CONSTRAINT_SET3 = 0x100;

// ITU-T H.264 Table A-2: the factors that turn MaxBR and MaxCPB into bit/s for a profile.
struct AvcProfileFactors_t
{
    Codec::Profile_e profile;
    uint32_t profileIdc;
    uint32_t cpbBrVclFactor;
    // Multiplied by a level's maxBr it gives the limit in bit/s: High (1500) at level 4 (20000)
    // allows 30 Mbit/s.
    uint32_t cpbBrNalFactor;
};

// The NAL factor of every profile not in the table.
constexpr uint32_t DEFAULT_AVC_NAL_FACTOR = 1200;

// A profile without a row here is still accepted by the level search, with the default factor. The
// size in the array type must grow with every row added.
constexpr std::array<AvcProfileFactors_t, 6> AVC_PROFILE_FACTORS{{
    {Codec::PROFILE_M4_BASELINE, 66, 1000, 1200},
    {Codec::PROFILE_M4_MAIN, 77, 1000, 1200},
    {Codec::PROFILE_M4_EXTENDED, 88, 1000, 1200},
    {Codec::PROFILE_M4_HIGH, 100, 1250, 1500},
    {Codec::PROFILE_M4_HIGH10, 110, 3000, 3600},
    {Codec::PROFILE_M4_HIGH422, 122, 4000, 4800},
}};

// An H.265 profile with the constraint flags that select it and its factors of ITU-T H.265
// Table A.9 (CpbVclFactor, CpbNalFactor, FormatCapabilityFactor, MinCrScaleFactor). Constraint
// bytes: 1 constrained, 0 not set, 2 either.
struct HevcProfileLimits_t
{
    Codec::Profile_e profile;
    const char* name;
    uint8_t generalProfileIdc;
    uint8_t highThroughput;
    uint8_t always2;
    uint8_t max12bit;
    uint8_t max10bit;
    uint8_t max8bit;
    uint8_t max422chroma;
    uint8_t max420chroma;
    uint8_t maxMonochrome;
    uint8_t intra;
    uint8_t onePictureOnly;
    // HbrFactor computes with this byte as a number, so it must be 0 or 1 in every row that gets
    // past the early return there. The value 2 is harmless in the Main and Main 10 rows only
    // because their profile idc returns first.
    uint8_t lowerBitRate;
    uint16_t cpbVclFactor;
    uint16_t cpbNalFactor;
    float formatCapabilityFactor;
    float minCrScaleFactor;
    // The number of picture buffers when the picture nearly fills the level's luma limit;
    // GetHevcLevelAndTier raises it for smaller pictures, up to 16.
    uint8_t maxDpbPicBuf;
};

// These are exactly the profiles GetHevcProfile can return on success. A new profile there needs a
// row here, or the level search and the bit rate limit refuse it.
constexpr std::array<HevcProfileLimits_t, 4> HEVC_PROFILE_LIMITS{{
    {Codec::PROFILE_MH_MAIN, "Main", 1, 0, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 1000, 1100, 1.5f, 1.0f, 6},
    {Codec::PROFILE_MH_MAIN10, "Main 10", 2, 0, 2, 2, 2, 2, 2, 2, 2, 2, 0, 2, 1000, 1100, 1.875f, 1.0f, 6},
    {Codec::PROFILE_MH_MAIN422, "Main 4:2:2", 4, 0, 2, 1, 1, 0, 1, 0, 0, 0, 0, 1, 1667, 1833, 2.5f, 0.5f, 6},
    {Codec::PROFILE_MH_MAIN422_10, "Main 4:2:2 10", 4, 0, 2, 1, 1, 0, 1, 0, 0, 0, 0, 1, 1667, 1833, 2.5f,
     0.5f, 6},
}};

// If the array size is larger than the number of rows, the remaining entries are filled with a
// null name.
constexpr std::array<std::pair<Codec::Profile_e, const char*>, 21> PROFILE_NAMES{{
    {Codec::PROFILE_M4_BASELINE, "PROFILE_M4_BASELINE"},
    {Codec::PROFILE_M4_CONSTRAINED_BASELINE, "PROFILE_M4_CONSTRAINED_BASELINE"},
    {Codec::PROFILE_M4_MAIN, "PROFILE_M4_MAIN"},
    {Codec::PROFILE_M4_EXTENDED, "PROFILE_M4_EXTENDED"},
    {Codec::PROFILE_M4_HIGH, "PROFILE_M4_HIGH"},
    {Codec::PROFILE_M4_HIGH10, "PROFILE_M4_HIGH10"},
    {Codec::PROFILE_M4_HIGH422, "PROFILE_M4_HIGH422"},
    {Codec::PROFILE_M4_HIGH444, "PROFILE_M4_HIGH444"},
    {Codec::PROFILE_M4_HIGH10_INTRA, "PROFILE_M4_HIGH10_INTRA"},
    {Codec::PROFILE_M4_HIGH422_INTRA, "PROFILE_M4_HIGH422_INTRA"},
    {Codec::PROFILE_M4_HIGH444_INTRA, "PROFILE_M4_HIGH444_INTRA"},
    {Codec::PROFILE_MH_MAIN, "PROFILE_MH_MAIN"},
    {Codec::PROFILE_MH_MAIN_INTRA, "PROFILE_MH_MAIN_INTRA"},
    {Codec::PROFILE_MH_MAIN10, "PROFILE_MH_MAIN10"},
    {Codec::PROFILE_MH_MAIN10_INTRA, "PROFILE_MH_MAIN10_INTRA"},
    {Codec::PROFILE_MH_MAIN422, "PROFILE_MH_MAIN422"},
    {Codec::PROFILE_MH_MAIN422_10, "PROFILE_MH_MAIN422_10"},
    {Codec::PROFILE_MH_MAIN422_10_INTRA, "PROFILE_MH_MAIN422_10_INTRA"},
    {Codec::PROFILE_MH_MAIN_STILL, "PROFILE_MH_MAIN_STILL"},
    {Codec::PROFILE_MH_FRX, "PROFILE_MH_FRX"},
    {Codec::PROFILE_MH_FRX_HT, "PROFILE_MH_FRX_HT"},
}};

constexpr std::array<std::pair<Codec::Level_e, const char*>, 20> LEVEL_NAMES{{
    {Codec::LEVEL_1, "LEVEL_1"},     {Codec::LEVEL_1_B, "LEVEL_1_B"}, {Codec::LEVEL_1_1, "LEVEL_1_1"},
    {Codec::LEVEL_1_2, "LEVEL_1_2"}, {Codec::LEVEL_1_3, "LEVEL_1_3"}, {Codec::LEVEL_2, "LEVEL_2"},
    {Codec::LEVEL_2_1, "LEVEL_2_1"}, {Codec::LEVEL_2_2, "LEVEL_2_2"}, {Codec::LEVEL_3, "LEVEL_3"},
    {Codec::LEVEL_3_1, "LEVEL_3_1"}, {Codec::LEVEL_3_2, "LEVEL_3_2"}, {Codec::LEVEL_4, "LEVEL_4"},
    {Codec::LEVEL_4_1, "LEVEL_4_1"}, {Codec::LEVEL_4_2, "LEVEL_4_2"}, {Codec::LEVEL_5, "LEVEL_5"},
    {Codec::LEVEL_5_1, "LEVEL_5_1"}, {Codec::LEVEL_5_2, "LEVEL_5_2"}, {Codec::LEVEL_6, "LEVEL_6"},
    {Codec::LEVEL_6_1, "LEVEL_6_1"}, {Codec::LEVEL_6_2, "LEVEL_6_2"},
}};

// Display types first to last (inclusive) and their value(s).
struct TypeRange_t
{
    // Both bounds belong to the range. The ranges within a table do not overlap, so the order of
    // its rows does not affect the result.
    int32_t first;
    int32_t last;
    uint32_t value;
    uint32_t avcValue;  // the H.264 bit rate of OTHER_MODE_BITRATE; 0 in the other tables
};

// Encode mode 1: Mbit/s per display type; every other type gets DEFAULT_MODE_ONE_BITRATE.
constexpr std::array<TypeRange_t, 8> MODE_ONE_MBPS{{
    {1, 11, 5, 0},
    {12, 15, 7, 0},
    {16, 20, 8, 0},
    {21, 23, 10, 0},
    {24, 34, 12, 0},
    {35, 39, 16, 0},
    {40, 44, 20, 0},
    {45, 52, 22, 0},
}};
// In bit/s already, unlike the table above it, whose values are multiplied by 1000000 when read.
constexpr uint32_t DEFAULT_MODE_ONE_BITRATE = 25000000;

// Other encode modes: bit/s per display type for H.265 and H.264; types above 69 (and
// negative codes) get DEFAULT_BITRATE.
constexpr std::array<TypeRange_t, 13> OTHER_MODE_BITRATE{{
    {1, 11, 5000000, 5000000},
    {12, 15, 7000000, 7000000},
    {16, 20, 8000000, 8000000},
    {21, 23, 10000000, 10000000},
    {24, 34, 12000000, 12000000},
    {35, 39, 16000000, 20000000},
    {40, 44, 18000000, 24000000},
    {45, 52, 24000000, 35000000},
    {53, 57, 30000000, 45000000},
    {61, 65, 30000000, 45000000},
    {0, 0, 40000000, 45000000},
    {58, 60, 40000000, 45000000},
    {66, 69, 40000000, 45000000},
}};
// Applies to both codecs, since a type without a row has no separate H.264 value.
constexpr uint32_t DEFAULT_BITRATE = 40000000;

// The rows cover types 18 to 68 without a gap; other types get the default. An array size larger
// than the number of rows would add rows of zeros, which match type 0 and give it a delay of 0
// instead of 80.
constexpr std::array<TypeRange_t, 19> INPUT_DELAY{{
    {18, 18, 87, 0}, {19, 19, 80, 0}, {20, 20, 82, 0}, {21, 21, 71, 0}, {22, 23, 68, 0},
    {24, 36, 80, 0}, {37, 37, 75, 0}, {38, 38, 80, 0}, {39, 39, 68, 0}, {40, 40, 45, 0},
    {41, 42, 35, 0}, {43, 54, 80, 0}, {55, 55, 47, 0}, {56, 56, 80, 0}, {57, 60, 35, 0},
    {61, 62, 80, 0}, {63, 63, 45, 0}, {64, 64, 80, 0}, {65, 68, 35, 0},
}};
constexpr unsigned DEFAULT_INPUT_DELAY = 80;

// The first row of a table that matches; null when none does.
template <class Row, size_t N, class Match>
const Row* FindRow(const std::array<Row, N>& table, Match match)
{
    // The search stops at the first match, so row order decides where two rows share a key, as the
    // two level 1b rows of the H.264 table do. The returned pointer refers to the table passed in,
    // so that table must outlive it; those used here are static.
    const auto row = std::find_if(table.begin(), table.end(), match);
    return row != table.end() ? &*row : nullptr;
}

template <size_t N>
const TypeRange_t* FindRange(const std::array<TypeRange_t, N>& table, DisplayType_e type)
{
    return FindRow(table,
                   [type](const TypeRange_t& range) { return type >= range.first && type <= range.last; });
}

template <class Key, size_t N>
const char* FindName(const std::array<std::pair<Key, const char*>, N>& table, Key key)
{
    // Null stands for an unknown key; the public name functions turn it into a fixed text.
    const auto* row = FindRow(table, [key](const auto& entry) { return entry.first == key; });
    return row != nullptr ? row->second : nullptr;
}

// Never fails: PROFILE_NONE and the constrained baseline profile, for example, both get 1200. The
// H.265 side differs, as it refuses a profile without a row.
uint32_t AvcNalFactor(Codec::Profile_e profile)
{
    const AvcProfileFactors_t* factors = FindRow(
        AVC_PROFILE_FACTORS, [profile](const AvcProfileFactors_t& row) { return row.profile == profile; });
    return factors != nullptr ? factors->cpbBrNalFactor : DEFAULT_AVC_NAL_FACTOR;
}

// Null for a profile without a row, which both callers check before they use the limits.
const HevcProfileLimits_t* FindHevcProfile(Codec::Profile_e profile)
{
    return FindRow(HEVC_PROFILE_LIMITS,
                   [profile](const HevcProfileLimits_t& row) { return row.profile == profile; });
}

// The high-bit-rate factor of the format range extensions profiles (ITU-T H.265 A.3.5); 1 for
// the Main and Main 10 profiles.
uint32_t HbrFactor(const HevcProfileLimits_t& profile)
{
    // This must come before the arithmetic below: the Main rows have lowerBitRate 2, and 2 - 2
    // would make the factor 0 and with it every bit rate limit.
    if (profile.generalProfileIdc == 1 || profile.generalProfileIdc == 2)
    {
        return 1;
    }
    if (profile.highThroughput == 0)
    {
        // The 4:2:2 rows set lowerBitRate to 1, so their factor is 2 - 1 = 1 and their NAL factor
        // of 1833 applies unscaled.
        return 2 - profile.lowerBitRate;
    }
    // For high throughput profiles: intra gives 24, or 24 - 12 = 12 with the lower bit rate flag;
    // the others give 6.
    return profile.intra != 0 ? 24 - 12 * profile.lowerBitRate : 6;
}

// Width, height and whole frames per second of a display type.
struct Format_t
{
    // 64 bits wide, so that the areas, squared sides and sample rates of the level searches are
    // computed in 64 bits.
    uint64_t width;
    uint64_t height;
    uint64_t fps;
};

// The video information holds a frame rate code, not a number, so a second lookup turns it into
// frames per second.
Format_t GetFormat(DisplayType_e type)
{
    const IpmxCommon::VideoInfo_t info = IpmxCommon::GetTranslateVideoInfo(type);
    return {info.width, info.height,
            IpmxCommon::GetTranslateFrameRate(static_cast<VideoFrameRate_e>(info.frameRate))};
}

}  // namespace

// ITU-T H.264 (08/2021) Table A-1, level limits.
const std::array<AvcLevelLimits_t, 21> AVC_LEVEL_LIMITS{{
    // level, name, level_idc, MaxMBPS, MaxFS, MaxDpbMbs, MaxBR, MaxCPB, MaxVmvR, MinCR, MaxMvsPer2Mb
    {Codec::LEVEL_1, "1", 10, 1485, 99, 396, 64, 175, 64, 2, 0},
    {Codec::LEVEL_1_B, "1b", 11 | LEVEL_1B_CONSTRAINT_SET3, 1485, 99, 396, 128, 350, 64, 2, 0},
    {Codec::LEVEL_1_B, "1b", 9, 1485, 99, 396, 128, 350, 64, 2, 0},
    {Codec::LEVEL_1_1, "1.1", 11, 3000, 396, 900, 192, 500, 128, 2, 0},
    {Codec::LEVEL_1_2, "1.2", 12, 6000, 396, 2376, 384, 1000, 128, 2, 0},
    {Codec::LEVEL_1_3, "1.3", 13, 11880, 396, 2376, 768, 2000, 128, 2, 0},
    {Codec::LEVEL_2, "2", 20, 11880, 396, 2376, 2000, 2000, 128, 2, 0},
    {Codec::LEVEL_2_1, "2.1", 21, 19800, 792, 4752, 4000, 4000, 256, 2, 0},
    {Codec::LEVEL_2_2, "2.2", 22, 20250, 1620, 8100, 4000, 4000, 256, 2, 0},
    {Codec::LEVEL_3, "3", 30, 40500, 1620, 8100, 10000, 10000, 256, 2, 32},
    {Codec::LEVEL_3_1, "3.1", 31, 108000, 3600, 18000, 14000, 14000, 512, 4, 16},
    {Codec::LEVEL_3_2, "3.2", 32, 216000, 5120, 20480, 20000, 20000, 512, 4, 16},
    {Codec::LEVEL_4, "4", 40, 245760, 8192, 32768, 20000, 25000, 512, 4, 16},
    {Codec::LEVEL_4_1, "4.1", 41, 245760, 8192, 32768, 50000, 62500, 512, 2, 16},
    {Codec::LEVEL_4_2, "4.2", 42, 522240, 8704, 34816, 50000, 62500, 512, 2, 16},
    {Codec::LEVEL_5, "5", 50, 589824, 22080, 110400, 135000, 135000, 512, 2, 16},
    {Codec::LEVEL_5_1, "5.1", 51, 983040, 36864, 184320, 240000, 240000, 512, 2, 16},
    {Codec::LEVEL_5_2, "5.2", 52, 2073600, 36864, 184320, 240000, 240000, 512, 2, 16},
    {Codec::LEVEL_6, "6", 60, 4177920, 139264, 696320, 240000, 240000, 8192, 2, 16},
    {Codec::LEVEL_6_1, "6.1", 61, 8355840, 139264, 696320, 480000, 480000, 8192, 2, 16},
    {Codec::LEVEL_6_2, "6.2", 62, 16711680, 139264, 696320, 800000, 800000, 8192, 2, 16},
}};

// ITU-T H.265 (08/2021) Table A.8, general tier and level limits, and Table A.9, tier and level
// limits for the Main and Main 10 profiles.
const std::array<HevcLevelLimits_t, 13> HEVC_LEVEL_LIMITS{{
    // level, name, general_level_idc, MaxLumaPs, MaxCPB Main, High, MaxSliceSegmentsPerPicture,
    // MaxTileRows, MaxTileCols, MaxLumaSr, MaxBR Main, High, MinCrBase Main, High
    {Codec::LEVEL_1, "1", 30, 36864, 350, 0, 16, 1, 1, 552960, 128, 0, 2, 2},
    {Codec::LEVEL_2, "2", 60, 122880, 1500, 0, 16, 1, 1, 3686400, 1500, 0, 2, 2},
    {Codec::LEVEL_2_1, "2.1", 63, 245760, 3000, 0, 20, 1, 1, 7372800, 3000, 0, 2, 2},
    {Codec::LEVEL_3, "3", 90, 552960, 6000, 0, 30, 2, 2, 16588800, 6000, 0, 2, 2},
    {Codec::LEVEL_3_1, "3.1", 93, 983040, 10000, 0, 40, 3, 3, 33177600, 10000, 0, 2, 2},
    {Codec::LEVEL_4, "4", 120, 2228224, 12000, 30000, 75, 5, 5, 66846720, 12000, 30000, 4, 4},
    {Codec::LEVEL_4_1, "4.1", 123, 2228224, 20000, 50000, 75, 5, 5, 133693440, 20000, 50000, 4, 4},
    {Codec::LEVEL_5, "5", 150, 8912896, 25000, 100000, 200, 11, 10, 267386880, 25000, 100000, 6, 4},
    {Codec::LEVEL_5_1, "5.1", 153, 8912896, 40000, 160000, 200, 11, 10, 534773760, 40000, 160000, 8, 4},
    {Codec::LEVEL_5_2, "5.2", 156, 8912896, 60000, 240000, 200, 11, 10, 1069547520, 60000, 240000, 8, 4},
    {Codec::LEVEL_6, "6", 180, 35651584, 60000, 240000, 600, 22, 20, 1069547520, 60000, 240000, 8, 4},
    {Codec::LEVEL_6_1, "6.1", 183, 35651584, 120000, 480000, 600, 22, 20, 2139095040, 120000, 480000, 8, 4},
    {Codec::LEVEL_6_2, "6.2", 186, 35651584, 240000, 800000, 600, 22, 20, 4278190080, 240000, 800000, 6, 4},
}};

// The result is in bit/s. With encode mode 1 the codec makes no difference: type 40 gets 20
// Mbit/s. In the other modes the same type gets 24 Mbit/s for H.264 and 18 Mbit/s for H.265.
uint32_t CaculateAutoBitrate(bool encodeModeOne, bool avc, DisplayType_e type)
{
    if (encodeModeOne)
    {
        const TypeRange_t* range = FindRange(MODE_ONE_MBPS, type);
        // The product is computed in 32 bits; the largest entry, 22, gives 22000000.
        return range != nullptr ? range->value * 1000000 : DEFAULT_MODE_ONE_BITRATE;
    }
    const TypeRange_t* range = FindRange(OTHER_MODE_BITRATE, type);
    if (range == nullptr)
    {
        return DEFAULT_BITRATE;
    }
    return avc ? range->avcValue : range->value;
}

unsigned CaculateInputDelay(DisplayType_e type)
{
    const TypeRange_t* range = FindRange(INPUT_DELAY, type);
    return range != nullptr ? range->value : DEFAULT_INPUT_DELAY;
}

// Chroma format and depth decide first; only 8 bit 4:2:0 goes on to bit rate (in bit/s), picture
// size, frame rate and B frames. Bit rate is tested from high to low, so each later test can rely
// on the earlier ones having failed.
Codec::Profile_e GetAvcProfile(VideoChromaFormat_e chroma, VideoColorDepth_e depth, DisplayType_e type,
                               unsigned long bitrate, int bFrames)
{
    if (depth != VIDEO_COLOR_DEPTH_8 && depth != VIDEO_COLOR_DEPTH_10)
    {
        Log().warn("GetAvcProfile(): unsupport bit depth %d for h264 codec", static_cast<int>(depth));
        return Codec::PROFILE_NONE;
    }
    if (chroma != VIDEO_CHROMA_FORMAT_420 && chroma != VIDEO_CHROMA_FORMAT_422)
    {
        Log().warn("GetAvcProfile(): unsupport chroma format %d for h264 codec", static_cast<int>(chroma));
        return Codec::PROFILE_NONE;
    }
    if (chroma == VIDEO_CHROMA_FORMAT_422)
    {
        // Serves both depths, since High 4:2:2 covers 8 and 10 bit; the depth test below therefore
        // sees 4:2:0 only.
        return Codec::PROFILE_M4_HIGH422;
    }
    if (depth == VIDEO_COLOR_DEPTH_10)
    {
        return Codec::PROFILE_M4_HIGH10;
    }

    const Format_t format = GetFormat(type);
    const bool upTo1080p = format.width <= 1920 && format.height <= 1080;
    // Above 50 Mbit/s the picture size no longer matters. Exactly 50000000 falls through to the
    // next test.
    if (bitrate > 50000000)
    {
        return Codec::PROFILE_M4_HIGH10;
    }
    if (bitrate > 10000000)
    {
        // At 12 Mbit/s, 1920x1080 gets High and 3840x2160 gets High 10.
        return upTo1080p ? Codec::PROFILE_M4_HIGH : Codec::PROFILE_M4_HIGH10;
    }
    // Both the rate and the size must be small: 640x480 at 3 Mbit/s fails here and gets Main from
    // the next test.
    if (bitrate <= 2000000 && format.width <= 640 && format.height <= 480)
    {
        // Baseline has no B slices, so a stream with B frames needs Main; so does one above 30
        // frames per second.
        return (bFrames != 0 || format.fps > 30) ? Codec::PROFILE_M4_MAIN : Codec::PROFILE_M4_BASELINE;
    }
    if (format.width <= 1280 && format.height <= 720)
    {
        return Codec::PROFILE_M4_MAIN;
    }
    // Reached at up to 10 Mbit/s by pictures larger than 1280x720.
    return upTo1080p ? Codec::PROFILE_M4_HIGH : Codec::PROFILE_M4_HIGH10;
}

Codec::Level_e GetAvcLevel(Codec::Profile_e profile, DisplayType_e type, unsigned long bitrate, int refFrames)
{
    const Format_t format = GetFormat(type);
    // Rounded up, because a partly covered macroblock is coded whole: 1080 lines take 68 rows, and
    // 1920x1080 takes 120 x 68 = 8160 macroblocks.
    const uint64_t widthInMbs = (format.width + 15) / 16;
    const uint64_t heightInMbs = (format.height + 15) / 16;
    const uint64_t frameSizeInMbs = widthInMbs * heightInMbs;
    const uint64_t nalFactor = AvcNalFactor(profile);
    // The constraint_set3_flag form of level 1b exists in these profiles only.
    const bool constraintSet3Profile = profile == Codec::PROFILE_M4_BASELINE ||
                                       profile == Codec::PROFILE_M4_MAIN ||
                                       profile == Codec::PROFILE_M4_EXTENDED;

    // The table must stay in ascending order, since the first row that passes every test is the
    // answer.
    for (const AvcLevelLimits_t& limits : AVC_LEVEL_LIMITS)
    {
        // The two level 1b rows have equal limits and the same level value, so this only decides
        // which of them a profile can match.
        if ((limits.levelIdc & LEVEL_1B_CONSTRAINT_SET3) != 0 && !constraintSet3Profile)
        {
            continue;
        }
        if (limits.maxBr * nalFactor < bitrate)
        {
            continue;
        }
        // Besides the area, each side is limited to the square root of 8 x MaxFS; comparing
        // squares avoids the root. Level 1 allows 8 x 99 = 792, so a side of 28 macroblocks passes
        // (784) and one of 29 does not (841).
        if (frameSizeInMbs > limits.maxFs || widthInMbs * widthInMbs > 8ull * limits.maxFs ||
            heightInMbs * heightInMbs > 8ull * limits.maxFs)
        {
            continue;
        }
        // Guards the divisions below. A picture of size 0 skips the buffer and rate tests and gets
        // its level from the bit rate alone.
        if (frameSizeInMbs != 0)
        {
            // Whole pictures that fit the level's picture buffer, at most 16: level 4.2 holds
            // 34816 / 8160 = 4 frames of 1920x1080, so a fifth reference frame moves the stream to
            // level 5. More than 16 reference frames match no level.
            const uint64_t dpbFrames = std::min<uint64_t>(limits.maxDpbMbs / frameSizeInMbs, 16);
            // The signed comparison keeps a negative refFrames from turning into a huge unsigned
            // number.
            if (static_cast<int64_t>(dpbFrames) < refFrames || limits.maxMbps / frameSizeInMbs < format.fps)
            {
                continue;
            }
        }
        return limits.level;
    }
    return Codec::LEVEL_NONE;
}

// Chroma format and depth alone decide here; bit rate and picture size matter only for the level
// and tier.
Codec::Profile_e GetHevcProfile(VideoChromaFormat_e chroma, VideoColorDepth_e depth)
{
    if (chroma != VIDEO_CHROMA_FORMAT_420 && chroma != VIDEO_CHROMA_FORMAT_422)
    {
        Log().warn("GetHevcProfile(): unsupport chroma format %d for h265 codec", static_cast<int>(chroma));
        return Codec::PROFILE_NONE;
    }
    if (depth != VIDEO_COLOR_DEPTH_8 && depth != VIDEO_COLOR_DEPTH_10)
    {
        Log().warn("GetHevcProfile(): unsupport bit depth %d for h265 codec", static_cast<int>(depth));
        return Codec::PROFILE_NONE;
    }
    if (chroma == VIDEO_CHROMA_FORMAT_420)
    {
        return depth == VIDEO_COLOR_DEPTH_8 ? Codec::PROFILE_MH_MAIN : Codec::PROFILE_MH_MAIN10;
    }
    return depth == VIDEO_COLOR_DEPTH_8 ? Codec::PROFILE_MH_MAIN422 : Codec::PROFILE_MH_MAIN422_10;
}

// Returns the lowest level that fits. highTier works both ways: true on entry rules out levels
// without a high tier, and on return it tells whether the bit rate needs that tier, so a request
// for the high tier comes back false when the main limit is enough. It may have changed even when
// LEVEL_NONE is returned. Example: 1920x1080 at 60 frames per second in Main 4:2:2 10 gets level
// 4.1, in the main tier at 30 Mbit/s and in the high tier at 60 Mbit/s.
Codec::Level_e GetHevcLevelAndTier(bool& highTier, Codec::Profile_e profile, DisplayType_e type,
                                   unsigned long bitrate, int slices, int tileRows, int tileCols, int dpbSize)
{
    // PROFILE_NONE from GetHevcProfile ends here too, so an unsupported format yields LEVEL_NONE.
    const HevcProfileLimits_t* profileLimits = FindHevcProfile(profile);
    if (profileLimits == nullptr)
    {
        Log().warn("GetHevcLevelAndTier(): unsupport %s for hevc codec",
                   GetVideoProfileName(profile).c_str());
        return Codec::LEVEL_NONE;
    }
    const Format_t format = GetFormat(type);
    const uint64_t picSizeInSamplesY = format.width * format.height;
    // A level must also carry the picture rate (ITU-T H.265 A.4.1: MaxLumaSr of Table A.8): an
    // encoder refuses to open at a level whose sample rate is below the stream's.
    const uint64_t lumaSampleRate = picSizeInSamplesY * format.fps;
    // Bit/s per unit of the table's MaxBR. For Main 4:2:2 10 it is 1833 x 1, so level 4.1 allows
    // 36.66 Mbit/s in the main tier and 91.65 Mbit/s in the high tier.
    const uint64_t factor = uint64_t{profileLimits->cpbNalFactor} * HbrFactor(*profileLimits);
    const uint64_t maxDpbPicBuf = profileLimits->maxDpbPicBuf;

    for (const HevcLevelLimits_t& limits : HEVC_LEVEL_LIMITS)
    {
        // The table marks levels below 4, which have no high tier, with a high tier MaxBR of 0.
        const bool hasHighTier = limits.maxBrHigh != 0;
        if (highTier && !hasHighTier)
        {
            continue;
        }
        const uint64_t maxLumaPs = limits.maxLumaPs;
        // The squared sides refuse long, narrow pictures whose area alone would fit: 8192x200 is
        // within the area of level 4, but 8192 x 8192 exceeds 8 x 2228224.
        if (picSizeInSamplesY > maxLumaPs || format.width * format.width > 8 * maxLumaPs ||
            format.height * format.height > 8 * maxLumaPs || lumaSampleRate > limits.maxLumaSr ||
            limits.maxSliceSegmentsPerPicture < slices ||
            limits.maxTileRows < tileRows || limits.maxTileCols < tileCols)
        {
            continue;
        }
        const uint64_t mainLimit = limits.maxBrMain * factor;
        // The larger of the two tiers decides whether the level can carry the rate; where the high
        // limit is 0, that is the main tier's.
        if (std::max(mainLimit, limits.maxBrHigh * factor) < bitrate)
        {
            continue;
        }
        // Set before the buffer test, so a level that fails it leaves its tier behind. The next
        // level sets it anew, and a true value skips none of them, because every level from 4
        // upwards has a high tier.
        highTier = hasHighTier && mainLimit < bitrate;

        // ITU-T H.265 equation: smaller pictures leave room for more of them.
        uint64_t maxDpbSize = maxDpbPicBuf;
        // With 6 base buffers the steps give 16 (24 capped) up to a quarter of the luma limit, 12
        // up to half, 8 up to three quarters and 6 above. 1920x1080 gets 6 at level 4.1 but 16 at
        // level 5, so a dpbSize of 7 moves it up to level 5.
        if (picSizeInSamplesY <= maxLumaPs / 4)
        {
            maxDpbSize = std::min<uint64_t>(4 * maxDpbPicBuf, 16);
        }
        else if (picSizeInSamplesY <= maxLumaPs / 2)
        {
            maxDpbSize = std::min<uint64_t>(2 * maxDpbPicBuf, 16);
        }
        else if (picSizeInSamplesY <= 3 * maxLumaPs / 4)
        {
            maxDpbSize = std::min<uint64_t>(4 * maxDpbPicBuf / 3, 16);
        }
        // If the buffer is too small the search goes on, since the same picture takes up a smaller
        // share of a higher level.
        if (static_cast<int64_t>(maxDpbSize) >= dpbSize)
        {
            return limits.level;
        }
    }
    return Codec::LEVEL_NONE;
}

// The highest bit rate in bit/s, from the same factors GetAvcLevel tests against, so a stream at
// exactly this limit still passes that level's bit rate test. An unknown level gives 0 without a
// warning; a profile without a row counts with the default factor.
uint32_t GetAvcBitrateLimit(Codec::Profile_e profile, Codec::Level_e level)
{
    const AvcLevelLimits_t* limits =
        FindRow(AVC_LEVEL_LIMITS, [level](const AvcLevelLimits_t& row) { return row.level == level; });
    // At most 800000 x 4800 (level 6.2, High 4:2:2), which still fits 32 bits.
    return limits != nullptr ? static_cast<uint32_t>(uint64_t{limits->maxBr} * AvcNalFactor(profile)) : 0;
}

// The H.265 counterpart, in bit/s. An unknown profile is logged and gives 0, an unknown level
// gives 0 silently, and so does the high tier at a level below 4, so 0 has to be read as no valid
// limit.
uint32_t GetHevcBitrateLimit(Codec::Profile_e profile, Codec::Level_e level, Codec::Tier_e tier)
{
    const HevcProfileLimits_t* profileLimits = FindHevcProfile(profile);
    if (profileLimits == nullptr)
    {
        Log().warn("GetHevcBitrateLimit(): unsupport profile %d for hevc codec", static_cast<int>(profile));
        return 0;
    }
    const HevcLevelLimits_t* limits =
        FindRow(HEVC_LEVEL_LIMITS, [level](const HevcLevelLimits_t& row) { return row.level == level; });
    if (limits == nullptr)
    {
        return 0;
    }
    const uint64_t maxBr = tier == Codec::TIER_HIGH ? limits->maxBrHigh : limits->maxBrMain;
    // Widened to 64 bits before multiplying. The largest result of the tables, 1833 x 800000 =
    // 1466400000 for 4:2:2 at level 6.2 in the high tier, fits the 32 bit return type.
    return static_cast<uint32_t>(uint64_t{profileLimits->cpbNalFactor} * HbrFactor(*profileLimits) * maxBr);
}

// Always returns a printable text, also for PROFILE_NONE, so the result can go straight into a log
// message.
std::string GetVideoProfileName(Codec::Profile_e profile)
{
    const char* name = FindName(PROFILE_NAMES, profile);
    return name != nullptr ? name : "PROFILE_UNKNOWN";
}

std::string GetVideoLevelName(Codec::Level_e level)
{
    const char* name = FindName(LEVEL_NAMES, level);
    return name != nullptr ? name : "LEVEL_UNKNOWN";
}

// Any value other than the two tiers, such as one that was never set, gives TIER_NA.
std::string GetVideoTierName(Codec::Tier_e tier)
{
    switch (tier)
    {
        case Codec::TIER_MAIN:
            return "TIER_MAIN";
        case Codec::TIER_HIGH:
            return "TIER_HIGH";
        default:
            return "TIER_NA";
    }
}
