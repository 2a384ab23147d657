// The profile, level and bit-rate rules: the cases a wrong limit or a wrong order of tests
// would change, the refusals with their log lines, and the typed tables against the level codes
// of the FFmpeg binding and against the ordering every limit of the standards follows.
#include "codec/AvcHevcRules.h"

#include <gtest/gtest.h>

#include "cmf_ffmpeg/FfmpegBinding.h"
#include "testing/LogCapture.h"

namespace
{

using Codec = Cmf::VideoCodecInfo_t;

// The name under which LogCapture listens in the refusal tests. Those tests also check the total
// number of captured lines, so an extra message logged under this name makes them fail.
constexpr const char* RULES_LOG = "qvl.codec.AvcHevcRules";

// Display types by their format (width x height, progressive unless noted, frame rate).
constexpr DisplayType_e T640X480P50 = static_cast<DisplayType_e>(1);
// Named P59, yet the format test below expects GetTranslateFrameRate to give 60 for it. Level
// arithmetic with this type has to count 60 frames/s.
constexpr DisplayType_e T640X480P59 = static_cast<DisplayType_e>(2);
constexpr DisplayType_e T1280X720P30 = static_cast<DisplayType_e>(20);
constexpr DisplayType_e T1280X720P60 = static_cast<DisplayType_e>(23);
constexpr DisplayType_e T1920X1080P30 = static_cast<DisplayType_e>(39);
constexpr DisplayType_e T1920X1080P60 = static_cast<DisplayType_e>(42);
constexpr DisplayType_e T3840X2160P30 = static_cast<DisplayType_e>(57);
constexpr DisplayType_e T3840X2160P60 = static_cast<DisplayType_e>(60);
constexpr DisplayType_e T4096X2160P60 = static_cast<DisplayType_e>(68);

// The constants above are plain numbers cast to DisplayType_e, so nothing at compile time ties
// them to a size or rate. This test does: if the format model is renumbered, it fails here and
// names the type, where otherwise the profile and level cases would fail with no visible reason.
TEST(AvcHevcRules, DisplayTypesOfTheCasesAreTheFormatsNamed)
{
    const std::tuple<DisplayType_e, uint32_t, uint32_t, unsigned> formats[] = {
        {T640X480P50, 640, 480, 50},     {T640X480P59, 640, 480, 60},     {T1280X720P30, 1280, 720, 30},
        {T1280X720P60, 1280, 720, 60},   {T1920X1080P30, 1920, 1080, 30}, {T1920X1080P60, 1920, 1080, 60},
        {T3840X2160P30, 3840, 2160, 30}, {T3840X2160P60, 3840, 2160, 60}, {T4096X2160P60, 4096, 2160, 60},
    };
    for (const auto& [type, width, height, fps] : formats)
    {
        // The frameRate field holds a code, not a rate. It becomes frames per second only through
        // the cast to VideoFrameRate_e and GetTranslateFrameRate, as in the last check of this
        // loop.
        const IpmxCommon::VideoInfo_t info = IpmxCommon::GetTranslateVideoInfo(type);
        EXPECT_EQ(info.width, width) << type;
        EXPECT_EQ(info.height, height) << type;
        EXPECT_EQ(IpmxCommon::GetTranslateFrameRate(static_cast<VideoFrameRate_e>(info.frameRate)), fps)
            << type;
    }
}

// Chroma and depth can decide the profile alone: 4:2:2 gives High 4:2:2 even for 640x480 at 1
// Mbit/s, and 10 bits in 4:2:0 give High 10. With 8-bit 4:2:0 the picture size, the frame rate and
// the bit rate choose between Main, High and High 10.
TEST(AvcHevcRules, AvcProfile)
{
    struct Case_t
    {
        VideoChromaFormat_e chroma;
        VideoColorDepth_e depth;
        DisplayType_e type;
        unsigned long bitrate;
        // One row sets this to 2 and expects the same Main as its twin with 0, so at 50 frames/s
        // B-frames do not change the profile.
        int bFrames;
        Codec::Profile_e profile;
    };
    // Rows come in pairs on both sides of a limit. 720p60 stays in Main at exactly 10000000 bit/s
    // and moves to High at 10000001, so the limit itself still belongs to the lower profile.
    // 1080p30 at the same 10000000 is already High, which shows that the size counts before the
    // bit rate. When a limit changes, move both rows of its pair.
    const Case_t cases[] = {
        {VIDEO_CHROMA_FORMAT_420, VIDEO_COLOR_DEPTH_8, T1920X1080P60, 20000000, 0, Codec::PROFILE_M4_HIGH},
        // Above 30 frames/s: Main, not Baseline.
        {VIDEO_CHROMA_FORMAT_420, VIDEO_COLOR_DEPTH_8, T640X480P59, 1500000, 0, Codec::PROFILE_M4_MAIN},
        {VIDEO_CHROMA_FORMAT_420, VIDEO_COLOR_DEPTH_8, T640X480P50, 1500000, 0, Codec::PROFILE_M4_MAIN},
        {VIDEO_CHROMA_FORMAT_420, VIDEO_COLOR_DEPTH_8, T640X480P50, 1500000, 2, Codec::PROFILE_M4_MAIN},
        {VIDEO_CHROMA_FORMAT_420, VIDEO_COLOR_DEPTH_8, T640X480P50, 2500000, 0, Codec::PROFILE_M4_MAIN},
        // Larger than 1080p: High 10 at any bit rate.
        {VIDEO_CHROMA_FORMAT_420, VIDEO_COLOR_DEPTH_8, T3840X2160P30, 1000000, 0, Codec::PROFILE_M4_HIGH10},
        {VIDEO_CHROMA_FORMAT_420, VIDEO_COLOR_DEPTH_8, T3840X2160P30, 20000000, 0, Codec::PROFILE_M4_HIGH10},
        {VIDEO_CHROMA_FORMAT_420, VIDEO_COLOR_DEPTH_8, T3840X2160P30, 80000000, 0, Codec::PROFILE_M4_HIGH10},
        // 1080p: High up to 50 Mbit/s, High 10 above.
        {VIDEO_CHROMA_FORMAT_420, VIDEO_COLOR_DEPTH_8, T1920X1080P60, 50000000, 0, Codec::PROFILE_M4_HIGH},
        {VIDEO_CHROMA_FORMAT_420, VIDEO_COLOR_DEPTH_8, T1920X1080P60, 51000000, 0, Codec::PROFILE_M4_HIGH10},
        {VIDEO_CHROMA_FORMAT_420, VIDEO_COLOR_DEPTH_8, T1920X1080P30, 10000000, 0, Codec::PROFILE_M4_HIGH},
        {VIDEO_CHROMA_FORMAT_420, VIDEO_COLOR_DEPTH_8, T1280X720P60, 10000000, 0, Codec::PROFILE_M4_MAIN},
        {VIDEO_CHROMA_FORMAT_420, VIDEO_COLOR_DEPTH_8, T1280X720P60, 10000001, 0, Codec::PROFILE_M4_HIGH},
        // Display type 0 reads as the model's fallback, 2160p60.
        {VIDEO_CHROMA_FORMAT_420, VIDEO_COLOR_DEPTH_8, DISPLAY_TYPE_NONE, 5000000, 0,
         Codec::PROFILE_M4_HIGH10},
        {VIDEO_CHROMA_FORMAT_420, VIDEO_COLOR_DEPTH_10, T1280X720P30, 5000000, 0, Codec::PROFILE_M4_HIGH10},
        {VIDEO_CHROMA_FORMAT_422, VIDEO_COLOR_DEPTH_8, T1280X720P30, 5000000, 0, Codec::PROFILE_M4_HIGH422},
        {VIDEO_CHROMA_FORMAT_422, VIDEO_COLOR_DEPTH_10, T640X480P50, 1000000, 0, Codec::PROFILE_M4_HIGH422},
    };
    for (const Case_t& c : cases)
    {
        EXPECT_EQ(GetAvcProfile(c.chroma, c.depth, c.type, c.bitrate, c.bFrames), c.profile)
            << "chroma " << c.chroma << " depth " << c.depth << " type " << c.type << " bit rate "
            << c.bitrate << " B-frames " << c.bFrames;
    }

    // Baseline needs 640x480 at 30 frames/s or less, and the format model has no such format.
    for (int32_t type = DISPLAY_TYPE_FIRST; type <= DISPLAY_TYPE_LAST; ++type)
    {
        // The sweep asks for the least demanding stream: 8-bit 4:2:0, 1 Mbit/s and no B-frames. If
        // a 640x480 format at 30 frames/s or less joins the model, this check fails, and the table
        // above then needs a Baseline row.
        EXPECT_NE(GetAvcProfile(VIDEO_CHROMA_FORMAT_420, VIDEO_COLOR_DEPTH_8,
                                static_cast<DisplayType_e>(type), 1000000, 0),
                  Codec::PROFILE_M4_BASELINE)
            << type;
    }
}

// A refusal has two parts, the PROFILE_NONE result and one log line, and both are checked for each
// row. The rows cover H.264 and H.265 in one table because the two functions word their messages
// alike.
TEST(AvcHevcRules, ProfileRefusalsAreLogged)
{
    struct Case_t
    {
        bool hevc;
        VideoChromaFormat_e chroma;
        VideoColorDepth_e depth;
        // The expected text must follow the logged message letter for letter. The number in it is
        // the enumerator's value and not a bit count: VIDEO_COLOR_DEPTH_12 is logged as 3,
        // VIDEO_CHROMA_FORMAT_444 as 4. Renumbering either enumeration changes these lines.
        const char* line;
    };
    // The last row is wrong in both respects, since H.265 refuses 12 bits as well as 4:4:4. It
    // expects the chroma line alone, which fixes the order of the tests in GetHevcProfile: chroma
    // first, and a return before the depth is looked at.
    const Case_t cases[] = {
        {false, VIDEO_CHROMA_FORMAT_420, VIDEO_COLOR_DEPTH_12,
         "GetAvcProfile(): unsupport bit depth 3 for h264 codec"},
        {false, VIDEO_CHROMA_FORMAT_420, VIDEO_COLOR_DEPTH_NONE, "unsupport bit depth 0 for h264 codec"},
        {false, VIDEO_CHROMA_FORMAT_RGB, VIDEO_COLOR_DEPTH_8,
         "GetAvcProfile(): unsupport chroma format 1 for h264 codec"},
        {false, VIDEO_CHROMA_FORMAT_444, VIDEO_COLOR_DEPTH_10, "unsupport chroma format 4 for h264 codec"},
        {true, VIDEO_CHROMA_FORMAT_420, VIDEO_COLOR_DEPTH_12,
         "GetHevcProfile(): unsupport bit depth 3 for h265 codec"},
        {true, VIDEO_CHROMA_FORMAT_RGB, VIDEO_COLOR_DEPTH_8,
         "GetHevcProfile(): unsupport chroma format 1 for h265 codec"},
        {true, VIDEO_CHROMA_FORMAT_444, VIDEO_COLOR_DEPTH_12, "unsupport chroma format 4 for h265 codec"},
    };
    for (const Case_t& c : cases)
    {
        // Opened inside the loop so that the counts below concern this row's call only. One
        // capture around the loop would hold two lines by the second row and break the check for a
        // single line.
        LogCapture log(RULES_LOG);
        // The H.264 call needs a format and a bit rate too. 1080p60 at 20 Mbit/s gives High in the
        // AvcProfile cases, so a refusal here can come only from the chroma format or the depth.
        const Codec::Profile_e profile = c.hevc
                                             ? GetHevcProfile(c.chroma, c.depth)
                                             : GetAvcProfile(c.chroma, c.depth, T1920X1080P60, 20000000, 0);
        EXPECT_EQ(profile, Codec::PROFILE_NONE) << c.line;
        EXPECT_EQ(log.Count(c.line), 1u) << c.line;
        // Counting the expected text is not enough: this also rules out a second message, such as
        // one about the depth after one about the chroma format.
        EXPECT_EQ(log.Lines().size(), 1u) << c.line;
    }
}

// The four pairs that H.265 accepts. Unlike GetAvcProfile, the function takes no format and no bit
// rate, so chroma and depth settle the result.
TEST(AvcHevcRules, HevcProfile)
{
    EXPECT_EQ(GetHevcProfile(VIDEO_CHROMA_FORMAT_420, VIDEO_COLOR_DEPTH_8), Codec::PROFILE_MH_MAIN);
    EXPECT_EQ(GetHevcProfile(VIDEO_CHROMA_FORMAT_420, VIDEO_COLOR_DEPTH_10), Codec::PROFILE_MH_MAIN10);
    EXPECT_EQ(GetHevcProfile(VIDEO_CHROMA_FORMAT_422, VIDEO_COLOR_DEPTH_8), Codec::PROFILE_MH_MAIN422);
    EXPECT_EQ(GetHevcProfile(VIDEO_CHROMA_FORMAT_422, VIDEO_COLOR_DEPTH_10), Codec::PROFILE_MH_MAIN422_10);
}

TEST(AvcHevcRules, AvcLevel)
{
    struct Case_t
    {
        Codec::Profile_e profile;
        DisplayType_e type;
        unsigned long bitrate;
        // Set to 0 in the rows that aim at the size, the frame rate or the bit rate, so that the
        // picture buffer does not decide them. The 2160p30 rows with 5, 6, 16 and 17 test the
        // buffer.
        int refFrames;
        Codec::Level_e level;
    };
    // The bit-rate limit is the level's value times a factor of the profile, so the same stream
    // can need different levels. Level 4 allows Main 20000 x 1200 = 24000000 bit/s, so 24000001
    // already needs 4.1, while High stays at level 4 up to 30000000. 1080p60 in High at 80 Mbit/s
    // passes over 4.2, whose limit is 50000 x 1500 = 75000000, and lands on 5. The last row lies
    // one bit/s above 800000 x 1200, the Main limit of level 6.2.
    const Case_t cases[] = {
        // Level 4 and 4.1 allow 245760 / 8160 = 30 frames/s of 1080p; 4.2 allows 64.
        {Codec::PROFILE_M4_HIGH, T1920X1080P60, 20000000, 0, Codec::LEVEL_4_2},
        {Codec::PROFILE_M4_HIGH, T1920X1080P30, 20000000, 0, Codec::LEVEL_4},
        // Level 4 allows 20000 x 1500 bit/s in High, 4.1 allows 50000 x 1500.
        {Codec::PROFILE_M4_HIGH, T1920X1080P30, 30000000, 0, Codec::LEVEL_4},
        {Codec::PROFILE_M4_HIGH, T1920X1080P30, 30000001, 0, Codec::LEVEL_4_1},
        {Codec::PROFILE_M4_MAIN, T1920X1080P30, 24000001, 0, Codec::LEVEL_4_1},
        {Codec::PROFILE_M4_HIGH, T1920X1080P60, 80000000, 0, Codec::LEVEL_5},
        // Level 3 allows 40500 / 1200 = 33 frames/s of 640x480.
        {Codec::PROFILE_M4_MAIN, T640X480P50, 1000000, 0, Codec::LEVEL_3_1},
        {Codec::PROFILE_M4_MAIN, T1280X720P30, 1000000, 0, Codec::LEVEL_3_1},
        {Codec::PROFILE_M4_MAIN, T1280X720P60, 1000000, 0, Codec::LEVEL_3_2},
        {Codec::PROFILE_M4_HIGH10, T3840X2160P30, 1000000, 0, Codec::LEVEL_5_1},
        {Codec::PROFILE_M4_HIGH10, T3840X2160P60, 1000000, 0, Codec::LEVEL_5_2},
        {Codec::PROFILE_M4_HIGH10, T4096X2160P60, 1000000, 0, Codec::LEVEL_5_2},
        // Levels 5.1 and 5.2 hold 184320 / 32400 = 5 frames of 2160p; level 6 holds 16.
        {Codec::PROFILE_M4_HIGH10, T3840X2160P30, 1000000, 5, Codec::LEVEL_5_1},
        {Codec::PROFILE_M4_HIGH10, T3840X2160P30, 1000000, 6, Codec::LEVEL_6},
        {Codec::PROFILE_M4_HIGH10, T3840X2160P30, 1000000, 16, Codec::LEVEL_6},
        {Codec::PROFILE_M4_HIGH10, T3840X2160P30, 1000000, 17, Codec::LEVEL_NONE},
        // 800000 x 4800 bit/s at level 6.2 in High 4:2:2, 480000 x 4800 at 6.1.
        {Codec::PROFILE_M4_HIGH422, T3840X2160P30, 3840000000ul, 0, Codec::LEVEL_6_2},
        {Codec::PROFILE_M4_HIGH422, T3840X2160P30, 2304000001ul, 0, Codec::LEVEL_6_2},
        {Codec::PROFILE_M4_HIGH422, T3840X2160P30, 2304000000ul, 0, Codec::LEVEL_6_1},
        {Codec::PROFILE_M4_MAIN, T1920X1080P30, 960000001ul, 0, Codec::LEVEL_NONE},
    };
    for (const Case_t& c : cases)
    {
        EXPECT_EQ(GetAvcLevel(c.profile, c.type, c.bitrate, c.refFrames), c.level)
            << "profile " << c.profile << " type " << c.type << " bit rate " << c.bitrate << " refs "
            << c.refFrames;
    }
}

// The function returns the level and reports the tier through its first argument, which it also
// reads as a request. The rows therefore check three things: the level found, the tier written
// back, and the effect of a flag that was already set on entry.
TEST(AvcHevcRules, HevcLevelAndTier)
{
    struct Case_t
    {
        // The value of the flag before the call. Only the 720p30 row that expects level 4 sets it.
        // Without it the same stream gets level 3.1, as the second row of the table shows.
        bool highTierIn;
        Codec::Profile_e profile;
        DisplayType_e type;
        unsigned long bitrate;
        int slices;
        int tileRows;
        int tileCols;
        int dpbSize;
        Codec::Level_e level;
        bool highTierOut;
    };
    constexpr auto MAIN = Codec::PROFILE_MH_MAIN;
    // Worked case for the 4:2:2 rows: the Main tier of level 4 ends at 12000 x 1833 = 21996000
    // bit/s, so 20000000 stays in it and 22000000 is just over and takes the High tier of the same
    // level. The tier is thus raised before the level. Only when the High tier is too small as
    // well does the level rise, as at 33000001 bit/s, one above 30000 x 1100, where 1080p30 goes
    // to 4.1.
    const Case_t cases[] = {
        {false, MAIN, T640X480P50, 1000000, 8, 0, 0, 0, Codec::LEVEL_3, false},
        {false, MAIN, T1280X720P30, 1000000, 8, 0, 0, 0, Codec::LEVEL_3_1, false},
        {false, MAIN, T1920X1080P30, 1000000, 8, 0, 0, 0, Codec::LEVEL_4, false},
        {false, MAIN, T3840X2160P30, 1000000, 8, 0, 0, 0, Codec::LEVEL_5, false},
        // The luma sample rate: 720p60 (55.3 M/s) is above level 3.1 (33.2 M/s), 1080p60
        // (124.4 M/s) above level 4 (66.8 M/s), 2160p60 (497.7 M/s) above level 5 (267.4 M/s).
        {false, MAIN, T1280X720P60, 1000000, 8, 0, 0, 0, Codec::LEVEL_4, false},
        {false, MAIN, T1920X1080P60, 1000000, 8, 0, 0, 0, Codec::LEVEL_4_1, false},
        {false, MAIN, T3840X2160P60, 1000000, 8, 0, 0, 0, Codec::LEVEL_5_1, false},
        {false, MAIN, T4096X2160P60, 1000000, 8, 0, 0, 0, Codec::LEVEL_5_1, false},
        {false, MAIN, T1920X1080P60, 20000000, 8, 0, 0, 0, Codec::LEVEL_4_1, false},
        // Level 4 allows 12000 x 1100 bit/s in the Main tier and 30000 x 1100 in the High tier.
        {false, MAIN, T1920X1080P30, 13200000, 8, 0, 0, 0, Codec::LEVEL_4, false},
        {false, MAIN, T1920X1080P30, 13200001, 8, 0, 0, 0, Codec::LEVEL_4, true},
        {false, MAIN, T1920X1080P30, 20000000, 8, 0, 0, 0, Codec::LEVEL_4, true},
        {false, MAIN, T1920X1080P30, 33000001, 8, 0, 0, 0, Codec::LEVEL_4_1, true},
        {false, MAIN, T3840X2160P30, 40000000, 8, 0, 0, 0, Codec::LEVEL_5, true},
        {false, Codec::PROFILE_MH_MAIN10, T1920X1080P30, 20000000, 8, 0, 0, 0, Codec::LEVEL_4, true},
        // The 4:2:2 profiles have a NAL factor of 1833: 12000 x 1833 = 22 Mbit/s in the Main tier.
        {false, Codec::PROFILE_MH_MAIN422, T1920X1080P30, 20000000, 8, 0, 0, 0, Codec::LEVEL_4, false},
        {false, Codec::PROFILE_MH_MAIN422_10, T1920X1080P30, 22000000, 8, 0, 0, 0, Codec::LEVEL_4, true},
        // A set flag skips the levels without a High tier; the level found sets it anew.
        {true, MAIN, T1280X720P30, 1000000, 8, 0, 0, 0, Codec::LEVEL_4, false},
        // Slices and tiles: level 4 has at most 75 slice segments and 5 x 5 tiles, level 5 200
        // and 11 x 10.
        {false, MAIN, T1920X1080P30, 1000000, 75, 5, 5, 0, Codec::LEVEL_4, false},
        {false, MAIN, T1920X1080P30, 1000000, 76, 0, 0, 0, Codec::LEVEL_5, false},
        {false, MAIN, T1920X1080P30, 1000000, 8, 6, 0, 0, Codec::LEVEL_5, false},
        {false, MAIN, T1920X1080P30, 1000000, 8, 0, 11, 0, Codec::LEVEL_6, false},
        // Equation A-2: 1080p fills more than 3/4 of level 4 (6 pictures) and at most 1/4 of
        // level 5 (16).
        {false, MAIN, T1920X1080P30, 1000000, 8, 0, 0, 6, Codec::LEVEL_4, false},
        {false, MAIN, T1920X1080P30, 1000000, 8, 0, 0, 7, Codec::LEVEL_5, false},
        {false, MAIN, T1920X1080P30, 1000000, 8, 0, 0, 16, Codec::LEVEL_5, false},
        {false, MAIN, T1920X1080P30, 1000000, 8, 0, 0, 17, Codec::LEVEL_NONE, false},
        // 720p fills at most half of level 4: 12 pictures.
        {false, MAIN, T1280X720P30, 1000000, 8, 0, 0, 12, Codec::LEVEL_4, false},
        {false, MAIN, T1280X720P30, 1000000, 8, 0, 0, 13, Codec::LEVEL_5, false},
        // The tier of a level passed over for its buffer is decided anew at the next one.
        {false, MAIN, T1920X1080P30, 30000000, 8, 0, 0, 7, Codec::LEVEL_5, true},
        {false, MAIN, T1920X1080P30, 25000000, 8, 0, 0, 7, Codec::LEVEL_5, false},
        // Above 800000 x 1100 bit/s no level holds it.
        {false, MAIN, T1920X1080P30, 880000001, 8, 0, 0, 0, Codec::LEVEL_NONE, false},
    };
    for (const Case_t& c : cases)
    {
        // The row is const and the argument is a reference that the call overwrites, so each row
        // works on a copy of its own.
        bool highTier = c.highTierIn;
        EXPECT_EQ(GetHevcLevelAndTier(highTier, c.profile, c.type, c.bitrate, c.slices, c.tileRows,
                                      c.tileCols, c.dpbSize),
                  c.level)
            << "profile " << c.profile << " type " << c.type << " bit rate " << c.bitrate << " slices "
            << c.slices << " tiles " << c.tileRows << "x" << c.tileCols << " dpb " << c.dpbSize;
        // When no level is found, the tier has no meaning and the test promises nothing about the
        // flag. The false in those rows is only a filler.
        if (c.level != Codec::LEVEL_NONE)
        {
            EXPECT_EQ(highTier, c.highTierOut) << "type " << c.type << " bit rate " << c.bitrate;
        }
    }
}

// Covers two refusals. GetHevcLevelAndTier turns down an H.264 profile with LEVEL_NONE.
// GetHevcBitrateLimit turns down PROFILE_MH_MAIN_INTRA, an H.265 profile for which it has no
// factor, with a limit of 0.
TEST(AvcHevcRules, HevcRefusesAnAvcProfile)
{
    LogCapture log(RULES_LOG);
    bool highTier = false;
    EXPECT_EQ(GetHevcLevelAndTier(highTier, Codec::PROFILE_M4_HIGH, T1920X1080P60, 1000000, 8, 0, 0, 0),
              Codec::LEVEL_NONE);
    EXPECT_EQ(GetHevcBitrateLimit(Codec::PROFILE_MH_MAIN_INTRA, Codec::LEVEL_4, Codec::TIER_MAIN), 0u);
    // The two messages differ in form: the first gives the profile by name, the second by its
    // number, 16.
    EXPECT_EQ(log.Count("GetHevcLevelAndTier(): unsupport PROFILE_M4_HIGH for hevc codec"), 1u);
    EXPECT_EQ(log.Count("GetHevcBitrateLimit(): unsupport profile 16 for hevc codec"), 1u);
    // Two calls, two lines. The level search therefore refuses the profile once and does not log
    // again for each level it could have tried.
    EXPECT_EQ(log.Lines().size(), 2u);
}

// The limits as numbers, apart from the level search that uses them. Each is the level's table
// value times the factor of the profile, for example 10000 x 1200 = 12000000 for Main at level 3
// and 128 x 1500 = 192000 for High at level 1b.
TEST(AvcHevcRules, BitrateLimits)
{
    // 3840000000 lies above the signed 32-bit maximum of 2147483647, so the result has to stay
    // unsigned. An unknown profile still gets a limit through the 1200 factor, but an unknown
    // level, LEVEL_NONE or the number 25, gets 0.
    const std::tuple<Codec::Profile_e, Codec::Level_e, uint32_t> avc[] = {
        // The largest limit of all still fits the 32-bit result.
        {Codec::PROFILE_M4_HIGH422, Codec::LEVEL_6_2, 3840000000u},
        {Codec::PROFILE_M4_HIGH10, Codec::LEVEL_5_1, 864000000u},
        {Codec::PROFILE_M4_HIGH, Codec::LEVEL_4_2, 75000000u},
        {Codec::PROFILE_M4_MAIN, Codec::LEVEL_3, 12000000u},
        {Codec::PROFILE_M4_BASELINE, Codec::LEVEL_1, 76800u},
        {Codec::PROFILE_M4_HIGH, Codec::LEVEL_1_B, 192000u},
        // Profiles outside the factor table count 1200 bit/s per unit.
        {Codec::PROFILE_M4_HIGH444, Codec::LEVEL_6_2, 960000000u},
        {Codec::PROFILE_NONE, Codec::LEVEL_4, 24000000u},
        {Codec::PROFILE_M4_HIGH, Codec::LEVEL_NONE, 0u},
        {Codec::PROFILE_M4_HIGH, static_cast<Codec::Level_e>(25), 0u},
    };
    for (const auto& [profile, level, limit] : avc)
    {
        EXPECT_EQ(GetAvcBitrateLimit(profile, level), limit) << "profile " << profile << " level " << level;
    }

    // TIER_NONE is read as the Main tier and gives the same 13200000 as TIER_MAIN. A limit of 0
    // means that the level or its High tier does not exist; it does not mean unlimited. The 4:2:2
    // rows use the larger factor: 800000 x 1833 = 1466400000.
    const std::tuple<Codec::Profile_e, Codec::Level_e, Codec::Tier_e, uint32_t> hevc[] = {
        {Codec::PROFILE_MH_MAIN, Codec::LEVEL_4, Codec::TIER_MAIN, 13200000u},
        {Codec::PROFILE_MH_MAIN, Codec::LEVEL_4, Codec::TIER_HIGH, 33000000u},
        {Codec::PROFILE_MH_MAIN, Codec::LEVEL_4, Codec::TIER_NONE, 13200000u},
        {Codec::PROFILE_MH_MAIN10, Codec::LEVEL_6_2, Codec::TIER_HIGH, 880000000u},
        {Codec::PROFILE_MH_MAIN422_10, Codec::LEVEL_6_2, Codec::TIER_HIGH, 1466400000u},
        {Codec::PROFILE_MH_MAIN422, Codec::LEVEL_1, Codec::TIER_MAIN, 234624u},
        // No High tier below level 4; H.265 has no level 4.2.
        {Codec::PROFILE_MH_MAIN, Codec::LEVEL_3_1, Codec::TIER_HIGH, 0u},
        {Codec::PROFILE_MH_MAIN, Codec::LEVEL_4_2, Codec::TIER_MAIN, 0u},
    };
    for (const auto& [profile, level, tier, limit] : hevc)
    {
        EXPECT_EQ(GetHevcBitrateLimit(profile, level, tier), limit)
            << "profile " << profile << " level " << level << " tier " << tier;
    }
}

// The automatic bit rate follows from the number of the display type, in ranges, with separate
// values for the two modes. Outside mode one the codec matters as well: type 44 gives 24000000 for
// H.264 and 18000000 for H.265.
TEST(AvcHevcRules, AutoBitrate)
{
    // Most rows stand at the edge of a range, as 11 and 12 in mode one, where the result steps
    // from 5 to 7 Mbit/s. The odd numbers are deliberate. Outside mode one, type 0 with H.264
    // gives 45000000 like type 60, while 70 and -1 give 40000000, so 0 must not be treated like a
    // number outside the ranges.
    const std::tuple<bool, bool, int32_t, uint32_t> cases[] = {
        {true, false, 1, 5000000},    {true, true, 11, 5000000},    {true, false, 12, 7000000},
        {true, false, 20, 8000000},   {true, false, 23, 10000000},  {true, false, 34, 12000000},
        {true, true, 39, 16000000},   {true, false, 40, 20000000},  {true, false, 52, 22000000},
        {true, true, 53, 25000000},   {true, false, 0, 25000000},   {true, true, 70, 25000000},
        {false, false, 1, 5000000},   {false, true, 15, 7000000},   {false, true, 16, 8000000},
        {false, false, 21, 10000000}, {false, true, 24, 12000000},  {false, false, 35, 16000000},
        {false, true, 35, 20000000},  {false, false, 44, 18000000}, {false, true, 44, 24000000},
        {false, false, 45, 24000000}, {false, true, 52, 35000000},  {false, false, 53, 30000000},
        {false, true, 57, 45000000},  {false, false, 58, 40000000}, {false, true, 60, 45000000},
        {false, false, 61, 30000000}, {false, true, 65, 45000000},  {false, false, 66, 40000000},
        {false, true, 69, 45000000},  {false, false, 0, 40000000},  {false, true, 0, 45000000},
        {false, true, 70, 40000000},  {false, false, 70, 40000000}, {false, true, -1, 40000000},
    };
    for (const auto& [modeOne, avc, type, bitrate] : cases)
    {
        EXPECT_EQ(CaculateAutoBitrate(modeOne, avc, static_cast<DisplayType_e>(type)), bitrate)
            << "mode one " << modeOne << " avc " << avc << " type " << type;
    }
}

// The delay depends on single display types more than on ranges, so neighbours can differ: 55
// gives 47 while 54 and 56 on either side give 80.
TEST(AvcHevcRules, InputDelay)
{
    // 80 is the fallback, which 0, 1 and -5 get too. The rows next to a special value, such as 60
    // with 35 and 61 with 80, catch a range that ends one type too early or too late.
    const std::pair<int32_t, unsigned> cases[] = {
        {17, 80}, {18, 87}, {19, 80}, {20, 82}, {21, 71}, {22, 68}, {23, 68}, {24, 80},
        {36, 80}, {37, 75}, {38, 80}, {39, 68}, {40, 45}, {41, 35}, {42, 35}, {43, 80},
        {54, 80}, {55, 47}, {56, 80}, {57, 35}, {60, 35}, {61, 80}, {62, 80}, {63, 45},
        {64, 80}, {65, 35}, {68, 35}, {69, 80}, {0, 80},  {1, 80},  {-5, 80},
    };
    for (const auto& [type, delay] : cases)
    {
        EXPECT_EQ(CaculateInputDelay(static_cast<DisplayType_e>(type)), delay) << type;
    }
}

// Each name function answers with a fixed text for a value it does not know, so a caller can log
// the result without testing the value first.
TEST(AvcHevcRules, Names)
{
    EXPECT_EQ(GetVideoProfileName(Codec::PROFILE_M4_BASELINE), "PROFILE_M4_BASELINE");
    EXPECT_EQ(GetVideoProfileName(Codec::PROFILE_M4_HIGH422_INTRA), "PROFILE_M4_HIGH422_INTRA");
    EXPECT_EQ(GetVideoProfileName(Codec::PROFILE_MH_MAIN422_10), "PROFILE_MH_MAIN422_10");
    EXPECT_EQ(GetVideoProfileName(Codec::PROFILE_MH_FRX_HT), "PROFILE_MH_FRX_HT");
    EXPECT_EQ(GetVideoProfileName(Codec::PROFILE_NONE), "PROFILE_UNKNOWN");
    // 28 is cast in as a number without a profile name. It must end in the same fallback as
    // PROFILE_NONE.
    EXPECT_EQ(GetVideoProfileName(static_cast<Codec::Profile_e>(28)), "PROFILE_UNKNOWN");
    EXPECT_EQ(GetVideoLevelName(Codec::LEVEL_1_B), "LEVEL_1_B");
    EXPECT_EQ(GetVideoLevelName(Codec::LEVEL_4_2), "LEVEL_4_2");
    EXPECT_EQ(GetVideoLevelName(Codec::LEVEL_6_2), "LEVEL_6_2");
    EXPECT_EQ(GetVideoLevelName(Codec::LEVEL_NONE), "LEVEL_UNKNOWN");
    // The same level number that gets a bit-rate limit of 0 in BitrateLimits.
    EXPECT_EQ(GetVideoLevelName(static_cast<Codec::Level_e>(25)), "LEVEL_UNKNOWN");
    EXPECT_EQ(GetVideoTierName(Codec::TIER_MAIN), "TIER_MAIN");
    EXPECT_EQ(GetVideoTierName(Codec::TIER_HIGH), "TIER_HIGH");
    EXPECT_EQ(GetVideoTierName(Codec::TIER_NONE), "TIER_NA");
    EXPECT_EQ(GetVideoTierName(static_cast<Codec::Tier_e>(3)), "TIER_NA");
}

// Every row's limits, in the order given, are at least those of the row before: the standards
// never lower a limit from one level to the next.
template <class Row, size_t N, class... Limit>
void ExpectNoLimitLowered(const std::array<Row, N>& table, Limit... limits)
{
    // Starts at 1 because each row is compared with the one before it; the first row has nothing
    // to be compared with.
    for (size_t i = 1; i < N; ++i)
    {
        const Row& row = table[i];
        const Row& below = table[i - 1];
        // A pointer to member prints nothing useful, so a failure names its limit by its place in
        // the argument list, counted from 0. The count starts again for each row. It matches the
        // list because the comma fold below evaluates the limits from left to right.
        size_t position = 0;
        // The parameter is auto because the list mixes member types, for example the level
        // enumeration with numeric limits.
        const auto expect = [&](auto limit)
        {
            const size_t at = position++;
            EXPECT_GE(row.*limit, below.*limit) << "level " << row.name << ", limit " << at << " of the list";
        };
        (expect(limits), ...);
    }
}

// The typed limits: level_idc against the binding's independent list, and every limit that the
// standards never lower from one level to the next.
TEST(AvcHevcRules, LevelTables)
{
    // These two stop the test on failure, because the checks below reach the two rows of level 1b
    // by their index. A row inserted in front would move them.
    ASSERT_EQ(AVC_LEVEL_LIMITS[1].level, Codec::LEVEL_1_B);
    ASSERT_EQ(AVC_LEVEL_LIMITS[2].level, Codec::LEVEL_1_B);
    EXPECT_EQ(AVC_LEVEL_LIMITS[1].levelIdc, 267u);
    EXPECT_EQ(AVC_LEVEL_LIMITS[2].levelIdc, 9u);
    for (size_t i = 0; i < AVC_LEVEL_LIMITS.size(); ++i)
    {
        const AvcLevelLimits_t& row = AVC_LEVEL_LIMITS[i];
        // Level 1b has two rows with different level_idc values, but the binding returns one code
        // for LEVEL_1_B. That code can match only row 2, with 9, so row 1 is left out here and
        // held by the 267 check above.
        if (i != 1)
        {
            EXPECT_EQ(static_cast<int>(row.levelIdc), Cmf::ConvertVideoLevelToAvAvcLevel(row.level))
                << row.name;
        }
    }
    // Level 1b stands twice, so the level codes rise or stay.
    ExpectNoLimitLowered(AVC_LEVEL_LIMITS, &AvcLevelLimits_t::level, &AvcLevelLimits_t::maxMbps,
                         &AvcLevelLimits_t::maxFs, &AvcLevelLimits_t::maxDpbMbs, &AvcLevelLimits_t::maxBr,
                         &AvcLevelLimits_t::maxCpb, &AvcLevelLimits_t::maxVmvR);

    for (size_t i = 0; i < HEVC_LEVEL_LIMITS.size(); ++i)
    {
        const HevcLevelLimits_t& row = HEVC_LEVEL_LIMITS[i];
        EXPECT_EQ(static_cast<int>(row.generalLevelIdc), Cmf::ConvertVideoLevelToAvHevcLevel(row.level))
            << row.name;
        // A level has a High tier entirely or not at all: a bit rate without a buffer size, or the
        // reverse, is an error in the table.
        EXPECT_EQ(row.maxBrHigh != 0, row.maxCpbHigh != 0) << row.name;
        // The High tier begins at level 4. The zeros below it are what GetHevcBitrateLimit returns
        // for level 3.1 in the High tier, and they keep the column in rising order.
        EXPECT_EQ(row.maxBrHigh != 0, row.level >= Codec::LEVEL_4) << row.name;
        if (i != 0)
        {
            // Stricter than the H.264 table, where level 1b may repeat: here each level stands
            // once, in rising order.
            EXPECT_GT(row.level, HEVC_LEVEL_LIMITS[i - 1].level) << row.name;
        }
    }
    ExpectNoLimitLowered(HEVC_LEVEL_LIMITS, &HevcLevelLimits_t::maxLumaPs, &HevcLevelLimits_t::maxCpbMain,
                         &HevcLevelLimits_t::maxCpbHigh, &HevcLevelLimits_t::maxSliceSegmentsPerPicture,
                         &HevcLevelLimits_t::maxTileRows, &HevcLevelLimits_t::maxTileCols,
                         &HevcLevelLimits_t::maxLumaSr, &HevcLevelLimits_t::maxBrMain,
                         &HevcLevelLimits_t::maxBrHigh);
}

}  // namespace
