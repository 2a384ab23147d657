// Common helpers: translation tables walked as tables of cases, the unit mode against the FPGA
// image link of a simulated board, and the data-model helpers against a memory-only engine.
#include <gtest/gtest.h>

#include <log4cpp/Category.hh>

#include <algorithm>
#include <filesystem>
#include <string>

#include "server/CommonInterface.h"
#include "testing/LogCapture.h"
#include "testing/TestBoardRoot.h"
#include "testing/system/ServerTestEngine.h"
#include "testing/system/SimBoardRoot.h"

namespace
{

// Takes a plain number so the tables can also ask for values no display type stands for, such as 0
// and 69.
DisplayType_e D(int type)
{
    return static_cast<DisplayType_e>(type);
}

TEST(CommonInterfaceTest, DisplayTypeNamesAndVics)
{
    // The rows sit on the edges of the named ranges: 2 and 23 have names while 1 and 24 on either
    // side give the unknown name, and 68 has one where 69 does not.
    const std::pair<int, const char*> names[] = {
        {1, "display_type_unknown"}, {2, "640x480P_5994"},         {11, "720x576P_5000"},
        {16, "1280x720P_2398"},      {23, "1280x720P_6000"},       {24, "display_type_unknown"},
        {40, "1920x1080P_5000"},     {48, "2560x1080P_6000"},      {59, "3840x2160P_5994"},
        {68, "4096x2160P_6000"},     {69, "display_type_unknown"}, {0, "display_type_unknown"},
    };
    for (const auto& [type, name] : names)
    {
        EXPECT_EQ(CommonInterface::GetDisplayTypeString(D(type)), name) << type;
    }
    // The name map and the VIC map must stay the same size: a type added to one of them and not
    // the other breaks one of these two counts, so both numbers change together.
    EXPECT_EQ(CommonInterface::m_DisplayTypeNameMap.size(), 39u);
    EXPECT_EQ(CommonInterface::m_DisplayTypeVicMap.size(), 39u);

    struct Vic
    {
        int type;
        int standard;
        int vic;
    };
    // Each row holds the type, the timing standard and the expected code. The standard decides as
    // much as the type does: 41 gives 16 under standard 1 and 0 under standard 2, and 60 gives 97
    // under 1 and 0 under 0. Type 12 has no code even under standard 1, so 0 is the answer for
    // "none".
    const Vic vics[] = {{41, 1, 16}, {41, 2, 0},   {12, 1, 0},  {2, 1, 1},
                        {60, 1, 97}, {68, 1, 102}, {40, 1, 31}, {60, 0, 0}};
    for (const Vic& v : vics)
    {
        EXPECT_EQ(CommonInterface::GetTranslateVic(D(v.type), static_cast<VideoTimingStandard_e>(v.standard)),
                  v.vic)
            << v.type << "/" << v.standard;
    }
}

TEST(CommonInterfaceTest, OutputChoicesAndReportedInputColour)
{
    // In manual mode the incoming standard 3 is replaced by 1; in automatic mode it passes through
    // unchanged.
    EXPECT_EQ(CommonInterface::GetOutputVideoTimingStd(static_cast<VideoTimingStandard_e>(3), MODE_MANUAL),
              1);
    EXPECT_EQ(CommonInterface::GetOutputVideoTimingStd(static_cast<VideoTimingStandard_e>(3), MODE_AUTO), 3);
    // Automatic mode follows the first argument, 42, and manual mode takes the configured one, 60.
    // The chroma and depth helpers below choose between their first and last arguments in the same
    // way.
    EXPECT_EQ(CommonInterface::GetOutputFormat(D(42), MODE_AUTO, D(60)), 42);
    EXPECT_EQ(CommonInterface::GetOutputFormat(D(42), MODE_MANUAL, D(60)), 60);
    EXPECT_EQ(CommonInterface::GetOutputChromaFormat(VIDEO_CHROMA_FORMAT_420, VIDEO_COLOR_MODE_AUTO,
                                                     VIDEO_CHROMA_FORMAT_444),
              VIDEO_CHROMA_FORMAT_420);
    // Colour mode 0 takes the last argument, 12 bit, where the automatic mode above kept the
    // first.
    EXPECT_EQ(CommonInterface::GetOutputColorDepth(VIDEO_COLOR_DEPTH_8, static_cast<VideoColorMode_e>(0),
                                                   VIDEO_COLOR_DEPTH_12),
              VIDEO_COLOR_DEPTH_12);

    struct Colour
    {
        int chroma, depth, outChroma, outDepth;
    };
    // The depth answer depends on the chroma as well, so the two cannot be translated apart: depth
    // 1 stays 1 with chroma 2 but becomes 3 with chroma 3. Depth 3 becomes 2 with chroma 2 and
    // with chroma 4. Chroma 2 itself is reported as 3.
    const Colour cases[] = {{2, 3, 3, 2}, {2, 1, 3, 1}, {3, 1, 3, 3},
                            {4, 3, 4, 2}, {1, 0, 1, 0}, {4, 2, 4, 2}};
    for (const Colour& c : cases)
    {
        // Both results start at NONE again for each row, so a value left from the row before
        // cannot pass for an answer.
        VideoChromaFormat_e chroma = VIDEO_CHROMA_FORMAT_NONE;
        VideoColorDepth_e depth = VIDEO_COLOR_DEPTH_NONE;
        CommonInterface::GetTranslateInputVideoChromaFormat(static_cast<VideoChromaFormat_e>(c.chroma),
                                                            static_cast<VideoColorDepth_e>(c.depth), chroma,
                                                            depth);
        EXPECT_EQ(chroma, c.outChroma) << c.chroma << "/" << c.depth;
        EXPECT_EQ(depth, c.outDepth) << c.chroma << "/" << c.depth;
    }
}

TEST(CommonInterfaceTest, AudioChannelTranslations)
{
    // code -> (channels the path is set up for, speakers of the allocation code)
    const int cases[][3] = {{0, 2, 2},  {1, 4, 3},  {3, 4, 4},  {4, 6, 3},  {11, 6, 6}, {12, 8, 5},
                            {19, 8, 8}, {20, 8, 4}, {31, 8, 8}, {32, 2, 2}, {-1, 2, 2}};
    // The two numbers differ because the path is set up for 2, 4, 6 or 8 channels, whatever the
    // speaker count: code 1 has 3 speakers and gets 4 channels, code 20 has 4 speakers and gets 8.
    // Codes just outside the table, -1 and 32, fall back to plain stereo.
    for (const auto& c : cases)
    {
        const auto code = static_cast<AudioChannelLayout_e>(c[0]);
        EXPECT_EQ(CommonInterface::GetTranslateAudioChannelNumberLayout(code), c[1]) << c[0];
        EXPECT_EQ(CommonInterface::GetTranslateAudioChannelNumber(code), c[2]) << c[0];
    }
    // The way back from a channel count to an allocation code. The codes chosen for 4, 6 and 8
    // agree with the table above: 8 gives 19, and 19 stands for 8 channels and 8 speakers. Counts
    // without a layout of their own, such as 5 and 7, give code 0, which is stereo.
    const int layouts[][2] = {{4, 3}, {6, 11}, {8, 19}, {5, 0}, {7, 0}, {2, 0}, {0, 0}};
    for (const auto& l : layouts)
    {
        EXPECT_EQ(CommonInterface::GetTranslateAudioChannelLayout(static_cast<AudioChannelNumber_e>(l[0])),
                  l[1])
            << l[0];
    }
}

TEST(CommonInterfaceTest, NetworkNames)
{
    EXPECT_EQ(CommonInterface::GetTranslateNetworkName(NETWORK_CONNECTOR_1), "eth0");
    EXPECT_EQ(CommonInterface::GetTranslateNetworkName(NETWORK_CONNECTOR_2), "eth1");
    EXPECT_EQ(CommonInterface::GetTranslateNetworkName(NETWORK_CONNECTOR_3), "eth2");
    // An invalid connector is not refused but answered with the first interface.
    EXPECT_EQ(CommonInterface::GetTranslateNetworkName(NETWORK_CONNECTOR_INVALID), "eth0");
    // The name is matched with its case: "ETH1" is unknown and falls back to connector 1 instead
    // of giving 2. A caller therefore cannot tell "eth0" from an unknown name by the answer.
    const std::pair<const char*, int> names[] = {{"eth0", 1}, {"eth1", 2}, {"eth2", 3},
                                                 {"ETH1", 1}, {"", 1},     {"wlan0", 1}};
    for (const auto& [name, connector] : names)
    {
        EXPECT_EQ(CommonInterface::GetTranslateIfaceName(name), connector) << name;
    }
}

TEST(CommonInterfaceTest, ProductAndBoardMatching)
{
    // The two names differ as text and still match, so this is not a string comparison. Letter
    // case does count, as the lower-case id at the end shows.
    EXPECT_TRUE(CommonInterface::IsProductIdMatch("QUORVALE-LITE", "QV-RLT-4"));
    EXPECT_TRUE(CommonInterface::IsProductIdMatch("QV-RLT-4E", "QV-RLT-4E"));
    EXPECT_FALSE(CommonInterface::IsProductIdMatch("QV-RLT-2", "QV-RLT-4"));
    EXPECT_FALSE(CommonInterface::IsProductIdMatch("qv-rlt-4", "QV-RLT-4"));

    struct Board
    {
        const char* board;
        const char* product;
        bool match;
    };
    // A listed board code accepts particular products, and close relatives are told apart: 3873
    // takes QV-RLT-4E and refuses QV-RLT-4, and 3851 refuses QV-RLT-2D.
    const Board boards[] = {
        {"3873", "QV-RLT-4", false},
        {"3873", "QV-RLT-4E", true},
        {"3851", "QUORVALE-LITE", true},
        {"3851", "QV-RLT-2D", false},
        {"3862", "QV-RLT-3-HDBT", true},
        // An unlisted board code matches any product, also an empty one.
        {"9999", "QV-RLT-4", true},
        {"9999", "", true},
        {"", "anything", true},
    };
    for (const Board& b : boards)
    {
        EXPECT_EQ(CommonInterface::IsHardwareBoardIdMatch(b.board, b.product), b.match)
            << b.board << " " << b.product;
    }
}

TEST(CommonInterfaceTest, ReplaceString)
{
    struct Case
    {
        const char* text;
        const char* from;
        const char* to;
        const char* result;
    };
    // The search goes on behind the text just inserted. "aaaa" with "aa" turned into "a" gives
    // "aa", one "a" for each pair; a search that started over at the insertion would shrink it
    // further to "a".
    const Case cases[] = {
        {"a:b:c", ":", "::", "a::b::c"},  // inserted text is not searched again
        {"00:11:22", ":", "-", "00-11-22"}, {"abc", "", "x", "abc"},
        {"aaaa", "aa", "a", "aa"},          {"", "a", "b", ""},
        {"xyz", "q", "r", "xyz"},           {"aaa", "a", "", ""},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(CommonInterface::ReplaceString(c.text, c.from, c.to), c.result) << c.text;
    }
}

TEST(CommonInterfaceTest, QosScriptAndDirectoryListing)
{
    SimBoardRoot board;
    EXPECT_TRUE(CommonInterface::SetQos(QOS_MODE_DECODE_2160P));
    // The line break in the searched text ends the argument, so a call with 30 would not pass for
    // the expected 3.
    EXPECT_NE(board.StubCalls().find("/etc/init.d/vcu_qos 3\n"), std::string::npos) << board.StubCalls();
    board.Write("/var/lib/qvl-sim/fail/vcu_qos", "1\n");
    EXPECT_FALSE(CommonInterface::SetQos(QOS_MODE_NORMAL));

    // The filter matches anywhere in a name, also in hidden files and directories. The listing
    // does not go down: "x" inside "sub_edid" never shows up, and without a filter there are four
    // entries, so "." and ".." are left out.
    board.Write("/tmp/list/edid_a.bin", "");
    board.Write("/tmp/list/.hidden_edid", "");
    board.Write("/tmp/list/other", "");
    board.Write("/tmp/list/sub_edid/x", "");
    auto names = CommonInterface::GetDirectoryName("/tmp/list", "edid");
    // A directory is read in no particular order, so the names are sorted before they are
    // compared.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{".hidden_edid", "edid_a.bin", "sub_edid"}));
    EXPECT_EQ(CommonInterface::GetDirectoryName("/tmp/list", "").size(), 4u);
    EXPECT_TRUE(CommonInterface::GetDirectoryName("/tmp/none", "").empty());
}

TEST(CommonInterfaceTest, MacAddressAndActiveInput)
{
    ServerTestEngine engine;
    // The adapter index counts from 0 while connectors count from 1: index 0 answers for connector
    // 1 and index 1 for connector 2. The stored colons come back as dashes, and connector 3, which
    // has no row, gets no address instead of a neighbour's.
    engine.Set("networkadapterIndex", ".1", "0");
    engine.Set("networkadapterMacAddress", ".1", "00:11:22:33:44:55");
    engine.Set("networkadapterIndex", ".2", "1");
    engine.Set("networkadapterMacAddress", ".2", "aa:bb:cc:dd:ee:ff");
    EXPECT_EQ(CommonInterface::GetMacAddress(*engine, NETWORK_CONNECTOR_1), "00-11-22-33-44-55");
    EXPECT_EQ(CommonInterface::GetMacAddress(*engine, NETWORK_CONNECTOR_2), "aa-bb-cc-dd-ee-ff");
    EXPECT_EQ(CommonInterface::GetMacAddress(*engine, NETWORK_CONNECTOR_3), "");
    // Nothing selects an input yet: none is active.
    engine.Set("inputselectionPrimary", ".0", "1");
    engine.Set("inputselectionSecondary", ".0", "3");
    EXPECT_EQ(CommonInterface::GetActiveInputType(*engine), INPUT_TYPE_NONE);
    // The active selection picks the primary or the secondary; any other value none.
    const std::pair<const char*, InputType_e> cases[] = {
        {"1", INPUT_TYPE_HDMI}, {"2", INPUT_TYPE_IP_STREAM}, {"3", INPUT_TYPE_NONE}, {"0", INPUT_TYPE_NONE}};
    // The active value picks a slot, not an input type. The primary slot holds 1, the HDMI input,
    // and the secondary holds 3, the IP stream, so active "2" gives the IP stream, and active "3"
    // gives none although 3 is a stored type.
    for (const auto& [active, type] : cases)
    {
        engine.Set("inputSelectionActive", ".0", active);
        EXPECT_EQ(CommonInterface::GetActiveInputType(*engine), type) << active;
    }
}

// --- Unit mode ---------------------------------------------------------------------------------

class UnitModeTest : public ::testing::Test
{
protected:
    // The logger and the capture use the same category name; with different names the messages
    // logged through m_Log would not be counted.
    UnitModeTest()
        : m_Log(log4cpp::Category::getInstance("qvl.test.unitmode")), m_Capture("qvl.test.unitmode")
    {
    }

    // Stores the variable first and then asks, so the answer rests on this value and on whatever
    // link the test has laid before.
    UnitMode_e Mode(const std::string& unitMode)
    {
        m_Engine.Set("unitMode", ".0", unitMode);
        return CommonInterface::GetUnitMode(*m_Engine, m_Log);
    }
    // Lays the image link anew, or leaves none when the target is empty. The old link has to go
    // first because a symlink cannot be created over an existing path; removing it does not touch
    // the file it points to.
    void Link(const std::string& target)
    {
        std::filesystem::remove(m_Board.Host(LINK));
        if (!target.empty())
        {
            // The target is stored as given and need not exist, which lets the tests use made-up
            // and overlong names.
            std::filesystem::create_symlink(target, m_Board.Host(LINK));
        }
    }

    static constexpr const char* LINK = "/rfs/active/boot/system.bit";
    // Members are built in this order and destroyed in reverse, so the simulated board is there
    // before the engine and outlasts it.
    SimBoardRoot m_Board;
    ServerTestEngine m_Engine;
    log4cpp::Category& m_Log;
    LogCapture m_Capture;
};

TEST_F(UnitModeTest, ModeNeedsTheVariableAndTheLinkToAgree)
{
    struct Case
    {
        const char* mode;
        const char* link;
        UnitMode_e result;
        const char* message;
    };
    // At 1100 bytes this is longer than the link reader takes, so the target reads as empty and
    // fits no mode. The table keeps a bare pointer to the text, so the string has to outlive it.
    static const std::string longTarget(1100, 'x');
    // Two different refusals: 0 and 3 are invalid whatever the link says, while 7 is reported as a
    // mismatch with the link. The target is compared as text, so an absolute path to the right
    // image is a mismatch too.
    const Case cases[] = {
        {"1", "lite_receive.bit", UNIT_MODE_RECEIVER, ""},
        {"1", "lite_transmit.bit", UNIT_MODE_NONE, "The unitMode is not match with system.bit"},
        {"2", "lite_transmit.bit", UNIT_MODE_TRANSMITTER, ""},
        {"2", "", UNIT_MODE_NONE, "The unitMode is not match with system.bit"},
        {"0", "lite_receive.bit", UNIT_MODE_NONE, "invalid unit mode"},
        {"3", "lite_transmit.bit", UNIT_MODE_NONE, "invalid unit mode"},
        {"7", "lite_receive.bit", UNIT_MODE_NONE, "The unitMode is not match with system.bit"},
        {"1", "/rfs/active/boot/lite_receive.bit", UNIT_MODE_NONE,
         "The unitMode is not match with system.bit"},
        {"1", longTarget.c_str(), UNIT_MODE_NONE, "The unitMode is not match with system.bit"},
    };
    for (const Case& c : cases)
    {
        Link(c.link);
        // The capture keeps lines from earlier rows, so each row is judged by what it adds:
        // nothing when mode and link agree, exactly one line when they do not.
        const size_t before = m_Capture.Lines().size();
        EXPECT_EQ(Mode(c.mode), c.result) << c.mode << " " << c.link;
        const auto lines = m_Capture.Lines();
        if (*c.message == '\0')
        {
            EXPECT_EQ(lines.size(), before) << c.mode << " " << c.link;
        }
        else
        {
            ASSERT_EQ(lines.size(), before + 1) << c.mode << " " << c.link;
            EXPECT_NE(lines.back().find(c.message), std::string::npos) << lines.back();
        }
    }
}

// The target is read into 1024 bytes: 1023 fit, 1024 read as empty.
TEST_F(UnitModeTest, LinkTargetsUpTo1023BytesAreRead)
{
    for (const size_t size : {size_t{1}, size_t{1023}, size_t{1024}, size_t{2000}})
    {
        std::string target;
        // Whole segments of 8 characters are added until the size is reached, then the surplus is
        // cut: for 1023 the loop stops at 1024 and one character goes.
        while (target.size() < size)
        {
            target += "segment/";
        }
        target.resize(size);
        Link(target);
        // A target that does not fit is dropped whole, not returned cut short, so a shortened name
        // can never be taken for a real image.
        EXPECT_EQ(CommonInterface::GetSoftLinkFileName(LINK), size < 1024 ? target : "") << size;
    }
    EXPECT_EQ(CommonInterface::GetSoftLinkFileName("/rfs/active/boot/lite_receive.bit"), "") << "not a link";
}

TEST_F(UnitModeTest, SetModeRelinksWithABareTarget)
{
    struct Case
    {
        const char* text;
        bool result;
        const char* link;  // afterwards
        bool commandRun;
    };
    // The rows build on each other, each starting from the link the row before left. A trailing
    // space is tolerated, and "TRUE" selects the receiver, but "False" does not select the
    // transmitter: it is refused like any unknown text, and a refused text leaves the link as it
    // was.
    const Case cases[] = {
        {"2 ", true, "lite_transmit.bit", true},
        {"2", true, "lite_transmit.bit", false},  // already so: nothing runs
        {"TRUE", true, "lite_receive.bit", true},
        {"False", false, "lite_receive.bit", false},
        {"abc", false, "lite_receive.bit", false},
        {"3", false, "lite_receive.bit", false},
    };
    for (const Case& c : cases)
    {
        // The record of calls grows when a command runs, so comparing its size tells whether the
        // request touched the system at all.
        const size_t board_calls_before = m_Board.StubCalls().size();
        EXPECT_EQ(CommonInterface::SetUnitMode(c.text, m_Log), c.result) << c.text;
        EXPECT_EQ(m_Board.LinkTarget(LINK), c.link) << c.text;
        EXPECT_EQ(m_Board.StubCalls().size() > board_calls_before, c.commandRun) << c.text;
    }
    // No temporary link is left behind.
    EXPECT_EQ(CommonInterface::GetDirectoryName("/rfs/active/boot", "").size(), 3u);
}

TEST_F(UnitModeTest, AbsoluteLinkIsReplacedAndAMissingImageRefused)
{
    // The link already leads to the right image, but GetUnitMode would refuse its absolute target.
    // Setting the same mode must therefore rewrite it to the bare name, after which the mode reads
    // as receiver.
    Link("/rfs/active/boot/lite_receive.bit");
    EXPECT_TRUE(CommonInterface::SetUnitMode("1", m_Log));
    EXPECT_EQ(m_Board.LinkTarget(LINK), "lite_receive.bit");
    EXPECT_EQ(Mode("1"), UNIT_MODE_RECEIVER);

    // The image is checked before the link is changed: with the transmitter image gone the request
    // fails, and the unit keeps a link that still leads to an existing file.
    std::filesystem::remove(m_Board.Host("/rfs/active/boot/lite_transmit.bit"));
    EXPECT_FALSE(CommonInterface::SetUnitMode("2", m_Log));
    EXPECT_EQ(m_Board.LinkTarget(LINK), "lite_receive.bit");
    EXPECT_EQ(m_Capture.Count("The /rfs/active/boot/lite_transmit.bit file is not exist."), 1u);
}

}  // namespace
