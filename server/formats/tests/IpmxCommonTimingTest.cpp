// The shape of the timing and clock tables, their lookups and fallbacks, and the rows whose
// exact words are known. IpmxCommonOracleTest checks every row against the published timings.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "formats/Hdr10Meta.h"
#include "formats/IpmxCommon.h"
#include "formats/tests/DisplayTypeCodes.h"

namespace
{

using Timing = IpmxCommon::VideoTimingInfo_t;
using Clock = IpmxCommon::VideoClockInfo_t;

// Lets the case tables write standards as plain numbers, including ones that no table row uses,
// such as 9 or -1 in LookupFallbacks.
VideoTimingStandard_e Std(int v)
{
    return static_cast<VideoTimingStandard_e>(v);
}

// Flattens a row into 18 words so that it can be compared with a plain list. The order is a
// contract inside this file: the lists in KnownRows are written in it, and the 16-bit check in
// TablesHoldTheListedRows starts at index 2 because pixelFormat and timingMode come first.
// vActiveEnd stands before vActiveStart.
std::vector<uint32_t> Words(const Timing& t)
{
    return {
        t.pixelFormat, t.timingMode, t.vTotal,     t.vActive,      t.hTotal,           t.hActive,
        t.hSyncStart,  t.hSyncEnd,   t.vSyncStart, t.vSyncEnd,     t.vSyncStartField2, t.vSyncEndField2,
        t.hBlankStart, t.hBlankEnd,  t.vActiveEnd, t.vActiveStart, t.vActiveEndField1, t.vActiveStartField2};
}

// The video clock as the FPGA blocks derive it: 32-bit, truncating, in this order.
uint32_t VideoClock(const Clock& c)
{
    // The order of the operations decides the result. With base clock 148500000 and divisor 1001
    // the first division gives 148351, so the clock is 148351000 and not 148351648. Multiplying by
    // 1000 first would overflow 32 bits.
    return (c.baseClock / c.rateDivisor) * 1000 / c.clockDivider;
}

TEST(IpmxCommonTiming, TablesHoldTheListedRows)
{
    // Groups the display types by the standards they must have rows for: 1 alone, 0 alone, 2 to 5,
    // or 2 to 4. Types 1, 6 and 7 are in no group because they have no timing rows.
    std::set<int> standard1, standard0, fourVesa, threeVesa;
    for (int t : {2, 3, 8, 9, 11, 47, 48})
    {
        standard1.insert(t);
    }
    for (int t = 16; t <= 23; ++t)
    {
        standard1.insert(t);
    }
    for (int t = 35; t <= 42; ++t)
    {
        standard1.insert(t);
    }
    for (int t = 53; t <= 68; ++t)
    {
        standard1.insert(t);
    }
    standard0 = {4, 5, 10, 32, 33, 34};
    fourVesa = {12, 13, 14, 15, 24, 25, 26, 27, 28, 29, 30, 31, 43, 44, 51, 52};
    threeVesa = {45, 46, 49, 50};

    size_t timingRows = 0;
    for (const auto& [type, rows] : IpmxCommon::m_VideoTimingInfo)
    {
        SCOPED_TRACE(type);
        timingRows += rows.size();
        std::set<int> standards;
        for (const auto& [standard, row] : rows)
        {
            standards.insert(standard);
            // The FPGA drivers pack every word but the first two in 16 bits.
            for (size_t i = 2; i < Words(row).size(); ++i)
            {
                EXPECT_LT(Words(row)[i], 0x10000u);
            }
            // Every timing row has its clock row.
            EXPECT_EQ(IpmxCommon::m_VideoClockInfo.at(type).count(standard), 1u);
        }
        if (standard1.count(type))
        {
            EXPECT_EQ(standards, (std::set<int>{1}));
        }
        else if (standard0.count(type))
        {
            EXPECT_EQ(standards, (std::set<int>{0}));
        }
        else if (fourVesa.count(type))
        {
            EXPECT_EQ(standards, (std::set<int>{2, 3, 4, 5}));
        }
        else if (threeVesa.count(type))
        {
            EXPECT_EQ(standards, (std::set<int>{2, 3, 4}));
        }
        else
        {
            // A type outside the four groups fails here, so a new display type with timing rows
            // has to join one of the sets above and be counted in the totals below.
            ADD_FAILURE() << "unexpected timing entry";
        }
    }
    // The groups hold 39, 6, 16 and 4 types, 65 together. Their rows are 39 + 6 + 16 * 4 + 4 * 3 =
    // 121.
    EXPECT_EQ(IpmxCommon::m_VideoTimingInfo.size(), 65u);
    EXPECT_EQ(timingRows, 121u);

    size_t clockRows = 0;
    for (const auto& [type, rows] : IpmxCommon::m_VideoClockInfo)
    {
        clockRows += rows.size();
        for (const auto& [standard, clock] : rows)
        {
            EXPECT_LE(clock.clockIndex, 35u);
        }
    }
    // Types 6 and 7 appear here but not in the timing table, with one row each: 65 + 2 = 67 types
    // and 121 + 2 = 123 rows.
    EXPECT_EQ(IpmxCommon::m_VideoClockInfo.size(), 67u);
    EXPECT_EQ(clockRows, 123u);
    EXPECT_EQ(IpmxCommon::m_VideoClockInfo.count(Type(1)), 0u);
    EXPECT_EQ(IpmxCommon::m_VideoTimingInfo.count(Type(6)), 0u);
}

TEST(IpmxCommonTiming, KnownRows)
{
    struct Case
    {
        int type, standard;
        std::vector<uint32_t> words;
    };
    // The words follow the order of Words(). Some relations help when a row is added: hBlankEnd is
    // hTotal - hActive (2200 - 1920 = 280 for type 42), and an active range spans one more than
    // its line count (1122 - 41 = 1081 for 1080 lines). Interlaced rows fill the field 2 words and
    // split the range by field: type 34 has 20 to 561 and 583 to 1124, 541 each. Rows with a
    // single range leave those words at 0.
    const Case cases[] = {
        {42, 1, {161, 0, 1125, 1080, 2200, 1920, 88, 132, 1, 6, 0, 0, 1, 280, 1122, 41, 0, 0}},
        {34, 0, {161, 1, 1125, 1080, 2200, 1920, 88, 132, 1, 6, 563, 568, 1, 280, 1124, 20, 561, 583}},
        {4, 0, {161, 3, 525, 480, 1716, 1440, 38, 162, 4, 7, 266, 269, 1, 276, 525, 21, 262, 284}},
        {10, 0, {161, 3, 625, 576, 1728, 1440, 24, 150, 1, 4, 313, 316, 1, 288, 624, 22, 311, 335}},
        {9, 1, {161, 3, 525, 480, 858, 720, 16, 78, 7, 13, 0, 0, 1, 138, 523, 42, 0, 0}},
        {60, 1, {161, 0, 2250, 2160, 4400, 3840, 176, 264, 1, 11, 0, 0, 1, 560, 2243, 82, 0, 0}},
        {13, 5, {161, 0, 628, 600, 1056, 800, 40, 168, 1, 5, 0, 0, 1, 256, 628, 27, 0, 0}},
        {13, 4, {161, 0, 618, 600, 880, 800, 8, 40, 1, 9, 0, 0, 1, 80, 615, 14, 0, 0}},
        {45, 2, {161, 0, 2932, 2880, 3136, 2304, 168, 416, 1, 11, 0, 0, 1, 832, 2930, 49, 0, 0}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::to_string(c.type) + "/" + std::to_string(c.standard));
        EXPECT_EQ(Words(IpmxCommon::GetVideoTimingInfo(Type(c.type), Std(c.standard))), c.words);
    }
}

TEST(IpmxCommonTiming, TwinsShareRowsAndDmtTakesSomeFormatsFromCvt)
{
    // 23.98/24, 29.97/30 and 59.94/60 twins: same timing, same base clock, divisor 1001 vs 1000.
    for (const auto& [type, rows] : IpmxCommon::m_VideoClockInfo)
    {
        const auto rate = IpmxCommon::GetTranslateVideoInfo(type).frameRate;
        // Frame rate codes 1, 4 and 7 are the ones with a ratio over 1001. The code right after
        // each is the whole rate of the pair, which is why the twin is expected at rate + 1.
        const bool fractional = rate == 1 || rate == 4 || rate == 7;
        for (const auto& [standard, clock] : rows)
        {
            EXPECT_EQ(clock.rateDivisor, fractional ? 1001u : 1000u) << type;
            if (fractional)
            {
                // Relies on the numbering of the display types: a fractional type is directly
                // followed by its whole-rate twin, as 59 is by 60. The assertion below ends the
                // test if that breaks, since the comparisons after it would then pair unrelated
                // types.
                const auto twin = static_cast<DisplayType_e>(type + 1);
                ASSERT_EQ(IpmxCommon::GetTranslateVideoInfo(twin).frameRate, rate + 1) << type;
                EXPECT_EQ(clock.baseClock, IpmxCommon::GetVideoClockInfo(twin, standard).baseClock) << type;
                EXPECT_EQ(clock.clockDivider, IpmxCommon::GetVideoClockInfo(twin, standard).clockDivider);
                // Types 6 and 7 have clock rows only. Without this check both lookups would fall
                // back to the row of type 60, and the comparison would prove nothing.
                if (IpmxCommon::m_VideoTimingInfo.count(type))
                {
                    EXPECT_EQ(IpmxCommon::GetVideoTimingInfo(type, standard),
                              IpmxCommon::GetVideoTimingInfo(twin, standard));
                }
            }
        }
    }
    // For these eight types standards 2 and 5 hold the same row. With the eight in the next loop,
    // where the two must differ, they make up the sixteen types that have standards 2 to 5.
    for (int type : {26, 27, 30, 31, 43, 44, 51, 52})
    {
        EXPECT_EQ(IpmxCommon::GetVideoTimingInfo(Type(type), Std(2)),
                  IpmxCommon::GetVideoTimingInfo(Type(type), Std(5)))
            << type;
    }
    for (int type : {12, 13, 14, 15, 24, 25, 28, 29})
    {
        EXPECT_NE(IpmxCommon::GetVideoTimingInfo(Type(type), Std(2)),
                  IpmxCommon::GetVideoTimingInfo(Type(type), Std(5)))
            << type;
    }
}

TEST(IpmxCommonTiming, LookupFallbacks)
{
    struct Case
    {
        int type, standard;        // asked for
        int rowType, rowStandard;  // row given
    };
    // Two fallbacks are covered. A known type without the wanted standard gives its
    // lowest-numbered one: 13 has 2 to 5, so 13/9 gives 13/2. A type with no timing rows gives
    // 60/1 whatever standard was asked for, and this includes numbers outside the table such as 69
    // and -7.
    const Case cases[] = {
        {42, 5, 42, 1}, {42, 0, 42, 1}, {13, 1, 13, 2}, {13, 9, 13, 2},  {13, 0, 13, 2},
        {13, 3, 13, 3}, {45, 5, 45, 2}, {1, 1, 60, 1},  {6, 0, 60, 1},   {0, 0, 60, 1},
        {69, 4, 60, 1}, {-7, 1, 60, 1}, {4, 1, 4, 0},   {32, -1, 32, 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::to_string(c.type) + "/" + std::to_string(c.standard));
        // The expected row is read straight from the table with at(), so the lookup is not checked
        // against itself, and a wrong rowType or rowStandard in a case throws instead of passing.
        EXPECT_EQ(IpmxCommon::GetVideoTimingInfo(Type(c.type), Std(c.standard)),
                  IpmxCommon::m_VideoTimingInfo.at(Type(c.rowType)).at(Std(c.rowStandard)));
    }
    // Display types 6 and 7 have a clock row of their own but take their timing from type 60.
    const Clock six = IpmxCommon::GetVideoClockInfo(Type(6), Std(0));
    EXPECT_EQ(six.baseClock, 148500000u);
    EXPECT_EQ(six.rateDivisor, 1001u);
    EXPECT_EQ(six.clockDivider, 44u);
    // Type 1 has no clock row either, so unlike type 6 it gets the clock of type 60 as well as its
    // timing.
    const Clock one = IpmxCommon::GetVideoClockInfo(Type(1), Std(0));
    EXPECT_EQ(one, IpmxCommon::m_VideoClockInfo.at(Type(60)).at(Std(1)));
    EXPECT_EQ(one.rateDivisor, 1000u);
    EXPECT_EQ(one.clockDivider, 1u);
    // A copy: changing it leaves the table alone.
    Timing copy = IpmxCommon::GetVideoTimingInfo(Type(42), Std(1));
    copy.pixelFormat = 0x82;
    EXPECT_NE(copy, IpmxCommon::GetVideoTimingInfo(Type(42), Std(1)));
    EXPECT_EQ(IpmxCommon::GetVideoTimingInfo(Type(42), Std(1)).pixelFormat, 0xA1u);
}

TEST(IpmxCommonTiming, StandardFromTotals)
{
    struct Case
    {
        int type, hTotal, vTotal, standard;
    };
    // Both totals must match a row of the type, and 0 is returned when none does. That makes 0
    // ambiguous: for 34 it is the standard of the matching row, for 42 with 2640x1125 it means no
    // match. Where two standards hold the same row the lower one is given, so 27 with 1904x934
    // yields 2 although standard 5 has those totals too. Types without timing rows are matched
    // against type 60.
    const Case cases[] = {
        {42, 2200, 1125, 1}, {42, 2640, 1125, 0},  {27, 1904, 934, 2},  {27, 2240, 1089, 0},
        {27, 1520, 926, 4},  {27, 1600, 926, 3},   {13, 1056, 628, 5},  {13, 1024, 624, 2},
        {1, 4400, 2250, 1},  {0, 4400, 2250, 1},   {34, 2200, 1125, 0}, {33, 2200, 1125, 0},
        {45, 3136, 2932, 2}, {42, -2200, 1125, 0}, {42, 2200, -1, 0},   {42, 0, 0, 0},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(IpmxCommon::GetVideoTimingStd(Type(c.type), c.hTotal, c.vTotal), c.standard)
            << c.type << " " << c.hTotal << "x" << c.vTotal;
    }
}

TEST(IpmxCommonTiming, VideoClocks)
{
    struct Case
    {
        int type, standard;
        uint32_t videoClock;
    };
    // Truncation is part of the expected values. A base clock of 148500000 with divisor 1001 and
    // divider 44 gives 148351, then 148351000, then 3371613, which is the value listed for type 4.
    const Case cases[] = {
        {60, 1, 148500000}, {59, 1, 148351000}, {41, 1, 37087750},  {42, 1, 37125000}, {13, 5, 9947000},
        {16, 1, 14835100},  {4, 0, 3371613},    {5, 0, 3375000},    {8, 1, 6743227},   {2, 1, 6293000},
        {47, 1, 49450000},  {11, 1, 6750000},   {58, 1, 148500000}, {61, 1, 74175500},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(VideoClock(IpmxCommon::GetVideoClockInfo(Type(c.type), Std(c.standard))), c.videoClock)
            << c.type << "/" << c.standard;
    }
    // Base clocks per frame: by the frame rate, by the field rate for 1080i.
    struct PerFrame
    {
        int type, standard;
        uint32_t perFrame;
    };
    // A base clock of 148500000 explains the first five: 148500000 / 60 = 2475000 for type 60, and
    // / 24 = 6187500 for type 53. Types 32 and 10 both run at 25 frames, but 32 is 1080i and is
    // divided by 50 fields (2970000), while 10 is divided by 25 (5940000). For 13/5 the count is a
    // quarter of the total raster: 1056 * 628 / 4 = 165792.
    const PerFrame perFrame[] = {{60, 1, 2475000}, {32, 0, 2970000}, {34, 0, 2475000}, {53, 1, 6187500},
                                 {10, 0, 5940000}, {13, 5, 165792},  {46, 2, 2298688}};
    for (const PerFrame& c : perFrame)
    {
        EXPECT_EQ(IpmxCommon::GetVideoClockInfo(Type(c.type), Std(c.standard)).baseClocksPerFrame, c.perFrame)
            << c.type << "/" << c.standard;
    }
}

// Guards the text gtest shows when one of the comparisons above fails. For a type it finds no
// printer for, gtest falls back to a dump of raw bytes.
TEST(FormatValueTypes, PrintReadablyInTestFailures)
{
    // Only the light level fields are set, so the expected text also pins the defaults: mastering
    // data starts invalid with zero values, and these are printed even while invalid.
    Hdr10Meta_t meta;
    meta.contentLightLevelValid = true;
    meta.maxContentLightLevel = 1000;
    // The values are samples chosen for their printed form, not table rows. The timing sample, for
    // instance, has hBlankStart 1920 and vActiveEnd 1121, where the row of type 42 has 1 and 1122.
    const struct
    {
        std::string printed;
        const char* expected;
    } cases[] = {
        {::testing::PrintToString(IpmxCommon::VideoInfo_t{1920, 1080, 6, 1}), "{1920x1080 rate 6 scan 1}"},
        {::testing::PrintToString(Clock{148500000, 1001, 44, 2475, 3}),
         "{148500000 Hz /1001 /44, 2475 per frame, index 3}"},
        {::testing::PrintToString(IpmxCommon::VideoAspectRatioInfo_t{1440, 1080, 240, 240, 0, 0}),
         "{1440x1080 bars l240 r240 t0 b0}"},
        {::testing::PrintToString(
             Timing{0xA1, 0, 1125, 1080, 2200, 1920, 88, 132, 1, 6, 0, 0, 1920, 280, 1121, 41, 0, 0}),
         "{format 0xa1 mode 0 total 2200x1125 active 1920x1080 hsync 88..132 vsync 1..6/0..0 hblank "
         "1920..280 "
         "vactive 41..1121/0..0}"},
        {::testing::PrintToString(meta),
         "{mastering invalid: primaries (0,0)(0,0)(0,0) white (0,0) luminance 0..0; light level valid: "
         "MaxCLL 1000 MaxFALL 0}"},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(c.printed, c.expected);
    }
}

}  // namespace
