// Walks every row of the timing and clock tables against the published timings, as the outside
// tools print them: edid-decode for CTA-861 (VICs), DMT and CVT (all three blankings), xcvt's
// "cvt" for CVT and CVT reduced blanking. Each row is decoded back into porches and sync widths,
// so the check does not share the table's encoding.

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "formats/IpmxCommon.h"
#include "xp/CCommandRunner.h"

namespace
{

using Timing = IpmxCommon::VideoTimingInfo_t;

// Runs a program and returns its standard output; nothing when it cannot be started.
std::optional<std::string> RunTool(const std::vector<std::string>& args)
{
    XP::CCommandRunner::Options options;
    options.captureOutput = true;
    options.timeLimitMs = 60000;
    const XP::CCommandRunner::Result result = XP::CCommandRunner::Run(args, options);
    if (!result.started)
    {
        return std::nullopt;
    }
    return result.output;
}

// A published timing: active size, porches, sync, and the tool's refresh and pixel clock.
struct Published_t
{
    std::string source;
    unsigned hActive = 0, hFront = 0, hSync = 0, hBack = 0;
    unsigned vActive = 0, vFront = 0, vSync = 0, vBack = 0;  // per field for interlaced
    bool interlaced = false;
    double refreshHz = 0;
    double pixelClockHz = 0;

    unsigned HTotal() const { return hActive + hFront + hSync + hBack; }
    unsigned VTotal() const
    {
        return interlaced ? 2 * (vFront + vSync + vBack) + vActive + 1 : vActive + vFront + vSync + vBack;
    }
};

// Parses edid-decode's long form: a summary line "WxH[i]  refresh Hz ... clock MHz" followed by
// "Hfront a Hsync b Hback c ..." and "Vfront d Vsync e Vback f ..." lines.
std::optional<Published_t> ParseEdidDecode(const std::string& text, const std::string& source)
{
    static const std::regex summary(R"((\d+)x(\d+)(i?)\s+([\d.]+) Hz.*?([\d.]+) MHz)");
    static const std::regex horizontal(R"(Hfront\s+(\d+) Hsync\s+(\d+) Hback\s+(\d+))");
    static const std::regex vertical(R"(Vfront\s+(\d+) Vsync\s+(\d+) Vback\s+(\d+))");
    std::smatch m;
    Published_t p;
    p.source = source;
    if (!std::regex_search(text, m, summary))
    {
        return std::nullopt;
    }
    p.hActive = std::stoul(m[1]);
    p.vActive = std::stoul(m[2]);
    p.interlaced = m[3] == "i";
    p.refreshHz = std::stod(m[4]);
    p.pixelClockHz = std::stod(m[5]) * 1e6;
    if (!std::regex_search(text, m, horizontal))
    {
        return std::nullopt;
    }
    p.hFront = std::stoul(m[1]);
    p.hSync = std::stoul(m[2]);
    p.hBack = std::stoul(m[3]);
    if (!std::regex_search(text, m, vertical))
    {
        return std::nullopt;
    }
    p.vFront = std::stoul(m[1]);
    p.vSync = std::stoul(m[2]);
    p.vBack = std::stoul(m[3]);
    return p;
}

// xcvt's modeline: clock hdisp hsyncstart hsyncend htotal vdisp vsyncstart vsyncend vtotal.
std::optional<Published_t> ParseModeline(const std::string& text, const std::string& source)
{
    static const std::regex modeline(
        R"(Modeline\s+"[^"]*"\s+([\d.]+)\s+(\d+)\s+(\d+)\s+(\d+)\s+(\d+)\s+(\d+)\s+(\d+)\s+(\d+)\s+(\d+))");
    std::smatch m;
    if (!std::regex_search(text, m, modeline))
    {
        return std::nullopt;
    }
    std::array<unsigned, 8> v{};
    for (size_t i = 0; i < v.size(); ++i)
    {
        v[i] = std::stoul(m[i + 2]);
    }
    Published_t p;
    p.source = source;
    p.pixelClockHz = std::stod(m[1]) * 1e6;
    p.hActive = v[0];
    p.hFront = v[1] - v[0];
    p.hSync = v[2] - v[1];
    p.hBack = v[3] - v[2];
    p.vActive = v[4];
    p.vFront = v[5] - v[4];
    p.vSync = v[6] - v[5];
    p.vBack = v[7] - v[6];
    return p;
}

// A table row read back as a published timing; the row's own line numbers must agree with each
// other (the half line of the interlaced rows included).
Published_t DecodeRow(const Timing& t, bool interlaced, std::string& inconsistency)
{
    Published_t p;
    p.interlaced = interlaced;
    p.hActive = t.hActive;
    p.hFront = t.hSyncStart;
    p.hSync = t.hSyncEnd - t.hSyncStart;
    p.hBack = t.hTotal - t.hActive - t.hSyncEnd;
    p.vActive = t.vActive;
    p.vSync = t.vSyncEnd - t.vSyncStart;
    p.vBack = t.vActiveStart - t.vSyncEnd + 1;
    std::ostringstream why;
    if (t.hBlankStart != 1 || t.hBlankEnd != t.hTotal - t.hActive || t.pixelFormat != 0xA1)
    {
        why << "blanking or pixel format words; ";
    }
    if (!interlaced)
    {
        p.vFront = t.vTotal - t.vActiveEnd + 1 + (t.vSyncStart - 1);
        if (t.vActiveEnd != t.vActiveStart + t.vActive + 1 || t.vSyncStartField2 || t.vSyncEndField2 ||
            t.vActiveEndField1 || t.vActiveStartField2)
        {
            why << "progressive line numbers; ";
        }
    }
    else
    {
        const unsigned fieldLines = t.vActive / 2;
        p.vFront = t.vSyncStartField2 - t.vActiveEndField1;
        if (t.vActiveEndField1 != t.vActiveStart + fieldLines + 1 ||
            t.vSyncEndField2 - t.vSyncStartField2 != p.vSync ||
            t.vActiveStartField2 - t.vSyncEndField2 + 1 != p.vBack + 1 ||  // the half line
            t.vActiveEnd != t.vActiveStartField2 + fieldLines + 1)
        {
            why << "field line numbers; ";
        }
    }
    if (p.VTotal() != t.vTotal || p.HTotal() != t.hTotal)
    {
        why << "totals; ";
    }
    inconsistency = why.str();
    return p;
}

bool SameTiming(const Published_t& a, const Published_t& b)
{
    return a.hActive == b.hActive && a.hFront == b.hFront && a.hSync == b.hSync && a.hBack == b.hBack &&
           a.vActive == b.vActive && a.vFront == b.vFront && a.vSync == b.vSync && a.vBack == b.vBack;
}

std::string Describe(const Published_t& p)
{
    std::ostringstream s;
    s << p.source << ": " << p.hActive << " " << p.hFront << "/" << p.hSync << "/" << p.hBack << ", "
      << p.vActive << (p.interlaced ? "i " : " ") << p.vFront << "/" << p.vSync << "/" << p.vBack;
    return s.str();
}

struct ListEntry_t
{
    std::string id;
    unsigned width, height;
    bool interlaced;
    double refresh;
    bool reducedBlanking;
};

std::vector<ListEntry_t> ParseList(const std::string& text, const std::string& prefix)
{
    static const std::regex line(R"(^(VIC|DMT)\s+(\S+):\s+(\d+)x(\d+)(i?)\s+([\d.]+) Hz(.*)$)");
    std::vector<ListEntry_t> entries;
    std::istringstream in(text);
    std::string l;
    while (std::getline(in, l))
    {
        std::smatch m;
        if (std::regex_match(l, m, line) && m[1] == prefix)
        {
            std::string id = m[2];
            entries.push_back({id, static_cast<unsigned>(std::stoul(m[3])),
                               static_cast<unsigned>(std::stoul(m[4])), m[5] == "i", std::stod(m[6]),
                               m[7].str().find("RB") != std::string::npos});
        }
    }
    return entries;
}

class TimingOracle : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        s_Vics = RunTool({"edid-decode", "--list-vics"});
        s_Dmts = RunTool({"edid-decode", "--list-dmts"});
    }

    static std::optional<std::string> s_Vics;
    static std::optional<std::string> s_Dmts;
};

std::optional<std::string> TimingOracle::s_Vics;
std::optional<std::string> TimingOracle::s_Dmts;

// Rows whose clock departs from the published pixel clock on purpose (the first VIC with the
// format's size and whole-hertz rate is the reference). Four times the video clock, in Hz:
//  - 720x480i and 720x576i (types 4, 5, 10): the single-sampled 720-pixel line, 13.5 MHz, not the
//    27 MHz of the double-sampled 1440-pixel line that the timing row describes;
//  - 720x480p at 29.97/30 (types 6, 7): 13.5 MHz, no timing row and no VIC;
//  - 720x480p at 59.94/60 (types 8, 9): a flat 27 MHz, where 858 x 525 x 60 is 27.027 MHz.
const std::map<int, unsigned> kClockDepartures = {{4, 13500000}, {5, 13500000}, {6, 13500000}, {7, 13500000},
                                                  {8, 27000000}, {9, 27000000}, {10, 13500000}};

// Sizes where xcvt places the horizontal sync differently from edid-decode's CVT: xcvt's sync
// is 8 pixels narrower and starts 8 pixels later. The rows follow the VESA formula as
// edid-decode computes it, which is also what DMT publishes for 1440x900 and 2560x1600 (DMT
// takes those from CVT).
const std::set<std::pair<unsigned, unsigned>> kXcvtSyncSplit = {{1280, 1024}, {1440, 900}, {2560, 1600}};

unsigned WholeHertz(DisplayType_e type)
{
    return IpmxCommon::GetTranslateFrameRate(
        static_cast<VideoFrameRate_e>(IpmxCommon::GetTranslateVideoInfo(type).frameRate));
}

TEST_F(TimingOracle, EveryRowMatchesThePublishedTiming)
{
    ASSERT_TRUE(s_Vics && s_Dmts) << "edid-decode is missing (tools/install-deps installs it)";
    const auto vics = ParseList(*s_Vics, "VIC");
    const auto dmts = ParseList(*s_Dmts, "DMT");
    ASSERT_GT(vics.size(), 100u);
    ASSERT_GT(dmts.size(), 50u);
    std::map<std::string, Published_t> cache;
    auto fetch = [&cache](const std::vector<std::string>& args, bool modeline) -> std::optional<Published_t>
    {
        std::string key;
        for (const auto& a : args)
        {
            key += a + " ";
        }
        if (auto it = cache.find(key); it != cache.end())
        {
            return it->second;
        }
        const auto out = RunTool(args);
        if (!out)
        {
            return std::nullopt;
        }
        auto p = modeline ? ParseModeline(*out, key) : ParseEdidDecode(*out, key);
        if (p)
        {
            cache[key] = *p;
        }
        return p;
    };

    unsigned checkedRows = 0;
    for (const auto& [type, rows] : IpmxCommon::m_VideoTimingInfo)
    {
        const IpmxCommon::VideoInfo_t info = IpmxCommon::GetTranslateVideoInfo(type);
        const unsigned hertz = WholeHertz(type);
        for (const auto& [standard, row] : rows)
        {
            SCOPED_TRACE("display type " + std::to_string(type) + ", standard " + std::to_string(standard));
            const bool interlaced = standard == VIDEO_TIMING_STANDARD_CTA_INTERLACED;
            EXPECT_EQ(interlaced, info.scanType == VIDEO_SCAN_TYPE_INTERLACED);
            std::string inconsistency;
            const Published_t ours = DecodeRow(row, interlaced, inconsistency);
            EXPECT_EQ(inconsistency, "");

            std::vector<Published_t> references;
            if (standard <= VIDEO_TIMING_STANDARD_CTA861)
            {
                // The lowest VIC with the format's size and whole-hertz rate (field rate for
                // interlaced); 720-pixel interlaced formats are sent as 1440 double-sampled pixels.
                const unsigned width = interlaced && info.width == 720 ? 1440 : info.width;
                const unsigned rate = interlaced ? 2 * hertz : hertz;
                std::optional<std::string> vic;
                for (const auto& e : vics)
                {
                    if (e.width == width && e.height == info.height && e.interlaced == interlaced &&
                        std::lround(e.refresh) == rate)
                    {
                        vic = e.id;
                        break;
                    }
                }
                ASSERT_TRUE(vic) << "no VIC for this format";
                const auto p = fetch({"edid-decode", "--vic", *vic}, false);
                ASSERT_TRUE(p);
                references.push_back(*p);
            }
            else if (standard == VIDEO_TIMING_STANDARD_DMT)
            {
                std::optional<std::string> dmt;
                for (const auto& e : dmts)
                {
                    if (e.width == info.width && e.height == info.height && !e.reducedBlanking &&
                        std::lround(e.refresh) == 60)
                    {
                        dmt = e.id;
                        break;
                    }
                }
                ASSERT_TRUE(dmt) << "no DMT for this format";
                const auto p = fetch({"edid-decode", "--dmt", *dmt}, false);
                ASSERT_TRUE(p);
                references.push_back(*p);
            }
            else
            {
                const int rb = standard - VIDEO_TIMING_STANDARD_CVT;  // 0, 1 or 2
                const std::string w = std::to_string(info.width);
                const std::string h = std::to_string(info.height);
                const std::string fps = std::to_string(hertz);
                const auto p = fetch({"edid-decode", "--cvt",
                                      "w=" + w + ",h=" + h + ",fps=" + fps + ",rb=" + std::to_string(rb)},
                                     false);
                ASSERT_TRUE(p);
                references.push_back(*p);
                // xcvt knows CRT blanking at any rate and reduced blanking at multiples of 60 Hz.
                if (rb == 0 || (rb == 1 && hertz % 60 == 0))
                {
                    std::vector<std::string> args = {"cvt"};
                    if (rb == 1)
                    {
                        args.push_back("-r");
                    }
                    args.insert(args.end(), {w, h, fps});
                    const auto x = fetch(args, true);
                    ASSERT_TRUE(x) << "xcvt's cvt is missing (tools/install-deps installs it)";
                    references.push_back(*x);
                }
            }
            EXPECT_TRUE(SameTiming(ours, references.front()))
                << "row " << Describe(ours) << " vs " << Describe(references.front());
            for (size_t i = 1; i < references.size(); ++i)
            {
                const Published_t& x = references[i];
                if (kXcvtSyncSplit.count({info.width, info.height}) != 0)
                {
                    // Same blanking, back porch and vertical timing; only the split of the front
                    // porch and sync differs.
                    EXPECT_EQ(x.HTotal(), ours.HTotal());
                    EXPECT_EQ(x.hBack, ours.hBack);
                    EXPECT_EQ(x.vFront, ours.vFront);
                    EXPECT_EQ(x.vSync, ours.vSync);
                    EXPECT_EQ(x.vBack, ours.vBack);
                    continue;
                }
                EXPECT_TRUE(SameTiming(ours, x)) << "row " << Describe(ours) << " vs " << Describe(x);
            }

            // The clock row of the same type and standard.
            const IpmxCommon::VideoClockInfo_t clock = IpmxCommon::m_VideoClockInfo.at(type).at(standard);
            const double wholeHertzPixelClock = 4.0 * clock.baseClock / clock.clockDivider;
            if (standard <= VIDEO_TIMING_STANDARD_CTA861)
            {
                const Published_t& vic = references.front();
                // edid-decode lists some VICs at their 1000/1001 rate; bring them to whole hertz.
                const double published = std::abs(vic.refreshHz - std::round(vic.refreshHz)) > 0.01
                                             ? vic.pixelClockHz * 1001.0 / 1000.0
                                             : vic.pixelClockHz;
                // edid-decode prints the clock to the kHz for 1000/1001 rates (25.175 MHz).
                const double tolerance = published * 1e-5;
                if (const auto it = kClockDepartures.find(type); it != kClockDepartures.end())
                {
                    EXPECT_EQ(wholeHertzPixelClock, it->second);
                    EXPECT_GT(std::abs(published - wholeHertzPixelClock), tolerance);
                }
                else
                {
                    EXPECT_NEAR(wholeHertzPixelClock, published, tolerance);
                }
            }
            else
            {
                // VESA rows: the totals at the whole-hertz rate, not the standard's rounded clock;
                // the two stay within 1 %.
                const Published_t& p = references.front();
                EXPECT_EQ(clock.clockDivider, 1u);
                EXPECT_EQ(clock.baseClock, uint64_t{p.HTotal()} * p.VTotal() * hertz / 4);
                EXPECT_NEAR(wholeHertzPixelClock, p.pixelClockHz, p.pixelClockHz * 0.01);
            }
            ++checkedRows;
        }
    }
    EXPECT_EQ(checkedRows, 121u);
}

// The clock rows without a timing row (720x480p at 29.97 and 30) and the departures above.
TEST(TimingClockDepartures, RowsWithoutATimingRowKeepTheirOwnClock)
{
    for (const int type : {6, 7})
    {
        const auto& rows = IpmxCommon::m_VideoClockInfo.at(static_cast<DisplayType_e>(type));
        ASSERT_EQ(rows.size(), 1u);
        const auto& clock = rows.at(VIDEO_TIMING_STANDARD_CTA_INTERLACED);
        EXPECT_EQ(4.0 * clock.baseClock / clock.clockDivider, kClockDepartures.at(type));
        EXPECT_EQ(clock.rateDivisor, type == 6 ? 1001u : 1000u);
    }
}

}  // namespace
