/*
 * Holds the lookup tables that tie numeric display types to frame size, rate, scan, timing and
 * clock values, and the conversions between the program's enumerations, hardware codes and plain
 * numbers. Static initialisation expands compact parameter rows into maps: formats first, then
 * timings, then clocks, which read both earlier tables. After that the functions only read the
 * maps, and many answer an unknown code with display type 60 or another fixed default instead of
 * an error. The bit-rate functions start from the pixel rate of a display type, and the header
 * builder joins the same format data with caller values into a big-endian block.
 */
#include "formats/IpmxCommon.h"

#include <algorithm>
#include <array>
#include <limits>
#include <ostream>

// Every table of the format model is built here, during static initialisation, in the order of
// this file (the clock table reads the timing table); nothing writes to them afterwards.

namespace
{

using FmtRes = IpmxCommon::VideoFmtResolution_e;

// LookUpType reads this key with at(), which throws if it is absent, so every map passed there
// must hold it. The format, timing and clock tables do.
constexpr DisplayType_e kFallbackType = DISPLAY_TYPE_3840X2160P60;

// A measured rate belongs to the first range, in ascending code order, that holds it.
const std::map<VideoFrameRate_e, IpmxCommon::FrameRateRange_t> s_FrameRateTable = {
    {VIDEO_FRAME_RATE_23_98, {2374, 2398}}, {VIDEO_FRAME_RATE_24, {2399, 2424}},
    {VIDEO_FRAME_RATE_25, {2475, 2525}},    {VIDEO_FRAME_RATE_29_97, {2967, 2998}},
    {VIDEO_FRAME_RATE_30, {2999, 3030}},    {VIDEO_FRAME_RATE_50, {4950, 5050}},
    {VIDEO_FRAME_RATE_59_94, {5934, 5996}}, {VIDEO_FRAME_RATE_60, {5997, 6060}},
    {VIDEO_FRAME_RATE_100, {9900, 10100}},  {VIDEO_FRAME_RATE_120, {11880, 12120}},
};

// Indexed by code - 1.
constexpr std::array<unsigned, 10> kWholeHertz = {24, 24, 25, 30, 30, 50, 60, 60, 100, 120};
// Indexed by chroma code - 1. The sampling codes in ConstructCodeStreamHeaderData are a different
// numbering: 4:4:4 is 2 here and 1 there.
constexpr std::array<unsigned, 4> kFpgaChromaCode = {3, 0, 1, 2};  // RGB, 4:2:0, 4:2:2, 4:4:4
// Indexed by VideoBpp_e code - 1, so the values must stay in the order of that enumeration.
constexpr std::array<double, 16> kBitsPerPixel = {0.5, 0.8, 1.0, 1.2, 1.5, 1.7,  2.0,  2.5,
                                                  3.0, 3.5, 4.0, 6.0, 8.0, 10.0, 12.0, 16.0};

// Frame-size class of display types 1 to 68, kept apart from the display-type map.
constexpr std::array<uint8_t, 68> kFrameSizeClass = {
    0,  0,  0,  1,  1,  1,  1,  1,  1,  2,  2,  3,  3,  4,  4,  5,  5,  5,  5,  5,  5,  5,  5,
    6,  6,  7,  7,  8,  8,  9,  9,  10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 11, 11, 12, 12,
    13, 13, 14, 14, 15, 15, 16, 16, 16, 16, 16, 16, 16, 16, 17, 17, 17, 17, 17, 17, 17, 17};

// Both ends are included. The parameters are signed, so a negative enumeration code fails the test
// instead of wrapping into a large index; callers rely on this before they index an array with
// code - 1.
bool InRange(int32_t code, int32_t first, int32_t last)
{
    return code >= first && code <= last;
}

// Takes hundredths of a hertz, so 5994 is 59.94 Hz. Neighbouring ranges touch without overlapping:
// 5996 still gives 59.94 and 5997 gives 60.
VideoFrameRate_e FindFrameRate(uint64_t hundredthsHz)
{
    for (const auto& [code, range] : s_FrameRateTable)
    {
        // Compared as a 32-bit number: a huge measurement wraps rather than matching nothing.
        const auto value = static_cast<uint32_t>(hundredthsHz);
        // Both bounds belong to the range.
        if (range.minRate <= value && value <= range.maxRate)
        {
            return code;
        }
    }
    // Reached for values in the gaps between ranges, such as 2600 (26 Hz), and for 0, which
    // callers pass when a divisor is zero.
    return VIDEO_FRAME_RATE_NONE;
}

// Published timing of one format: porches and sync in pixels and lines. For interlaced formats
// the vertical values are those of one field (the half line is implied) and vActive counts both
// fields. `firstSyncLine` is the CTA-861 number of the first vertical sync line.
struct TimingParams_t
{
    // The four horizontal values add up to the line length: 1920 + 88 + 44 + 148 = 2200 for
    // kVic16.
    uint32_t hActive, hFront, hSync, hBack;
    uint32_t vActive, vFront, vSync, vBack;
    // Only shifts the line numbers that EncodeTiming derives; the totals do not depend on it.
    uint32_t firstSyncLine;
    // Selects the two-field arithmetic in EncodeTiming and the standard under which
    // BuildTimingTable files the row.
    bool interlaced;
};

// CTA-861 formats (VIC in the name).
constexpr TimingParams_t kVic1 = {640, 16, 96, 48, 480, 10, 2, 33, 1, false};
constexpr TimingParams_t kVic3 = {720, 16, 62, 60, 480, 9, 6, 30, 7, false};
constexpr TimingParams_t kVic18 = {720, 12, 64, 68, 576, 5, 5, 39, 1, false};
// Same numbers as kVic62: 1280 + 1760 + 40 + 220 = 3300 pixels by 750 lines. A row carries no
// rate, so 24 Hz and 30 Hz differ only in their clock entries.
constexpr TimingParams_t kVic60 = {1280, 1760, 40, 220, 720, 5, 5, 20, 1, false};
constexpr TimingParams_t kVic61 = {1280, 2420, 40, 220, 720, 5, 5, 20, 1, false};
constexpr TimingParams_t kVic62 = {1280, 1760, 40, 220, 720, 5, 5, 20, 1, false};
constexpr TimingParams_t kVic19 = {1280, 440, 40, 220, 720, 5, 5, 20, 1, false};
constexpr TimingParams_t kVic4 = {1280, 110, 40, 220, 720, 5, 5, 20, 1, false};
constexpr TimingParams_t kVic32 = {1920, 638, 44, 148, 1080, 4, 5, 36, 1, false};
constexpr TimingParams_t kVic33 = {1920, 528, 44, 148, 1080, 4, 5, 36, 1, false};
constexpr TimingParams_t kVic34 = {1920, 88, 44, 148, 1080, 4, 5, 36, 1, false};
constexpr TimingParams_t kVic31 = {1920, 528, 44, 148, 1080, 4, 5, 36, 1, false};
constexpr TimingParams_t kVic16 = {1920, 88, 44, 148, 1080, 4, 5, 36, 1, false};
constexpr TimingParams_t kVic90 = {2560, 248, 44, 148, 1080, 4, 5, 11, 1, false};
constexpr TimingParams_t kVic93 = {3840, 1276, 88, 296, 2160, 8, 10, 72, 1, false};
constexpr TimingParams_t kVic94 = {3840, 1056, 88, 296, 2160, 8, 10, 72, 1, false};
constexpr TimingParams_t kVic95 = {3840, 176, 88, 296, 2160, 8, 10, 72, 1, false};
constexpr TimingParams_t kVic96 = {3840, 1056, 88, 296, 2160, 8, 10, 72, 1, false};
constexpr TimingParams_t kVic97 = {3840, 176, 88, 296, 2160, 8, 10, 72, 1, false};
constexpr TimingParams_t kVic98 = {4096, 1020, 88, 296, 2160, 8, 10, 72, 1, false};
constexpr TimingParams_t kVic99 = {4096, 968, 88, 128, 2160, 8, 10, 72, 1, false};
constexpr TimingParams_t kVic100 = {4096, 88, 88, 128, 2160, 8, 10, 72, 1, false};
constexpr TimingParams_t kVic101 = {4096, 968, 88, 128, 2160, 8, 10, 72, 1, false};
constexpr TimingParams_t kVic102 = {4096, 88, 88, 128, 2160, 8, 10, 72, 1, false};
// Interlaced CTA-861 formats; the 480i and 576i lines are the double-sampled 1440-pixel ones.
constexpr TimingParams_t kVic6 = {1440, 38, 124, 114, 480, 4, 3, 15, 4, true};
// The field values expand to 2 * (2 + 3 + 19) + 576 + 1 = 625 lines in EncodeTiming.
constexpr TimingParams_t kVic21 = {1440, 24, 126, 138, 576, 2, 3, 19, 1, true};
constexpr TimingParams_t kVic20 = {1920, 528, 44, 148, 1080, 2, 5, 15, 1, true};
constexpr TimingParams_t kVic5 = {1920, 88, 44, 148, 1080, 2, 5, 15, 1, true};

// VESA formats at 60 Hz (2304x2880 at 30 Hz): DMT, CVT, CVT reduced blanking, CVT-RB v2.
struct VesaParams_t
{
    // The initialisers below follow this order. A row without DMT timing leaves dmt all zero.
    TimingParams_t dmt, cvt, cvtRb, cvtRb2;
    // BuildTimingTable tests this flag before storing dmt; without the test a zero-sized timing
    // would enter the table and could be returned by a lookup.
    bool hasDmt;
};

// The four totals are 1056x628, 1024x624, 960x618 and 880x618. Because they differ,
// GetVideoTimingStd can tell the standard of this format from measured totals.
constexpr VesaParams_t kVesa800x600 = {{800, 40, 128, 88, 600, 1, 4, 23, 1, false},
                                       {800, 32, 80, 112, 600, 3, 4, 17, 1, false},
                                       {800, 48, 32, 80, 600, 3, 4, 11, 1, false},
                                       {800, 8, 32, 40, 600, 4, 8, 6, 1, false},
                                       true};
constexpr VesaParams_t kVesa1024x768 = {{1024, 24, 136, 160, 768, 3, 6, 29, 1, false},
                                        {1024, 48, 104, 152, 768, 3, 4, 23, 1, false},
                                        {1024, 48, 32, 80, 768, 3, 4, 15, 1, false},
                                        {1024, 8, 32, 40, 768, 8, 8, 6, 1, false},
                                        true};
constexpr VesaParams_t kVesa1280x1024 = {{1280, 48, 112, 248, 1024, 1, 3, 38, 1, false},
                                         {1280, 80, 136, 216, 1024, 3, 7, 29, 1, false},
                                         {1280, 48, 32, 80, 1024, 3, 7, 20, 1, false},
                                         {1280, 8, 32, 40, 1024, 16, 8, 6, 1, false},
                                         true};
// DMT takes 1440x900, 1680x1050, 1920x1200 and 2560x1600 from CVT: identical rows.
constexpr VesaParams_t kVesa1440x900 = {{1440, 80, 152, 232, 900, 3, 6, 25, 1, false},
                                        {1440, 80, 152, 232, 900, 3, 6, 25, 1, false},
                                        {1440, 48, 32, 80, 900, 3, 6, 17, 1, false},
                                        {1440, 8, 32, 40, 900, 12, 8, 6, 1, false},
                                        true};
constexpr VesaParams_t kVesa1600x1200 = {{1600, 64, 192, 304, 1200, 1, 3, 46, 1, false},
                                         {1600, 112, 168, 280, 1200, 3, 4, 38, 1, false},
                                         {1600, 48, 32, 80, 1200, 3, 4, 28, 1, false},
                                         {1600, 8, 32, 40, 1200, 21, 8, 6, 1, false},
                                         true};
constexpr VesaParams_t kVesa1680x1050 = {{1680, 104, 176, 280, 1050, 3, 6, 30, 1, false},
                                         {1680, 104, 176, 280, 1050, 3, 6, 30, 1, false},
                                         {1680, 48, 32, 80, 1050, 3, 6, 21, 1, false},
                                         {1680, 8, 32, 40, 1050, 16, 8, 6, 1, false},
                                         true};
constexpr VesaParams_t kVesa1920x1200 = {{1920, 136, 200, 336, 1200, 3, 6, 36, 1, false},
                                         {1920, 136, 200, 336, 1200, 3, 6, 36, 1, false},
                                         {1920, 48, 32, 80, 1200, 3, 6, 26, 1, false},
                                         {1920, 8, 32, 40, 1200, 21, 8, 6, 1, false},
                                         true};
constexpr VesaParams_t kVesa2560x1600 = {{2560, 192, 280, 472, 1600, 3, 6, 49, 1, false},
                                         {2560, 192, 280, 472, 1600, 3, 6, 49, 1, false},
                                         {2560, 48, 32, 80, 1600, 3, 6, 37, 1, false},
                                         {2560, 8, 32, 40, 1600, 32, 8, 6, 1, false},
                                         true};
// No DMT for these two; 2304x2880 is computed at 30 Hz.
constexpr VesaParams_t kVesa2304x2880 = {{},
                                         {2304, 168, 248, 416, 2880, 3, 10, 39, 1, false},
                                         {2304, 48, 32, 80, 2880, 3, 10, 28, 1, false},
                                         {2304, 8, 32, 40, 2880, 27, 8, 6, 1, false},
                                         false};
constexpr VesaParams_t kVesa2560x1440 = {{},
                                         {2560, 192, 272, 464, 1440, 3, 5, 45, 1, false},
                                         {2560, 48, 32, 80, 1440, 3, 5, 33, 1, false},
                                         {2560, 8, 32, 40, 1440, 27, 8, 6, 1, false},
                                         false};

// Every row holds chroma code 1 at 10 bits; users put the current format in before writing.
constexpr uint32_t kRowPixelFormat = 0xA1;

// BuildTimingTable stores the result for the CTA rows, while MakeClock only asks whether it is 1,
// in which case it counts fields instead of frames. VESA rows do not come here for their timing
// and are stored with 0.
uint32_t TimingModeOf(DisplayType_e type)
{
    switch (static_cast<int32_t>(type))
    {
        case 4:
        case 5:
        case 8:
        case 9:
        case 10:
        case 11:
            return 3;  // the 720x480 and 720x576 formats
        case 32:
        case 33:
        case 34:
            return 1;  // 1920x1080 interlaced
        default:
            return 0;
    }
}

// Turns porch and sync widths into totals and line numbers. For kVic16, hTotal is 2200, hsync runs
// from 88 to 132, hBlankEnd is 280, vsync runs from 1 to 6, vActiveStart is 6 - 1 + 36 = 41,
// vActiveEnd is 41 + 1080 + 1 = 1122 and vTotal is 1125.
IpmxCommon::VideoTimingInfo_t EncodeTiming(const TimingParams_t& p, uint32_t timingMode)
{
    IpmxCommon::VideoTimingInfo_t t;
    t.pixelFormat = kRowPixelFormat;
    t.timingMode = timingMode;
    t.hActive = p.hActive;
    t.hTotal = p.hActive + p.hFront + p.hSync + p.hBack;
    // Horizontal sync is counted from the start of the front porch, so active pixels do not enter
    // these two values.
    t.hSyncStart = p.hFront;
    t.hSyncEnd = p.hFront + p.hSync;
    t.hBlankStart = 1;
    t.hBlankEnd = t.hTotal - t.hActive;
    t.vActive = p.vActive;
    t.vSyncStart = p.firstSyncLine;
    t.vSyncEnd = p.firstSyncLine + p.vSync;
    t.vActiveStart = t.vSyncEnd - 1 + p.vBack;
    if (!p.interlaced)
    {
        // Progressive rows return from this branch without writing any of the second-field
        // members.
        t.vTotal = p.vActive + p.vFront + p.vSync + p.vBack;
        t.vActiveEnd = t.vActiveStart + p.vActive + 1;
        return t;
    }
    // Two fields and the half line: the first field's front porch and the second field's back
    // porch are half a line longer, which the second field's line numbers carry.
    const uint32_t fieldLines = p.vActive / 2;
    // The porches and sync are per field and so count twice, while vActive already covers both
    // fields. The final 1 is the two half lines together: kVic5 gives 2 * (2 + 5 + 15) + 1080 + 1
    // = 1125.
    t.vTotal = 2 * (p.vFront + p.vSync + p.vBack) + p.vActive + 1;
    // The second field is chained onto the first, so these assignments must stay in this order.
    // For kVic5: vActiveStart 20, field 1 ends at 20 + 540 + 1 = 561, sync 2 runs from 563 to 568,
    // field 2 starts at 583 and ends at 1124.
    t.vActiveEndField1 = t.vActiveStart + fieldLines + 1;
    t.vSyncStartField2 = t.vActiveEndField1 + p.vFront;
    t.vSyncEndField2 = t.vSyncStartField2 + p.vSync;
    // The trailing 1 is the extra line of the second field's back porch; without it field 2 would
    // start one line early.
    t.vActiveStartField2 = t.vSyncEndField2 - 1 + p.vBack + 1;
    t.vActiveEnd = t.vActiveStartField2 + fieldLines + 1;
    return t;
}

// Display types, each with the published timing of its format.
struct CtaRow_t
{
    // Display type number as used in m_FormatInfo, cast to DisplayType_e when the tables are
    // built.
    int32_t type;
    // Points at one of the constants above, which several types may share.
    const TimingParams_t* params;
};

// Pairs such as 2 and 3 share a row because 59.94 Hz and 60 Hz have the same geometry; the
// 1000/1001 factor sits in the clock's rateDivisor. Types 1, 6 and 7 appear neither here nor in
// kVesaRows, so a timing lookup for them yields the row of type 60.
const std::array<CtaRow_t, 45> kCtaRows = {{
    {2, &kVic1},
    {3, &kVic1},
    {8, &kVic3},
    {9, &kVic3},
    {11, &kVic18},
    {16, &kVic60},
    {17, &kVic60},
    {18, &kVic61},
    {19, &kVic62},
    {20, &kVic62},
    {21, &kVic19},
    {22, &kVic4},
    {23, &kVic4},
    {35, &kVic32},
    {36, &kVic32},
    {37, &kVic33},
    {38, &kVic34},
    {39, &kVic34},
    {40, &kVic31},
    {41, &kVic16},
    {42, &kVic16},
    {47, &kVic90},
    {48, &kVic90},
    {53, &kVic93},
    {54, &kVic93},
    {55, &kVic94},
    {56, &kVic95},
    {57, &kVic95},
    {58, &kVic96},
    {59, &kVic97},
    {60, &kVic97},
    {61, &kVic98},
    {62, &kVic98},
    {63, &kVic99},
    {64, &kVic100},
    {65, &kVic100},
    {66, &kVic101},
    {67, &kVic102},
    {68, &kVic102},
    // Standard 0: interlaced.
    {4, &kVic6},
    {5, &kVic6},
    {10, &kVic21},
    {32, &kVic20},
    {33, &kVic5},
    {34, &kVic5},
}};

// One row yields up to four timing entries, one per standard, where a CtaRow_t yields exactly one.
struct VesaRow_t
{
    int32_t type;
    const VesaParams_t* params;
};

// BuildTimingTable and BuildClockTable both walk this list, so a type added here gets its timings
// and clocks together. A CTA type needs a row in kCtaRows and another in kCtaClocks.
const std::array<VesaRow_t, 20> kVesaRows = {{
    {12, &kVesa800x600},   {13, &kVesa800x600},   {14, &kVesa1024x768},  {15, &kVesa1024x768},
    {24, &kVesa1280x1024}, {25, &kVesa1280x1024}, {26, &kVesa1440x900},  {27, &kVesa1440x900},
    {28, &kVesa1600x1200}, {29, &kVesa1600x1200}, {30, &kVesa1680x1050}, {31, &kVesa1680x1050},
    {43, &kVesa1920x1200}, {44, &kVesa1920x1200}, {51, &kVesa2560x1600}, {52, &kVesa2560x1600},
    {45, &kVesa2304x2880}, {46, &kVesa2304x2880}, {49, &kVesa2560x1440}, {50, &kVesa2560x1440},
}};

// No type is in both lists, so an entry holds either a single CTA standard or a set of VESA ones.
// GetVideoClockInfo and GetVideoTimingInfo can therefore fall back to the entry's first standard
// without mixing the two families.
IpmxCommon::TimingTable_t BuildTimingTable()
{
    IpmxCommon::TimingTable_t table;
    for (const auto& row : kCtaRows)
    {
        const auto type = static_cast<DisplayType_e>(row.type);
        // A CTA type is stored under one standard only. BuildClockTable depends on this: it takes
        // a missing CTA861 row to mean the interlaced standard.
        const auto standard =
            row.params->interlaced ? VIDEO_TIMING_STANDARD_CTA_INTERLACED : VIDEO_TIMING_STANDARD_CTA861;
        table[type][standard] = EncodeTiming(*row.params, TimingModeOf(type));
    }
    for (const auto& row : kVesaRows)
    {
        const auto type = static_cast<DisplayType_e>(row.type);
        // A reference into the map, which creates the entry on first use; the assignments below
        // fill it in place.
        auto& entry = table[type];
        entry[VIDEO_TIMING_STANDARD_CVT] = EncodeTiming(row.params->cvt, 0);
        entry[VIDEO_TIMING_STANDARD_CVT_RB] = EncodeTiming(row.params->cvtRb, 0);
        entry[VIDEO_TIMING_STANDARD_CVT_RB2] = EncodeTiming(row.params->cvtRb2, 0);
        if (row.params->hasDmt)
        {
            entry[VIDEO_TIMING_STANDARD_DMT] = EncodeTiming(row.params->dmt, 0);
        }
    }
    return table;
}

// The CTA-861 clock rows: base clock and divider per display type. The 720-pixel formats run
// the single-sampled 13.5 MHz (interlaced, and progressive at 29.97/30) and a flat 27 MHz for
// 480p, not the 1000/1001-free 858 x 525 x 60.
struct CtaClock_t
{
    // Must match a type in m_FormatInfo, from which MakeClock takes the frame rate.
    int32_t type;
    uint32_t baseClock;
    // Four times baseClock / clockDivider is the pixel clock at the whole-hertz rate. A divider of
    // 4 gives 148500000 / 4 * 4 = 148.5 MHz for 1080p at 60 Hz, and a divider of 8 gives 74.25 MHz
    // for 720p at 60 Hz.
    uint32_t clockDivider;
};

// Holds the 45 types of kCtaRows plus 6 and 7, which have a clock but no timing row. Type 1 is in
// neither list, so its clock lookup falls back to type 60.
const std::array<CtaClock_t, 47> kCtaClocks = {{
    {4, 148500000, 44}, {5, 148500000, 44}, {6, 148500000, 44},  {7, 148500000, 44},  {10, 148500000, 44},
    {8, 148500000, 22}, {9, 148500000, 22}, {11, 148500000, 22}, {16, 148500000, 10}, {17, 148500000, 10},
    {18, 148500000, 8}, {19, 148500000, 8}, {20, 148500000, 8},  {21, 148500000, 8},  {22, 148500000, 8},
    {23, 148500000, 8}, {32, 148500000, 8}, {33, 148500000, 8},  {34, 148500000, 8},  {35, 148500000, 8},
    {36, 148500000, 8}, {37, 148500000, 8}, {38, 148500000, 8},  {39, 148500000, 8},  {40, 148500000, 4},
    {41, 148500000, 4}, {42, 148500000, 4}, {53, 148500000, 2},  {54, 148500000, 2},  {55, 148500000, 2},
    {56, 148500000, 2}, {57, 148500000, 2}, {61, 148500000, 2},  {62, 148500000, 2},  {63, 148500000, 2},
    {64, 148500000, 2}, {65, 148500000, 2}, {58, 148500000, 1},  {59, 148500000, 1},  {60, 148500000, 1},
    {66, 148500000, 1}, {67, 148500000, 1}, {68, 148500000, 1},  {2, 6300000, 1},     {3, 6300000, 1},
    {47, 49500000, 1},  {48, 49500000, 1},
}};

// Adds the rate-dependent values to a base clock and divider. For type 41 (1080p at 59.94 Hz) with
// 148500000 and 4, rateDivisor is 1001, baseClocksPerFrame is 148500000 / 60 = 2475000 and
// clockIndex is 2 * 10 + 1 = 21.
IpmxCommon::VideoClockInfo_t MakeClock(DisplayType_e type, uint32_t baseClock, uint32_t clockDivider)
{
    const IpmxCommon::VideoInfo_t info = IpmxCommon::GetTranslateVideoInfo(type);
    const auto rate = static_cast<VideoFrameRate_e>(info.frameRate);
    const bool fractional =
        rate == VIDEO_FRAME_RATE_23_98 || rate == VIDEO_FRAME_RATE_29_97 || rate == VIDEO_FRAME_RATE_59_94;
    // The nominal whole rate, so 59.94 counts as 60 here. The fraction is carried by rateDivisor
    // alone and must not be applied a second time.
    unsigned perSecond = IpmxCommon::GetTranslateFrameRate(rate);
    if (TimingModeOf(type) == 1)
    {
        // Type 32 runs 25 frames and so counts 50 here. This changes both baseClocksPerFrame and
        // the half of the index it falls into; 480i and 576i have timing mode 3 and are not
        // doubled.
        perSecond *= 2;  // 1080i counts fields
    }
    IpmxCommon::VideoClockInfo_t clock;
    clock.baseClock = baseClock;
    clock.rateDivisor = fractional ? 1001 : 1000;
    clock.clockDivider = clockDivider;
    // Whole-number division. perSecond cannot be zero, because GetTranslateFrameRate returns at
    // least 24 for any code.
    clock.baseClocksPerFrame = baseClock / perSecond;
    // Nothing reads the index; it only names the clock: two per frame-size class, the upper one
    // for rates from 50 Hz.
    clock.clockIndex = 2u * IpmxCommon::GetTranslateVideoResolution(type) + (perSecond >= 50 ? 1u : 0u);
    return clock;
}

// CTA types take their clocks from a fixed list, while VESA types have theirs computed from the
// finished timing rows. Both kinds end in MakeClock.
IpmxCommon::ClockTable_t BuildClockTable()
{
    IpmxCommon::ClockTable_t table;
    for (const auto& row : kCtaClocks)
    {
        const auto type = static_cast<DisplayType_e>(row.type);
        // Tests for the absence of a CTA861 row. Types 6 and 7 have no timing entry, so their
        // clocks are filed under the interlaced standard too; the count() test comes first because
        // at() would throw for them.
        const bool interlaced =
            IpmxCommon::m_VideoTimingInfo.count(type) == 0 ||
            IpmxCommon::m_VideoTimingInfo.at(type).count(VIDEO_TIMING_STANDARD_CTA861) == 0;
        const auto standard =
            interlaced ? VIDEO_TIMING_STANDARD_CTA_INTERLACED : VIDEO_TIMING_STANDARD_CTA861;
        table[type][standard] = MakeClock(type, row.baseClock, row.clockDivider);
    }
    // VESA rows: four times the video clock is the pixel clock of the row's totals at the whole
    // hertz rate (not the rounded clock the standard publishes), divider 1.
    for (const auto& row : kVesaRows)
    {
        const auto type = static_cast<DisplayType_e>(row.type);
        // A 59.94 Hz type and its 60 Hz twin get the same whole rate here and so the same base
        // clock; only their rateDivisor differs.
        const unsigned hertz = IpmxCommon::GetTranslateFrameRate(
            static_cast<VideoFrameRate_e>(IpmxCommon::GetTranslateVideoInfo(type).frameRate));
        // Walks the standards actually present, so every VESA timing row gets a clock under the
        // same key, and formats without DMT get no DMT clock.
        for (const auto& [standard, timing] : IpmxCommon::m_VideoTimingInfo.at(type))
        {
            // For 800x600 DMT this is 1056 * 628 * 60 = 39790080, which stores a base clock of
            // 9947520.
            const uint64_t pixelClock = uint64_t{timing.hTotal} * timing.vTotal * hertz;
            table[type][standard] = MakeClock(type, static_cast<uint32_t>(pixelClock / 4), 1);
        }
    }
    return table;
}

// Two-step display-type lookup: the type itself, else display type 60.
template <typename Map>
const typename Map::mapped_type& LookUpType(const Map& map, DisplayType_e type)
{
    // The result is a reference into the map and stays valid because the tables are not changed
    // after they are built.
    const auto it = map.find(type);
    return it != map.end() ? it->second : map.at(kFallbackType);
}

// The standard's row, else the entry's lowest standard.
template <typename Inner>
const typename Inner::mapped_type& LookUpStandard(const Inner& entry, VideoTimingStandard_e standard)
{
    // The entry must not be empty, since the fallback dereferences begin(). The build functions
    // create an entry only together with at least one standard.
    const auto it = entry.find(standard);
    return it != entry.end() ? it->second : entry.begin()->second;
}

// Counts active pixels only, without blanking, at the whole-hertz rate. The largest format,
// 4096x2160 at 60 Hz, gives 530841600, which fits 32 bits; a larger or faster format has to be
// checked against that limit.
uint32_t PixelRateOf(DisplayType_e type)
{
    const IpmxCommon::VideoInfo_t& info = LookUpType(IpmxCommon::m_FormatInfo, type);
    return info.width * info.height *
           IpmxCommon::GetTranslateFrameRate(static_cast<VideoFrameRate_e>(info.frameRate));
}

// The rate is cut to whole megabits while outBpp keeps the exact request: 124416000 pixels per
// second at 2.0 bits gives 248, not 248.8.
void SetFromBpp(double bitsPerPixel, uint32_t pixelRate, double& outBpp, unsigned& outMbps)
{
    outBpp = bitsPerPixel;
    outMbps = static_cast<unsigned>(pixelRate * bitsPerPixel / 1000000.0);
}

}  // namespace

// --- Tables ---

const std::map<DisplayType_e, IpmxCommon::VideoInfo_t> IpmxCommon::m_FormatInfo = []
{
    // width, height, VideoFrameRate_e, VideoScanType_e for display types 1 to 68.
    constexpr std::array<std::array<uint32_t, 4>, 68> rows = {{
        {640, 480, 6, 2},   {640, 480, 7, 2},   {640, 480, 8, 2},   {720, 480, 4, 1},   {720, 480, 5, 1},
        {720, 480, 4, 2},   {720, 480, 5, 2},   {720, 480, 7, 2},   {720, 480, 8, 2},   {720, 576, 3, 1},
        {720, 576, 6, 2},   {800, 600, 7, 2},   {800, 600, 8, 2},   {1024, 768, 7, 2},  {1024, 768, 8, 2},
        {1280, 720, 1, 2},  {1280, 720, 2, 2},  {1280, 720, 3, 2},  {1280, 720, 4, 2},  {1280, 720, 5, 2},
        {1280, 720, 6, 2},  {1280, 720, 7, 2},  {1280, 720, 8, 2},  {1280, 1024, 7, 2}, {1280, 1024, 8, 2},
        {1440, 900, 7, 2},  {1440, 900, 8, 2},  {1600, 1200, 7, 2}, {1600, 1200, 8, 2}, {1680, 1050, 7, 2},
        {1680, 1050, 8, 2}, {1920, 1080, 3, 1}, {1920, 1080, 4, 1}, {1920, 1080, 5, 1}, {1920, 1080, 1, 2},
        {1920, 1080, 2, 2}, {1920, 1080, 3, 2}, {1920, 1080, 4, 2}, {1920, 1080, 5, 2}, {1920, 1080, 6, 2},
        {1920, 1080, 7, 2}, {1920, 1080, 8, 2}, {1920, 1200, 7, 2}, {1920, 1200, 8, 2}, {2304, 2880, 4, 2},
        {2304, 2880, 5, 2}, {2560, 1080, 7, 2}, {2560, 1080, 8, 2}, {2560, 1440, 7, 2}, {2560, 1440, 8, 2},
        {2560, 1600, 7, 2}, {2560, 1600, 8, 2}, {3840, 2160, 1, 2}, {3840, 2160, 2, 2}, {3840, 2160, 3, 2},
        {3840, 2160, 4, 2}, {3840, 2160, 5, 2}, {3840, 2160, 6, 2}, {3840, 2160, 7, 2}, {3840, 2160, 8, 2},
        {4096, 2160, 1, 2}, {4096, 2160, 2, 2}, {4096, 2160, 3, 2}, {4096, 2160, 4, 2}, {4096, 2160, 5, 2},
        {4096, 2160, 6, 2}, {4096, 2160, 7, 2}, {4096, 2160, 8, 2},
    }};
    std::map<DisplayType_e, VideoInfo_t> table;
    for (size_t i = 0; i < rows.size(); ++i)
    {
        // The position in the list plus one is the display type. Inserting a row renumbers all
        // types after it, and kFrameSizeClass and the type numbers in the timing and clock lists
        // would have to follow.
        table[static_cast<DisplayType_e>(i + 1)] = {rows[i][0], rows[i][1], rows[i][2], rows[i][3]};
    }
    return table;
}();

const IpmxCommon::TimingTable_t IpmxCommon::m_VideoTimingInfo = BuildTimingTable();
// Also reads m_FormatInfo through MakeClock. Static members of one source file are initialised in
// the order of their definitions, so this line must stay below both other tables.
const IpmxCommon::ClockTable_t IpmxCommon::m_VideoClockInfo = BuildClockTable();

// Pixel-rate ranges whose bounds are the pixel rates of reference formats.
const std::map<VideoBitrateMode_e, std::vector<IpmxCommon::BppRange_t>> IpmxCommon::m_VideoBitrateModeTable =
    {
        {VIDEO_BITRATE_MODE_LOW,
         {{414720000, 530841600, VIDEO_BPP_0_5},
          {138240000, 265420800, VIDEO_BPP_1_0},
          {103680000, 124416000, VIDEO_BPP_2_0},
          {46080000, 78643200, VIDEO_BPP_3_0},
          {18432000, 28800000, VIDEO_BPP_6_0}}},
        {VIDEO_BITRATE_MODE_MEDIUM,
         {{414720000, 530841600, VIDEO_BPP_1_0},
          {138240000, 265420800, VIDEO_BPP_2_0},
          {103680000, 124416000, VIDEO_BPP_4_0},
          {46080000, 78643200, VIDEO_BPP_6_0},
          {18432000, 28800000, VIDEO_BPP_10_0}}},
        {VIDEO_BITRATE_MODE_HIGH,
         {{414720000, 530841600, VIDEO_BPP_1_5},
          {199065600, 265420800, VIDEO_BPP_3_0},
          {138240000, 165888000, VIDEO_BPP_4_0},
          {103680000, 124416000, VIDEO_BPP_6_0},
          {46080000, 78643200, VIDEO_BPP_8_0},
          {18432000, 28800000, VIDEO_BPP_12_0}}},
};

const std::map<IpmxCommon::VideoFmtResolution_e, double> IpmxCommon::m_VideoFormatMaxBppTable = []
{
    // Listed by frame-size class 0 to 17, the same numbers as in kFrameSizeClass.
    // GetTranslateBitrateMbps uses the value as a ceiling.
    constexpr std::array<double, 18> maxBpp = {25.6, 22.75, 22.75, 20.48, 16.0, 12.78, 12.78, 11.37, 10.24,
                                               9.75, 8.53,  8.53,  7.11,  6.4,  6.4,   6.4,   4.26,  4.0};
    std::map<VideoFmtResolution_e, double> table;
    for (size_t i = 0; i < maxBpp.size(); ++i)
    {
        table[static_cast<VideoFmtResolution_e>(i)] = maxBpp[i];
    }
    return table;
}();

// Keyed by input size, then output size. Each region is the input scaled to fit, and the region
// plus its bars fills the output: 640x480 on 1280x720 scales by 1.5 to 960x720 with 160 pixels on
// either side.
const std::map<IpmxCommon::VideoFmtResolution_e,
               std::map<IpmxCommon::VideoFmtResolution_e, IpmxCommon::VideoAspectRatioInfo_t>>
    IpmxCommon::m_VideoAspectRatioInfo = []
{
    // Regions for the outputs 1280x720, 1920x1080 and 3840x2160 of every input that is not
    // 16:9, counting every input's pixels as square.
    struct Row_t
    {
        // Frame-size class of the input, as in kFrameSizeClass.
        int32_t input;
        // Entry i belongs to outputs[i] below, so the two orders must agree.
        std::array<VideoAspectRatioInfo_t, 3> regions;
    };
    // Odd remainders are split unevenly: 4096x2160 on 1280x720 becomes 1280x675, and the 45 spare
    // lines are divided into 22 and 23. Classes 5, 10, 14 and 16 are the 16:9 sizes and have no
    // row.
    const std::array<Row_t, 14> rows = {{
        {0, {{{960, 720, 160, 160, 0, 0}, {1440, 1080, 240, 240, 0, 0}, {2880, 2160, 480, 480, 0, 0}}}},
        {1, {{{1080, 720, 100, 100, 0, 0}, {1620, 1080, 150, 150, 0, 0}, {3240, 2160, 300, 300, 0, 0}}}},
        {2, {{{900, 720, 190, 190, 0, 0}, {1350, 1080, 285, 285, 0, 0}, {2700, 2160, 570, 570, 0, 0}}}},
        {3, {{{960, 720, 160, 160, 0, 0}, {1440, 1080, 240, 240, 0, 0}, {2880, 2160, 480, 480, 0, 0}}}},
        {4, {{{960, 720, 160, 160, 0, 0}, {1440, 1080, 240, 240, 0, 0}, {2880, 2160, 480, 480, 0, 0}}}},
        {6, {{{900, 720, 190, 190, 0, 0}, {1350, 1080, 285, 285, 0, 0}, {2700, 2160, 570, 570, 0, 0}}}},
        {7, {{{1152, 720, 64, 64, 0, 0}, {1728, 1080, 96, 96, 0, 0}, {3456, 2160, 192, 192, 0, 0}}}},
        {8, {{{960, 720, 160, 160, 0, 0}, {1440, 1080, 240, 240, 0, 0}, {2880, 2160, 480, 480, 0, 0}}}},
        {9, {{{1152, 720, 64, 64, 0, 0}, {1728, 1080, 96, 96, 0, 0}, {3456, 2160, 192, 192, 0, 0}}}},
        {11, {{{1152, 720, 64, 64, 0, 0}, {1728, 1080, 96, 96, 0, 0}, {3456, 2160, 192, 192, 0, 0}}}},
        {12, {{{576, 720, 352, 352, 0, 0}, {864, 1080, 528, 528, 0, 0}, {1728, 2160, 1056, 1056, 0, 0}}}},
        {13, {{{1280, 540, 0, 0, 90, 90}, {1920, 810, 0, 0, 135, 135}, {3840, 1620, 0, 0, 270, 270}}}},
        {15, {{{1152, 720, 64, 64, 0, 0}, {1728, 1080, 96, 96, 0, 0}, {3456, 2160, 192, 192, 0, 0}}}},
        {17, {{{1280, 675, 0, 0, 22, 23}, {1920, 1012, 0, 0, 34, 34}, {3840, 2025, 0, 0, 67, 68}}}},
    }};
    constexpr std::array<VideoFmtResolution_e, 3> outputs = {
        VIDEO_FMT_RESOLUTION_1280X720, VIDEO_FMT_RESOLUTION_1920X1080, VIDEO_FMT_RESOLUTION_3840X2160};
    std::map<VideoFmtResolution_e, std::map<VideoFmtResolution_e, VideoAspectRatioInfo_t>> table;
    for (const auto& row : rows)
    {
        for (size_t i = 0; i < outputs.size(); ++i)
        {
            table[static_cast<VideoFmtResolution_e>(row.input)][outputs[i]] = row.regions[i];
        }
    }
    return table;
}();

// One enable bit per pair of channels.
const std::map<unsigned, unsigned> IpmxCommon::m_AudioChannelsEnableTable = {
    {1, 1},  {2, 1},   {3, 3},   {4, 3},   {5, 7},    {6, 7},    {7, 15},   {8, 15},
    {9, 31}, {10, 31}, {11, 63}, {12, 63}, {13, 127}, {14, 127}, {15, 255}, {16, 255},
};

// --- Display types and video enumerations ---

IpmxCommon::VideoInfo_t IpmxCommon::GetTranslateVideoInfo(DisplayType_e type)
{
    // An unknown type is not reported: it yields type 60, 3840x2160 progressive at 60 Hz. A caller
    // that must tell the difference has to check the type first.
    return LookUpType(m_FormatInfo, type);
}

// Any resolution other than the two tested below becomes 3840x2160. The scan type is always
// progressive, and the rate code is copied without a check.
IpmxCommon::VideoInfo_t IpmxCommon::GetTranslateVideoInfo(VideoResolution_e resolution, VideoFrameRate_e rate)
{
    VideoInfo_t info{3840, 2160, static_cast<uint32_t>(rate), VIDEO_SCAN_TYPE_PROGRESSIVE};
    if (resolution == VIDEO_RESOLUTION_1280X720)
    {
        info.width = 1280;
        info.height = 720;
    }
    else if (resolution == VIDEO_RESOLUTION_1920X1080)
    {
        info.width = 1920;
        info.height = 1080;
    }
    return info;
}

// Reverse search through the format table. Unlike the forward lookup it has no fallback: without
// an equal row the result is DISPLAY_TYPE_NONE. No row holds rate codes 9 or 10 (100 and 120 Hz).
DisplayType_e IpmxCommon::GetTranslateVideoFormat(const VideoInfo_t& info)
{
    for (const auto& [type, row] : m_FormatInfo)
    {
        if (row == info)
        {
            return type;
        }
    }
    return DISPLAY_TYPE_NONE;
}

// Goes through a complete VideoInfo_t, so it can find progressive display types only.
DisplayType_e IpmxCommon::GetTranslateVideoFormat(VideoResolution_e resolution, VideoFrameRate_e rate)
{
    return GetTranslateVideoFormat(GetTranslateVideoInfo(resolution, rate));
}

IpmxCommon::VideoFmtResolution_e IpmxCommon::GetTranslateVideoResolution(DisplayType_e type)
{
    // Keeps type - 1 inside kFrameSizeClass. The array has 68 entries and has to grow together
    // with DISPLAY_TYPE_LAST.
    if (!InRange(type, DISPLAY_TYPE_FIRST, DISPLAY_TYPE_LAST))
    {
        return VIDEO_FMT_RESOLUTION_3840X2160;
    }
    return static_cast<VideoFmtResolution_e>(kFrameSizeClass[type - 1]);
}

// Rounds fractional rates up to their nominal value, 23.98 to 24 and 59.94 to 60. Unknown codes
// give 60, so the result is never zero and may be used as a divisor.
unsigned IpmxCommon::GetTranslateFrameRate(VideoFrameRate_e rate)
{
    if (!InRange(rate, VIDEO_FRAME_RATE_23_98, VIDEO_FRAME_RATE_120))
    {
        return 60;
    }
    return kWholeHertz[rate - 1];
}

// The ratio is not reduced: 59.94 Hz gives 60000/1001 and 25 Hz gives 25000/1000.
void IpmxCommon::GetTranslateFrameRateRatio(VideoFrameRate_e rate, unsigned& numerator, unsigned& denominator)
{
    if (InRange(rate, VIDEO_FRAME_RATE_23_98, VIDEO_FRAME_RATE_120))
    {
        const bool fractional = rate == VIDEO_FRAME_RATE_23_98 || rate == VIDEO_FRAME_RATE_29_97 ||
                                rate == VIDEO_FRAME_RATE_59_94;
        numerator = kWholeHertz[rate - 1] * 1000;
        denominator = fractional ? 1001 : 1000;
    }
    else if (rate == 0 || rate == 11)
    {
        // Both values become zero, so a caller has to test the denominator before dividing.
        numerator = 0;
        denominator = 0;
    }
    // Negative codes and codes above 11 leave the caller's values alone.
}

VideoFrameRate_e IpmxCommon::GetTranslateFrameRate(unsigned numerator, unsigned denominator)
{
    // Works in hundredths of a hertz, truncated: 60000/1001 becomes 5994 and matches 59.94 Hz. The
    // product is 64-bit so that a large numerator does not overflow, and a zero denominator
    // becomes 0, which matches no range.
    const uint64_t value = denominator == 0 ? 0 : uint64_t{numerator} * 100 / denominator;
    return FindFrameRate(value);
}

// Unpacks a status word: interlace mode in bits 31-30, hertz in bits 29-24, divisor in bits 15-0;
// bits 23-16 are ignored. 0x3C000002 reads as progressive, 60 Hz, divisor 1001, so 6000000 / 1001
// = 5994 and the rate is 59.94 Hz.
void IpmxCommon::GetTranslateScanTypeAndFrameRate(unsigned word, VideoScanType_e& scan,
                                                  VideoFrameRate_e& rate)
{
    const unsigned interlaceMode = (word >> 30) & 0x3;
    scan = interlaceMode == 0   ? VIDEO_SCAN_TYPE_PROGRESSIVE
           : interlaceMode == 1 ? VIDEO_SCAN_TYPE_INTERLACED
                                : VIDEO_SCAN_TYPE_NONE;
    const uint64_t hertz = (word >> 24) & 0x3F;
    const unsigned divisorCode = word & 0xFFFF;
    // Codes 1 and 2 stand for 1000 and 1001; any other number is taken as the divisor itself. Zero
    // is caught on the next line and ends as VIDEO_FRAME_RATE_NONE.
    const uint64_t divisor = divisorCode == 1 ? 1000 : divisorCode == 2 ? 1001 : divisorCode;
    const uint64_t value = divisor == 0 ? 0 : hertz * 1000 * 100 / divisor;
    rate = FindFrameRate(value);
}

// Everything except 8 and 12, including VIDEO_COLOR_DEPTH_NONE, counts as 10 bits. The opposite
// conversion maps unknown bit counts to NONE, so the two are not exact inverses.
unsigned short IpmxCommon::GetTranslateColorDepth(VideoColorDepth_e depth)
{
    return depth == VIDEO_COLOR_DEPTH_8 ? 8 : depth == VIDEO_COLOR_DEPTH_12 ? 12 : 10;
}

VideoColorDepth_e IpmxCommon::GetTranslateColorDepth(unsigned short bits)
{
    switch (bits)
    {
        case 8:
            return VIDEO_COLOR_DEPTH_8;
        case 10:
            return VIDEO_COLOR_DEPTH_10;
        case 12:
            return VIDEO_COLOR_DEPTH_12;
        default:
            return VIDEO_COLOR_DEPTH_NONE;
    }
}

// Only 12 bits is lowered, to 10; other codes, VIDEO_COLOR_DEPTH_NONE among them, pass through
// unchanged.
VideoColorDepth_e IpmxCommon::GetTranslateSupportedColorDepth(VideoColorDepth_e depth)
{
    return depth == VIDEO_COLOR_DEPTH_12 ? VIDEO_COLOR_DEPTH_10 : depth;
}

unsigned IpmxCommon::GetTranslateChromaFormatValue(VideoChromaFormat_e chroma)
{
    // Guards the array index chroma - 1 below.
    if (!InRange(chroma, VIDEO_CHROMA_FORMAT_RGB, VIDEO_CHROMA_FORMAT_444))
    {
        return 1;  // the 4:2:2 code
    }
    return kFpgaChromaCode[chroma - 1];
}

double IpmxCommon::GetTranslateBitspixel(VideoBpp_e bpp)
{
    if (!InRange(bpp, VIDEO_BPP_0_5, VIDEO_BPP_16_0))
    {
        // Unknown codes count as one bit per pixel, so a rate computed from the result is not
        // zero.
        return 1.0;
    }
    return kBitsPerPixel[bpp - 1];
}

Cmf::PictureInfo_t::PixelFormat_t IpmxCommon::ConvertToPicturePixelFormat(VideoChromaFormat_e chroma,
                                                                          VideoColorDepth_e depth,
                                                                          bool packed)
{
    using Picture = Cmf::PictureInfo_t;
    // Starts as PIXEL_FORMAT_NONE, which is what RGB, 4:4:4 and 4:2:0 at depths other than 8 or 10
    // return. The packed flag is passed on even then.
    Picture::PixelFormat_t format{Picture::PIXEL_FORMAT_NONE, packed};
    if (chroma == VIDEO_CHROMA_FORMAT_420)
    {
        if (depth == VIDEO_COLOR_DEPTH_8)
        {
            format.format = Picture::PIXEL_FORMAT_NV12;
        }
        else if (depth == VIDEO_COLOR_DEPTH_10)
        {
            format.format = Picture::PIXEL_FORMAT_P010;
        }
    }
    else if (chroma == VIDEO_CHROMA_FORMAT_422)
    {
        // Only 10 bits selects P210; every other depth, 12 included, becomes NV16. The 4:2:0
        // branch is stricter and accepts just 8 and 10.
        format.format =
            depth == VIDEO_COLOR_DEPTH_10 ? Picture::PIXEL_FORMAT_P210 : Picture::PIXEL_FORMAT_NV16;
    }
    return format;
}

VideoChromaFormat_e IpmxCommon::ConvertPictureChromaToIpmxChroma(Cmf::PictureInfo_t::ChromaFormat_e chroma)
{
    switch (chroma)
    {
        case Cmf::PictureInfo_t::CHROMA_FORMAT_420:
            return VIDEO_CHROMA_FORMAT_420;
        case Cmf::PictureInfo_t::CHROMA_FORMAT_422:
            return VIDEO_CHROMA_FORMAT_422;
        case Cmf::PictureInfo_t::CHROMA_FORMAT_444:
            return VIDEO_CHROMA_FORMAT_444;
        default:
            return VIDEO_CHROMA_FORMAT_NONE;
    }
}

VideoScanType_e IpmxCommon::ConvertPictureScanTypeToIpmxScanType(Cmf::PictureInfo_t::ScanType_e scan)
{
    switch (scan)
    {
        case Cmf::PictureInfo_t::SCAN_TYPE_PROGRESSIVE:
        // Segmented frames hold one progressive picture sent as two parts, so they count as
        // progressive.
        case Cmf::PictureInfo_t::SCAN_TYPE_PROGRESSIVE_SEGMENTED:
            return VIDEO_SCAN_TYPE_PROGRESSIVE;
        case Cmf::PictureInfo_t::SCAN_TYPE_INTERLACED:
            return VIDEO_SCAN_TYPE_INTERLACED;
        default:
            return VIDEO_SCAN_TYPE_NONE;
    }
}

// --- Timing and clock tables ---

IpmxCommon::VideoTimingInfo_t IpmxCommon::GetVideoTimingInfo(DisplayType_e type,
                                                             VideoTimingStandard_e standard)
{
    // Applies two fallbacks in turn: an unknown type becomes type 60, then a standard the type
    // lacks becomes its lowest one. Asking for DMT on type 42 therefore returns its CTA861 row.
    return LookUpStandard(LookUpType(m_VideoTimingInfo, type), standard);
}

IpmxCommon::VideoClockInfo_t IpmxCommon::GetVideoClockInfo(DisplayType_e type, VideoTimingStandard_e standard)
{
    // Types 6 and 7 have their own clock but no timing, so this call answers for the type itself
    // while GetVideoTimingInfo answers with type 60.
    return LookUpStandard(LookUpType(m_VideoClockInfo, type), standard);
}

// Recognises a standard by its total size. Where two standards have equal totals, as DMT and CVT
// do for 1440x900 (1904x934), the lower code wins because the map is walked in key order.
VideoTimingStandard_e IpmxCommon::GetVideoTimingStd(DisplayType_e type, int hTotal, int vTotal)
{
    // Tested before the casts below, which would turn a negative total into a large unsigned one.
    if (hTotal < 0 || vTotal < 0)
    {
        return VIDEO_TIMING_STANDARD_CTA_INTERLACED;  // 0: no row has negative totals
    }
    for (const auto& [standard, timing] : LookUpType(m_VideoTimingInfo, type))
    {
        if (timing.hTotal == static_cast<unsigned>(hTotal) && timing.vTotal == static_cast<unsigned>(vTotal))
        {
            return standard;
        }
    }
    // The same value as a real interlaced match, so the result alone does not show that nothing
    // was found.
    return VIDEO_TIMING_STANDARD_CTA_INTERLACED;
}

// --- Bit rates, aspect regions, JPEG XS header ---

void IpmxCommon::GetOutputBppAndBitrateMbps(VideoBitrateMode_e mode, int requestedMbps, VideoBpp_e bpp,
                                            DisplayType_e type, double& outBpp, unsigned& outMbps)
{
    // Active pixels per second; each mode below derives one output from the other through this
    // number.
    const uint32_t pixelRate = PixelRateOf(type);
    if (mode == VIDEO_BITRATE_MODE_BPP)
    {
        // The rate follows from the chosen bits per pixel and is not held to the limits of
        // GetTranslateBitrateMbps.
        SetFromBpp(GetTranslateBitspixel(bpp), pixelRate, outBpp, outMbps);
        return;
    }
    if (mode == VIDEO_BITRATE_MODE_MBPS)
    {
        // The request is clamped first and the bits per pixel are then computed from the clamped
        // rate, so the two outputs agree. For 720p at 60 Hz, a request of 1000 becomes 706, about
        // 12.77 bits per pixel.
        outMbps = GetTranslateBitrateMbps(requestedMbps, type);
        outBpp = outMbps * 1000000.0 / pixelRate;
        return;
    }
    const auto modeIt = m_VideoBitrateModeTable.find(mode);
    if (modeIt == m_VideoBitrateModeTable.end())
    {
        // An unknown mode leaves both outputs as the caller set them, so they need a value before
        // the call.
        return;
    }
    for (const BppRange_t& range : modeIt->second)
    {
        // The ranges have gaps and a lower end. Type 4 has 720 * 480 * 30 = 10368000 pixels per
        // second, below the smallest minimum of 18432000, so the loop ends without touching the
        // outputs.
        if (range.minPixelRate <= pixelRate && pixelRate <= range.maxPixelRate)
        {
            SetFromBpp(GetTranslateBitspixel(static_cast<VideoBpp_e>(range.bpp)), pixelRate, outBpp, outMbps);
            return;
        }
    }
}

// Clamps a request to limits that depend on the format. For 720p at 60 Hz (55296000 pixels per
// second), the lower limit stays 200 and the upper is 55296000 * 12.78 / 1000000 = 706; for 2160p
// at 60 Hz they are 248 and 800.
unsigned IpmxCommon::GetTranslateBitrateMbps(int requestedMbps, DisplayType_e type)
{
    const uint32_t pixelRate = PixelRateOf(type);
    unsigned lower = 200;
    unsigned upper = 800;
    const auto maxIt = m_VideoFormatMaxBppTable.find(GetTranslateVideoResolution(type));
    if (maxIt != m_VideoFormatMaxBppTable.end())
    {
        // The lower limit is half a bit per pixel, but at least 200.
        lower = std::max(lower, static_cast<unsigned>(pixelRate * 0.5 / 1000000.0));
        // The table can only lower the 800 limit, never raise it.
        upper = std::min(upper, static_cast<unsigned>(pixelRate * maxIt->second / 1000000.0));
    }
    // A negative request reads as a huge unsigned one and so gets the upper bound.
    const auto request = static_cast<unsigned>(requestedMbps);
    return request < lower ? lower : std::min(request, upper);
}

unsigned IpmxCommon::GetTranslateBitrate(unsigned pixelRate, VideoColorDepth_e depth,
                                         VideoChromaFormat_e chroma)
{
    // Held in 64 bits so that every product below is computed in 64 bits. An unknown depth counts
    // as 10 bits.
    const uint64_t bits = GetTranslateColorDepth(depth);
    uint64_t rate = 0;
    switch (chroma)
    {
        case VIDEO_CHROMA_FORMAT_RGB:
        case VIDEO_CHROMA_FORMAT_444:
            // Three full samples per pixel. 4:2:0 averages one and a half and 4:2:2 averages two,
            // which the cases below express.
            rate = pixelRate * bits * 3;
            break;
        case VIDEO_CHROMA_FORMAT_420:
            // Multiplies before halving, so no precision is lost when the bit count is odd.
            rate = pixelRate * bits * 3 / 2;
            break;
        case VIDEO_CHROMA_FORMAT_422:
            rate = pixelRate * bits * 2;
            break;
        default:
            // Without a known chroma format there is no sample count; zero marks the rate as
            // unknown.
            return 0;
    }
    // Callers publish an unsigned 32-bit rate: the largest value says "at least this much"
    // where a wrapped product would report a small, wrong rate.
    return static_cast<unsigned>(std::min<uint64_t>(rate, std::numeric_limits<unsigned>::max()));
}

uint32_t IpmxCommon::GetRateFromWord(uint32_t word, uint32_t unit)
{
    // The 64-bit product of two 32-bit numbers cannot overflow, and a result that is too large is
    // held at the maximum: 5000000 * 1000 returns 4294967295.
    return static_cast<uint32_t>(
        std::min<uint64_t>(uint64_t{word} * unit, std::numeric_limits<uint32_t>::max()));
}

IpmxCommon::VideoAspectRatioInfo_t IpmxCommon::GetTranslateVideoAspectRatioInfo(VideoFmtResolution_e input,
                                                                                VideoFmtResolution_e output)
{
    const auto inputIt = m_VideoAspectRatioInfo.find(input);
    if (inputIt == m_VideoAspectRatioInfo.end())
    {
        // Inputs that are already 16:9 have no row and get an empty region, as does an output
        // other than the three in the table. Callers have to treat that as no region, not as a
        // picture of zero size.
        return {};
    }
    const auto outputIt = inputIt->second.find(output);
    return outputIt == inputIt->second.end() ? VideoAspectRatioInfo_t{} : outputIt->second;
}

// Euclid's algorithm. For 1920 and 1080 the remainders are 840, 240, 120 and 0, and the result is
// 120. Two zeros return 0, so a caller that divides by the result must rule that out.
unsigned long IpmxCommon::GetGreatestCommonDivisor(unsigned long a, unsigned long b)
{
    unsigned long r = 0;
    do
    {
        // The test is needed on the first pass, when b may be zero: r then takes a, the values
        // change places, and the second pass ends with a as the result. Later passes always have a
        // nonzero b.
        r = b == 0 ? a : a % b;
        a = b;
        b = r;
    } while (r != 0);
    return a;
}

// Builds the 60-byte JPEG XS box header from the display type and the caller's values, then
// returns it in out as 15 byte-swapped words. The return value is that of
// ConvertBigLittleByteData.
bool IpmxCommon::ConstructCodeStreamHeaderData(unsigned brat, DisplayType_e type, unsigned tcod,
                                               unsigned short ppih, unsigned short plev,
                                               VideoChromaFormat_e chroma, unsigned short bitDepth,
                                               Colorimetry_e colorimetry, XP::CSlice<unsigned>& out)
{
    constexpr size_t kWords = 15;
    // Starts as zeros, so bytes that no put() call writes, such as 51, 52 and 59, are zero.
    std::array<uint8_t, kWords * 4> header{};
    auto put = [&header](size_t offset, uint64_t value, size_t size)
    {
        for (size_t i = 0; i < size; ++i)
        {
            // Most significant byte first: put(0, 42, 4) writes 00 00 00 2A. Nothing checks the
            // end of the array, so offset plus size must stay within 60.
            header[offset + i] = static_cast<uint8_t>(value >> (8 * (size - 1 - i)));
        }
    };
    // The parameter type accepts only four-character literals, the fifth element being the
    // terminator. Any other length fails to compile.
    auto fourCc = [](const char(&text)[5])
    {
        return uint32_t{uint8_t(text[0])} << 24 | uint32_t{uint8_t(text[1])} << 16 |
               uint32_t{uint8_t(text[2])} << 8 | uint32_t{uint8_t(text[3])};
    };

    const VideoInfo_t info = GetTranslateVideoInfo(type);
    // Frame rate: divisor code in bits 29-24 (1 = 1000, 2 = 1001), whole hertz in bits 15-0.
    // This is not the layout of the decoder core's status word.
    uint32_t frat = 0;
    if (InRange(static_cast<int32_t>(info.frameRate), VIDEO_FRAME_RATE_23_98, VIDEO_FRAME_RATE_120))
    {
        const auto rate = static_cast<VideoFrameRate_e>(info.frameRate);
        const bool fractional = rate == VIDEO_FRAME_RATE_23_98 || rate == VIDEO_FRAME_RATE_29_97 ||
                                rate == VIDEO_FRAME_RATE_59_94;
        // Type 41 gives 0x0200003C, and type 34, interlaced at 30 Hz, gives 0x4100001E. Interlaced
        // rates stay in frames here, unlike in MakeClock.
        frat = (info.scanType == VIDEO_SCAN_TYPE_INTERLACED ? 1u << 30 : 0u) | (fractional ? 2u : 1u) << 24 |
               GetTranslateFrameRate(rate);
    }

    uint32_t schar = 0x8000;
    // Negative means that the chroma format has no sampling code.
    int sampling = -1;
    switch (chroma)
    {
        case VIDEO_CHROMA_FORMAT_422:
            sampling = 0;
            break;
        case VIDEO_CHROMA_FORMAT_444:
            sampling = 1;
            break;
        case VIDEO_CHROMA_FORMAT_RGB:
            sampling = 2;
            break;
        case VIDEO_CHROMA_FORMAT_420:
            sampling = 3;
            break;
        default:
            break;  // neither depth nor sampling filled in
    }
    if (sampling >= 0)
    {
        // Depth minus one goes into bits 7-4 and the sampling code into the low bits: 10-bit 4:2:2
        // gives 0x8090 and 10-bit 4:4:4 gives 0x8091. Four bits hold depths 1 to 16; others wrap.
        schar |= ((bitDepth - 1u) & 0xF) << 4 | static_cast<uint32_t>(sampling);
    }

    // ITU-T H.273 code points; BT.709 unless the input says otherwise.
    uint16_t primaries = 1;
    uint16_t transfer = 1;
    uint16_t matrix = 1;
    if (colorimetry == COLORIMETRY_SMPTE170M)
    {
        primaries = 5;
        transfer = 6;
        matrix = 5;
    }
    else if (colorimetry == COLORIMETRY_BT2020)
    {
        primaries = 9;
        transfer = 14;
        matrix = 9;
    }

    put(0, 42, 4);  // 'jpvs' box, ends where 'colr' starts
    put(4, fourCc("jpvs"), 4);
    // The sizes include the 8 bytes of size and name and must agree with the offsets: 8 + 22 + 12
    // = 42 ends the first box, and 42 + 18 = 60 fills the 15 words. Adding or widening a field
    // means changing the enclosing sizes and kWords as well.
    put(8, 22, 4);
    put(12, fourCc("jpvi"), 4);
    put(16, brat, 4);
    put(20, frat, 4);
    put(24, schar, 2);
    put(26, tcod, 4);
    put(30, 12, 4);
    put(34, fourCc("jxpl"), 4);
    put(38, ppih, 2);
    put(40, plev, 2);
    put(42, 18, 4);
    put(46, fourCc("colr"), 4);
    put(50, 5, 1);  // method: H.273 code points; precedence, approximation and full range stay 0
    put(53, primaries, 2);
    put(55, transfer, 2);
    put(57, matrix, 2);

    // Words as the processor reads them big-endian; the byte swap below lays the header bytes out
    // in memory in order, which is what the encoder core reads.
    XP::CSlice<unsigned> words(kWords);
    for (size_t i = 0; i < kWords; ++i)
    {
        // Joins four header bytes into one number, so the first word is 42, the size of the first
        // box.
        words[i] = uint32_t{header[4 * i]} << 24 | uint32_t{header[4 * i + 1]} << 16 |
                   uint32_t{header[4 * i + 2]} << 8 | uint32_t{header[4 * i + 3]};
    }
    return ConvertBigLittleByteData(words, out);
}

// Returns false only when the input has no data, and then leaves out unchanged. The result is
// built in a separate slice before out is assigned, so in and out may be the same object.
bool IpmxCommon::ConvertBigLittleByteData(const XP::CSlice<unsigned>& in, XP::CSlice<unsigned>& out)
{
    if (in.GetData() == nullptr)
    {
        return false;
    }
    XP::CSlice<unsigned> swapped(in.GetLength());
    for (size_t i = 0; i < in.GetLength(); ++i)
    {
        const uint32_t w = in[i];
        // Reverses the four bytes: 0x11223344 becomes 0x44332211.
        swapped[i] = (w >> 24) | ((w >> 8) & 0xFF00) | ((w << 8) & 0xFF0000) | (w << 24);
    }
    // Only `out` is repointed; other slices sharing its old buffer keep it.
    out = swapped;
    return true;
}

// --- Audio, stream numbering, default addresses ---

unsigned IpmxCommon::GetTranslateAudioSampleRate(const AudioSampleRate_e& rate)
{
    constexpr std::array<unsigned, 7> hertz = {32000, 44100, 48000, 88200, 96000, 176400, 192000};
    if (!InRange(rate, AUDIO_SAMPLE_RATE_32000, AUDIO_SAMPLE_RATE_192000))
    {
        // Zero marks an unknown code; the opposite conversion below never matches it, because it
        // tries valid codes only.
        return 0;
    }
    return hertz[rate - 1];
}

// Tries each code against the forward conversion, so the two cannot disagree on a rate. An
// unsupported rate such as 22050, and 0 as well, is answered with 48000.
AudioSampleRate_e IpmxCommon::GetTranslateAudioSampleRate(unsigned hz)
{
    for (int32_t code = AUDIO_SAMPLE_RATE_32000; code <= AUDIO_SAMPLE_RATE_192000; ++code)
    {
        const auto rate = static_cast<AudioSampleRate_e>(code);
        if (GetTranslateAudioSampleRate(rate) == hz)
        {
            return rate;
        }
    }
    return AUDIO_SAMPLE_RATE_48000;
}

AudioBitDepth_e IpmxCommon::GetTranslateAudioBitDepth(unsigned bits)
{
    switch (bits)
    {
        case 16:
            return AUDIO_BIT_DEPTH_16;
        case 20:
            return AUDIO_BIT_DEPTH_20;
        case 24:
            return AUDIO_BIT_DEPTH_24;
        default:
            return AUDIO_BIT_DEPTH_NONE;
    }
}

// Anything other than 16 and 20, AUDIO_BIT_DEPTH_NONE included, counts as 24 bits, so an unknown
// depth does not survive a conversion in both directions.
unsigned IpmxCommon::GetTranslateAudioBitDepth(AudioBitDepth_e depth)
{
    return depth == AUDIO_BIT_DEPTH_16 ? 16 : depth == AUDIO_BIT_DEPTH_20 ? 20 : 24;
}

// The time is in microseconds. Only exactly 1000 selects the 1 ms interval; every other value, 0
// included, means 125 us.
AudioPacketInterval_e IpmxCommon::GetTranslateAudioPacketTime(unsigned time)
{
    return time == 1000 ? AUDIO_PACKET_INTERVAL_1MS : AUDIO_PACKET_INTERVAL_125US;
}

unsigned IpmxCommon::GetTranslateAudioPacketTime(AudioPacketInterval_e interval)
{
    return interval == AUDIO_PACKET_INTERVAL_1MS ? 1000 : 125;
}

AudioPacketInterval_e IpmxCommon::GetAudioPacketInterval(AudioSampleRate_e rate)
{
    return rate == AUDIO_SAMPLE_RATE_32000 ? AUDIO_PACKET_INTERVAL_1MS : AUDIO_PACKET_INTERVAL_125US;
}

unsigned IpmxCommon::GetTranslateAudioChannels(const AudioChannelNumber_e& channels)
{
    // The enumeration's value is the channel count itself. Counts outside 1 to 8 become stereo.
    return InRange(channels, 1, 8) ? static_cast<unsigned>(channels) : 2;
}

unsigned IpmxCommon::GetTranslateAudioEnableChannel(const unsigned& channels)
{
    const auto it = m_AudioChannelsEnableTable.find(channels);
    // Five channels need three pairs and so three bits, 7. Zero and counts above 16 have no entry
    // and get the stereo mask, 1.
    return it != m_AudioChannelsEnableTable.end() ? it->second : m_AudioChannelsEnableTable.at(2);
}

AudioChannelLayout_e IpmxCommon::GetTranslateAudioChannelLayout(unsigned char code)
{
    // The code is not checked, so a value without an enumerator passes through;
    // GetTranslateAudioChannelNumberLayout copes with it by returning stereo.
    return static_cast<AudioChannelLayout_e>(code);
}

AudioChannelNumber_e IpmxCommon::GetTranslateAudioChannelNumberLayout(AudioChannelLayout_e code)
{
    // The default for code 0 and for codes above 31.
    int channels = 2;
    if (code >= 1 && code <= 3)
    {
        channels = 4;
    }
    else if (code >= 4 && code <= 11)
    {
        channels = 6;
    }
    else if (code >= 12 && code <= 31)
    {
        channels = 8;
    }
    return static_cast<AudioChannelNumber_e>(channels);
}

unsigned IpmxCommon::GetTranslateAudioSourceValue(InputAudioSource_e source, AudioCodecType_e codec)
{
    switch (source)
    {
        case INPUT_AUDIO_SOURCE_DANTE:
            return 2;
        case INPUT_AUDIO_SOURCE_ANALOG:
            return 3;
        case INPUT_AUDIO_SOURCE_IP_STREAM:
            // The only source whose value depends on the codec; the others ignore it.
            return codec == AUDIO_CODEC_TYPE_COMPRESSED ? 5 : 1;
        case INPUT_AUDIO_SOURCE_TEST_TONE:
            return 6;
        default:
            return 0;  // HDMI input, and anything unknown
    }
}

// Packs type and path into one number that the next two functions take apart: type 1, path 2 gives
// 5, and 5 / 3 = 1, 5 % 3 = 2. This only works for paths 0 to 2; a larger path would read back as
// another type.
unsigned IpmxCommon::GetChannelId(unsigned char type, unsigned char path)
{
    return type * 3u + path;
}

IpmxCommon::IpmxType_e IpmxCommon::GetIpmxTypeByChannelId(unsigned id)
{
    // The quotient is cast without a check, so the id should come from GetChannelId.
    return static_cast<IpmxType_e>(id / 3);
}

IpmxCommon::PathChannel_e IpmxCommon::GetPathChnByChannelId(unsigned id)
{
    return static_cast<PathChannel_e>(id % 3);
}

// Group 0 uses the base numbers and any other group adds 3, so groups 1 and 2 share their
// channels. An unlisted type gets 0, the number that video has in group 0.
unsigned IpmxCommon::GetFpgaRtpChannel(unsigned char groupIndex, IpmxType_e type)
{
    switch (type)
    {
        case IPMX_TYPE_VIDEO:
        case IPMX_TYPE_AUDIO:
        case IPMX_TYPE_DATA:
            return (type - IPMX_TYPE_VIDEO) + (groupIndex == 0 ? 0u : 3u);
        case IPMX_TYPE_UNKNOWN:
            return 6;
        default:
            return 0;
    }
}

unsigned IpmxCommon::GetFpgaRtcpChannel(unsigned char groupIndex, IpmxType_e type)
{
    // RTCP uses the same numbering as RTP, so a change there applies to both.
    return GetFpgaRtpChannel(groupIndex, type);
}

// Derives distinct defaults by adding to three octets of one base address: the type to octet 3,
// the path to octet 2 and the group to octet 1. Group 5, type 2, path 2 adds 5, 1 and 1.
XP::CIpAddress IpmxCommon::GetDefaultIpAddress(unsigned char groupIndex, IpmxType_e type, PathChannel_e path)
{
    XP::CIpAddress address(std::string("239.192.1.1"));
    // Each addition stays inside its octet: 8-bit arithmetic, wrapping modulo 256.
    auto add = [&address](unsigned index, uint32_t amount)
    { address.SetOctet(index, static_cast<uint8_t>(address.GetOctet(index) + amount)); };
    // Type counts from 1, so 0 and 1 give the same address. Without the test, 0 - 1 would wrap and
    // step the octet back by one; the path below is handled likewise.
    add(3, type == 0 ? 0u : static_cast<uint32_t>(type) - 1u);
    add(2, path == 0 ? 0u : static_cast<uint32_t>(path) - 1u);
    add(1, groupIndex);
    return address;
}

// A value without an enumerator gives an empty string, which differs from the label for
// PATH_CHANNEL_UNKNOWN.
std::string IpmxCommon::GetPathChannelLabel(PathChannel_e path)
{
    switch (path)
    {
        case PATH_CHANNEL_1:
            return "Path1";
        case PATH_CHANNEL_2:
            return "Path2";
        case PATH_CHANNEL_UNKNOWN:
            return "Unknown";
        default:
            return "";
    }
}

std::string IpmxCommon::GetIpmxTypeLabel(IpmxType_e type)
{
    switch (type)
    {
        case IPMX_TYPE_VIDEO:
            return "Video";
        case IPMX_TYPE_AUDIO:
            return "Audio";
        case IPMX_TYPE_DATA:
            return "Data";
        case IPMX_TYPE_UNKNOWN:
            return "Unknown";
        default:
            // Same rule as for the path labels: empty for values that have no enumerator.
            return "";
    }
}

// --- Test output ---------------------------------------------------------------------------------

void PrintTo(const IpmxCommon::VideoInfo_t& info, std::ostream* os)
{
    *os << "{" << info.width << "x" << info.height << " rate " << info.frameRate << " scan " << info.scanType
        << "}";
}

// GoogleTest finds these overloads by argument type and prints the values when a comparison fails.
// Hexadecimal mode stays set on a stream, so it is switched back right after the pixel format. A
// slash separates first-field from second-field values, which are not computed for progressive
// rows.
void PrintTo(const IpmxCommon::VideoTimingInfo_t& t, std::ostream* os)
{
    *os << "{format 0x" << std::hex << t.pixelFormat << std::dec << " mode " << t.timingMode << " total "
        << t.hTotal << "x" << t.vTotal << " active " << t.hActive << "x" << t.vActive << " hsync "
        << t.hSyncStart << ".." << t.hSyncEnd << " vsync " << t.vSyncStart << ".." << t.vSyncEnd << "/"
        << t.vSyncStartField2 << ".." << t.vSyncEndField2 << " hblank " << t.hBlankStart << ".."
        << t.hBlankEnd << " vactive " << t.vActiveStart << ".." << t.vActiveEnd << "/" << t.vActiveEndField1
        << ".." << t.vActiveStartField2 << "}";
}

// The two numbers after the slashes are rateDivisor and clockDivider, in that order.
void PrintTo(const IpmxCommon::VideoClockInfo_t& clock, std::ostream* os)
{
    *os << "{" << clock.baseClock << " Hz /" << clock.rateDivisor << " /" << clock.clockDivider << ", "
        << clock.baseClocksPerFrame << " per frame, index " << clock.clockIndex << "}";
}

void PrintTo(const IpmxCommon::VideoAspectRatioInfo_t& region, std::ostream* os)
{
    *os << "{" << region.width << "x" << region.height << " bars l" << region.left << " r" << region.right
        << " t" << region.top << " b" << region.bottom << "}";
}
