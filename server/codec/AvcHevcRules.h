#pragma once
// The H.264 and H.265 coding parameters of a video format: the automatic target bit rate, the
// input delay, the profile, the level (and the H.265 tier) that the encoder configures, the
// largest bit rate a profile and level allow, and the names under which they are logged.
//
// Stateless free functions over constant tables that hold the limits of the ITU-T
// recommendations with the media framework's profile and level codes; the tables are fixed at
// compile time and never change, so any thread may call any function without a lock. Display
// types give their width, height and frame rate through the format model; a display type
// outside the model's table reads as its fallback format.
//
// Errors: no function fails. A combination a codec cannot carry gives 0 (no profile, no level,
// no limit) and, where a configuration is refused (bit depth, chroma format, profile), one
// warning "unsupport ..." in the category "qvl.codec.AvcHevcRules"; a bit rate or size no level
// holds gives 0 without a log.

#include <array>
#include <cstdint>
#include <string>

#include "cmf/VideoCodecInfo.h"
#include "formats/IpmxCommon.h"

// One level of ITU-T H.264 Table A-1. Rates and sizes in macroblocks, MaxBR and MaxCPB in units
// of the profile's NAL factor (1000 bit/s for the VCL of the Main profile).
struct AvcLevelLimits_t
{
    Cmf::VideoCodecInfo_t::Level_e level;
    const char* name;
    // level_idc; bit 8 set marks the level 1b that is signalled as level_idc 11 with
    // constraint_set3_flag (Baseline, Main and Extended profiles only).
    uint32_t levelIdc;
    uint32_t maxMbps;
    uint32_t maxFs;
    uint32_t maxDpbMbs;
    uint32_t maxBr;
    uint32_t maxCpb;
    uint16_t maxVmvR;  // magnitude of the vertical motion-vector range, in luma samples
    uint8_t minCr;
    uint8_t maxMvsPer2Mb;  // 0 where the standard sets no limit
};

// One level of ITU-T H.265 Table A.8 (general limits) with its row of Table A.9 (the Main and
// Main 10 profiles). MaxCPB and MaxBR in units of the profile's factors (1000 bit/s for the
// VCL of the Main profile); the High-tier fields are 0 where the level has no High tier.
struct HevcLevelLimits_t
{
    Cmf::VideoCodecInfo_t::Level_e level;
    const char* name;
    uint32_t generalLevelIdc;
    uint32_t maxLumaPs;
    uint32_t maxCpbMain;
    uint32_t maxCpbHigh;
    uint16_t maxSliceSegmentsPerPicture;
    uint8_t maxTileRows;
    uint8_t maxTileCols;
    uint32_t maxLumaSr;  // samples per second
    uint32_t maxBrMain;
    uint32_t maxBrHigh;
    uint8_t minCrBaseMain;
    uint8_t minCrBaseHigh;
};

// The 21 H.264 levels in ascending order, level 1b twice (first with constraint_set3_flag,
// then as level_idc 9), and the 13 H.265 levels in ascending order.
extern const std::array<AvcLevelLimits_t, 21> AVC_LEVEL_LIMITS;
extern const std::array<HevcLevelLimits_t, 13> HEVC_LEVEL_LIMITS;

// The target bit rate in bit/s that the encoder uses when told to choose one. encodeModeOne:
// the encoder runs in encode mode 1; avc: the codec is H.264 (H.265 needs less at the larger
// sizes only).
uint32_t CaculateAutoBitrate(bool encodeModeOne, bool avc, DisplayType_e type);

// The input delay of a format, as a percentage of its frame period.
unsigned CaculateInputDelay(DisplayType_e type);

// The H.264 profile for 8 or 10 bits at 4:2:0 or 4:2:2; 0 for anything else.
Cmf::VideoCodecInfo_t::Profile_e GetAvcProfile(VideoChromaFormat_e chroma, VideoColorDepth_e depth,
                                               DisplayType_e type, unsigned long bitrate, int bFrames);

// The lowest H.264 level whose bit rate, frame size, decoded-picture buffer (for refFrames
// reference frames) and macroblock rate hold the format; 0 when none does.
Cmf::VideoCodecInfo_t::Level_e GetAvcLevel(Cmf::VideoCodecInfo_t::Profile_e profile, DisplayType_e type,
                                           unsigned long bitrate, int refFrames);

// The H.265 profile for 8 or 10 bits at 4:2:0 or 4:2:2; 0 for anything else.
Cmf::VideoCodecInfo_t::Profile_e GetHevcProfile(VideoChromaFormat_e chroma, VideoColorDepth_e depth);

// The lowest H.265 level that holds the picture size, the luma sample rate (size x whole frames
// per second), the slices and tiles, the bit rate (in either tier) and a decoded-picture buffer
// of dpbSize pictures; 0 when none does. highTier is read (set: only levels that have a High
// tier are considered) and written: it tells whether the level found needs its High tier.
Cmf::VideoCodecInfo_t::Level_e GetHevcLevelAndTier(bool& highTier, Cmf::VideoCodecInfo_t::Profile_e profile,
                                                   DisplayType_e type, unsigned long bitrate, int slices,
                                                   int tileRows, int tileCols, int dpbSize);

// The largest bit rate in bit/s that an H.264 profile and level allow; 0 for a level H.264
// does not have.
uint32_t GetAvcBitrateLimit(Cmf::VideoCodecInfo_t::Profile_e profile, Cmf::VideoCodecInfo_t::Level_e level);

// The same for H.265 in a tier; 0 for a profile or level the tables do not have, and for the
// High tier of a level without one.
uint32_t GetHevcBitrateLimit(Cmf::VideoCodecInfo_t::Profile_e profile, Cmf::VideoCodecInfo_t::Level_e level,
                             Cmf::VideoCodecInfo_t::Tier_e tier);

// "PROFILE_M4_HIGH", "LEVEL_4_2", "TIER_MAIN"; "PROFILE_UNKNOWN", "LEVEL_UNKNOWN" and "TIER_NA"
// for codes without a name.
std::string GetVideoProfileName(Cmf::VideoCodecInfo_t::Profile_e profile);
std::string GetVideoLevelName(Cmf::VideoCodecInfo_t::Level_e level);
std::string GetVideoTierName(Cmf::VideoCodecInfo_t::Tier_e tier);
