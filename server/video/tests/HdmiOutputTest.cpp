// The HDMI output: its format rules (colour space, the pair really sent, the AVI InfoFrame, the
// transmitter's timing against edid-decode), and the output in process on the simulated board
// under the manual clock: the commit per unit mode, CEC, hot plug, status, switching, economy
// mode and the MIPI watchdog.
#include "video/HdmiOutput.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdio>
#include <memory>
#include <numeric>
#include <regex>
#include <string>
#include <vector>

#include "csf/CServerDataEngine.h"
#include "drivers/GpioController.h"
#include "server/CommonInterface.h"
#include "sim/SimBoard.h"
#include "sim/SimRegisterSpace.h"
#include "sim/models/SimLt86121ex.h"
#include "sim/models/SimLt9611uxc.h"
#include "sim/models/SimMipiBridge.h"
#include "sim/models/SimOutputHotPlug.h"
#include "testing/ChildProcess.h"
#include "testing/LogCapture.h"
#include "testing/system/BenchDrivers.h"
#include "testing/system/ControllerTestBench.h"
#include "video/tests/HdmiOutputTestPeer.h"

namespace
{

constexpr unsigned REG_MIPI_PACKING = 0x901BC;
constexpr uint32_t PACKING_BIT = 1U << 24;
constexpr uint8_t COMMAND_AVI = 52;
constexpr uint8_t COMMAND_COLOR = 59;
const std::string OUTPUT_INSTANCE = ".1";

// --- Format rules -------------------------------------------------------------------------------

struct ColorCase_t
{
    VideoChromaFormat_e chroma;
    VideoColorDepth_e depth;
    HdmiOutput::ColorSpace_e space;
    VideoChromaFormat_e sentChroma;
    VideoColorDepth_e sentDepth;
    uint8_t code;
    uint8_t pb1;
};

TEST(HdmiOutputFormatTest, ColourSpaceAndThePairReallySent)
{
    const ColorCase_t cases[] = {
        {VIDEO_CHROMA_FORMAT_422, VIDEO_COLOR_DEPTH_8, HdmiOutput::ColorSpace_e(5), VIDEO_CHROMA_FORMAT_422,
         VIDEO_COLOR_DEPTH_12, 0, 0x20},
        {VIDEO_CHROMA_FORMAT_444, VIDEO_COLOR_DEPTH_10, HdmiOutput::ColorSpace_e(6), VIDEO_CHROMA_FORMAT_444,
         VIDEO_COLOR_DEPTH_8, 1, 0x40},
        {VIDEO_CHROMA_FORMAT_RGB, VIDEO_COLOR_DEPTH_12, HdmiOutput::ColorSpace_e(9), VIDEO_CHROMA_FORMAT_RGB,
         VIDEO_COLOR_DEPTH_8, 0, 0x00},
        {VIDEO_CHROMA_FORMAT_420, VIDEO_COLOR_DEPTH_8, HdmiOutput::ColorSpace_e(0), VIDEO_CHROMA_FORMAT_420,
         VIDEO_COLOR_DEPTH_8, 2, 0x60},
        {VIDEO_CHROMA_FORMAT_420, VIDEO_COLOR_DEPTH_10, HdmiOutput::ColorSpace_e(1), VIDEO_CHROMA_FORMAT_420,
         VIDEO_COLOR_DEPTH_10, 3, 0x60},
        {VIDEO_CHROMA_FORMAT_420, VIDEO_COLOR_DEPTH_12, HdmiOutput::ColorSpace_e(1), VIDEO_CHROMA_FORMAT_420,
         VIDEO_COLOR_DEPTH_10, 3, 0x60},
        // Outside the table: colour space 0.
        {VideoChromaFormat_e(5), VIDEO_COLOR_DEPTH_8, HdmiOutput::ColorSpace_e(0), VIDEO_CHROMA_FORMAT_420,
         VIDEO_COLOR_DEPTH_8, 2, 0x60},
        {VIDEO_CHROMA_FORMAT_444, VideoColorDepth_e(4), HdmiOutput::ColorSpace_e(0), VIDEO_CHROMA_FORMAT_420,
         VIDEO_COLOR_DEPTH_8, 2, 0x60},
    };
    for (const ColorCase_t& c : cases)
    {
        SCOPED_TRACE("chroma " + std::to_string(c.chroma) + " depth " + std::to_string(c.depth));
        const HdmiOutput::ColorSpace_e space = HdmiOutput::GetTranslateColorSpaceOutput(c.chroma, c.depth);
        EXPECT_EQ(space, c.space);
        const HdmiOutput::ProperColorFormat_t sent =
            HdmiOutput::GetProperColorFormat(space, c.chroma, c.depth);
        EXPECT_EQ(sent.chroma, c.sentChroma);
        EXPECT_EQ(sent.depth, c.sentDepth);
        EXPECT_EQ(sent.code, c.code);
        HdmiOutput::AviPayLoad_t payload;
        payload.chromaFormat = sent.chroma;
        EXPECT_EQ(HdmiOutput::BuildAviPacket(payload).at(4), c.pb1);
    }
    // Above 11 the pair stays.
    const HdmiOutput::ProperColorFormat_t kept = HdmiOutput::GetProperColorFormat(
        HdmiOutput::ColorSpace_e(12), VIDEO_CHROMA_FORMAT_444, VIDEO_COLOR_DEPTH_12);
    EXPECT_EQ(kept.chroma, VIDEO_CHROMA_FORMAT_444);
    EXPECT_EQ(kept.depth, VIDEO_COLOR_DEPTH_12);
    EXPECT_EQ(kept.code, 0);
}

// Every colorimetry code and VICs on both sides of 128: the version, the length, the fields and
// a checksum that makes the 18 bytes sum to 0.
TEST(HdmiOutputFormatTest, AviPacketVersionFieldsAndChecksum)
{
    // C, EC, ACE of codes 0-15 (15: outside the table).
    const uint8_t expected[16][3] = {{2, 0, 0}, {0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {3, 0, 0}, {3, 1, 0},
                                     {3, 2, 0}, {3, 3, 0}, {3, 4, 0}, {3, 5, 0}, {3, 6, 0}, {3, 7, 0},
                                     {3, 7, 1}, {3, 7, 2}, {2, 0, 0}, {0, 0, 0}};
    for (int code = 0; code < 16; ++code)
    {
        for (uint8_t vic : {uint8_t(16), uint8_t(127), uint8_t(128), uint8_t(199)})
        {
            SCOPED_TRACE("colorimetry " + std::to_string(code) + " VIC " + std::to_string(vic));
            HdmiOutput::AviPayLoad_t payload;
            payload.chromaFormat = VIDEO_CHROMA_FORMAT_422;
            payload.colorimetry = static_cast<Colorimetry_e>(code);
            payload.activeFormatAspect = 8;
            payload.vic = vic;
            payload.rightBarStart = 0x1234;
            const std::vector<unsigned char> p = HdmiOutput::BuildAviPacket(payload);
            ASSERT_EQ(p.size(), 18u);
            EXPECT_EQ(std::accumulate(p.begin(), p.end(), 0U) % 256, 0u);
            const bool version4 = expected[code][0] == 3 && expected[code][1] == 7;
            EXPECT_EQ(p[0], 0x82);
            EXPECT_EQ(p[1], version4 ? 4 : (vic >= 128 ? 3 : 2));
            EXPECT_EQ(p[2], version4 ? 14 : 13);
            EXPECT_EQ(p[5], expected[code][0] << 6 | 8);
            EXPECT_EQ(p[6], expected[code][1] << 4);
            EXPECT_EQ(p[7], vic);
            EXPECT_EQ(p[15], 0x34);
            EXPECT_EQ(p[16], 0x12);
            EXPECT_EQ(p[17], version4 ? expected[code][2] << 4 : 0);
        }
    }
    // The issue's two worked cases.
    HdmiOutput::AviPayLoad_t bt2020;
    bt2020.colorimetry = static_cast<Colorimetry_e>(12);
    bt2020.activeFormatAspect = 8;
    bt2020.vic = 16;
    const std::vector<unsigned char> p = HdmiOutput::BuildAviPacket(bt2020);
    EXPECT_EQ(p[1], 4);
    EXPECT_EQ(p[5], 0xC8);
    EXPECT_EQ(p[6], 0x70);
    EXPECT_EQ(p[17], 0x10);
    EXPECT_EQ(HdmiOutput::CalculateCheckSum({}), 0);
}

// The transmitter's record for each progressive CTA-861 display type: totals, porches and syncs
// as edid-decode prints them for its VIC.
TEST(HdmiOutputFormatTest, TransmitterTimingMatchesEdidDecode)
{
    const std::regex header(R"(VIC\s+\d+:\s+(\d+)x(\d+)(i?)\s)");
    const std::regex horizontal(R"(Hfront\s+(\d+)\s+Hsync\s+(\d+)\s+Hback\s+(\d+))");
    const std::regex vertical(R"(Vfront\s+(\d+)\s+Vsync\s+(\d+)\s+Vback\s+(\d+))");
    unsigned checked = 0;
    for (int type = DISPLAY_TYPE_FIRST; type <= DISPLAY_TYPE_LAST; ++type)
    {
        const auto format = static_cast<DisplayType_e>(type);
        const uint8_t vic = CommonInterface::GetTranslateVic(format, VIDEO_TIMING_STANDARD_CTA861);
        if (vic == 0)
        {
            continue;
        }
        // The host's edid-decode, not the unit's runner: under the simulated board's policy,
        // which other tests of this program install, that runner reaches the board's stubs.
        std::string out;
        ASSERT_TRUE(ChildProcess::RunTool({"edid-decode", "--vic", std::to_string(vic)}, &out))
            << "edid-decode is missing (tools/install-deps installs it)";
        std::smatch h, hp, vp;
        ASSERT_TRUE(std::regex_search(out, h, header)) << out;
        if (h[3] == "i")
        {
            continue;
        }
        ASSERT_TRUE(std::regex_search(out, hp, horizontal) && std::regex_search(out, vp, vertical)) << out;
        SCOPED_TRACE("display type " + std::to_string(type) + " VIC " + std::to_string(vic));
        auto n = [](const std::ssub_match& m) { return static_cast<unsigned>(std::stoul(m.str())); };
        const Lt9611uxcControlHal::VideoTiming_t t =
            HdmiOutput::GetVideoTiming(format, VIDEO_TIMING_STANDARD_CTA861);
        EXPECT_EQ(t.hact, n(h[1]));
        EXPECT_EQ(t.hfp, n(hp[1]));
        EXPECT_EQ(t.hs, n(hp[2]));
        EXPECT_EQ(t.htotal, n(h[1]) + n(hp[1]) + n(hp[2]) + n(hp[3]));
        EXPECT_EQ(t.vact, n(h[2]));
        EXPECT_EQ(t.vfp, n(vp[1]));
        EXPECT_EQ(t.vs, n(vp[2]));
        EXPECT_EQ(t.vtotal, n(h[2]) + n(vp[1]) + n(vp[2]) + n(vp[3]));
        ++checked;
    }
    EXPECT_GT(checked, 20u);
    // 1080p60 by hand, the example of the record's order.
    const Lt9611uxcControlHal::VideoTiming_t t =
        HdmiOutput::GetVideoTiming(DisplayType_e(41), VIDEO_TIMING_STANDARD_CTA861);
    EXPECT_EQ(std::vector<unsigned>({t.htotal, t.hact, t.hfp, t.hs, t.vtotal, t.vact, t.vfp, t.vs}),
              std::vector<unsigned>({2200, 1920, 88, 44, 1125, 1080, 4, 5}));
}

// --- In process -----------------------------------------------------------------------------------

class HdmiOutputTest : public ::testing::Test
{
protected:
    void TearDown() override
    {
        m_Output.reset();
        if (m_MipiModel)
        {
            m_MipiModel->SetTransmitStatus(std::nullopt);
        }
        m_Bench.reset();
    }

    // The bench in the unit mode with the values stored before the output starts.
    void Build(UnitMode_e mode, const std::vector<std::vector<std::string>>& stored = {})
    {
        m_Bench = std::make_unique<ControllerTestBench>(ControllerTestBench::Options{mode, ""});
        SimBoard& board = m_Bench->Board();
        m_OutputChip = board.ModelAs<SimLt86121ex>("lt86121ex");
        m_Transmitter = board.ModelAs<SimLt9611uxc>("lt9611uxc");
        m_MipiModel = board.ModelAs<SimMipiBridge>("mipibridge");
        m_HotPlug = board.ModelAs<SimOutputHotPlug>("outputhotplug");
        ASSERT_TRUE(m_OutputChip && m_Transmitter && m_MipiModel && m_HotPlug);
        m_OutputChip->SetHotPlug(true);
        for (const std::vector<std::string>& value : stored)
        {
            m_Bench->Set(value.at(0), value.at(1), value.at(2));
        }
        m_Commands = m_OutputChip->Commands().size();
        m_CecFrames = m_Transmitter->CecFrames().size();
        ClearTiming();
        BoardDrivers& drivers = BenchDrivers();
        m_Bench->StartClock();
        m_Output = std::make_unique<HdmiOutput>(m_Bench->Server(), CSF::COid(OUTPUT_INSTANCE),
                                                m_Bench->Schedule(), drivers.Mipi(), drivers.Lt9611uxc(),
                                                drivers.Lt86121ex(), [this] { return m_Ready.load(); });
        m_Output->SubscribeResetChip([this] { ++m_ChipResets; });
        ASSERT_TRUE(m_Bench->Settle());
    }

    // A receiver showing an IP stream: 4:2:2 10 bit out, 4:2:2 10 bit through the video path.
    void BuildReceiverOnIp(const std::vector<std::vector<std::string>>& more = {})
    {
        std::vector<std::vector<std::string>> stored = {{"inputselectionPrimary", ".0", "3"},
                                                        {"inputSelectionActive", ".0", "1"},
                                                        {"hdmioutputVideoFormat", OUTPUT_INSTANCE, "41"},
                                                        {"outputVideoChromaFormat", ".0", "3"},
                                                        {"outputVideoColorDepth", ".0", "2"},
                                                        {"outputVideoProcessChromaFormat", ".0", "3"},
                                                        {"outputVideoProcessColorDepth", ".0", "2"}};
        stored.insert(stored.end(), more.begin(), more.end());
        Build(UNIT_MODE_RECEIVER, stored);
    }

    void Notice(const std::string& name, const std::string& instance, const std::string& value)
    {
        m_Bench->Set(name, instance, value);
        ASSERT_TRUE(m_Bench->Settle());
    }
    void ClientSet(const std::string& name, const std::string& instance, const std::string& value)
    {
        ASSERT_TRUE(m_Bench->ClientSet({{name, instance, value}}).Success()) << name;
        ASSERT_TRUE(m_Bench->Settle());
    }
    std::string Get(const std::string& name) { return m_Bench->Get(name, OUTPUT_INSTANCE); }

    // The output chip's commands since Build, by code.
    std::vector<SimLt86121ex::Command> NewCommands() const
    {
        const std::vector<SimLt86121ex::Command> all = m_OutputChip->Commands();
        return std::vector<SimLt86121ex::Command>(all.begin() + static_cast<long>(m_Commands), all.end());
    }
    std::vector<std::vector<uint8_t>> NewCecFrames() const
    {
        const std::vector<std::vector<uint8_t>> all = m_Transmitter->CecFrames();
        return std::vector<std::vector<uint8_t>>(all.begin() + static_cast<long>(m_CecFrames), all.end());
    }
    void ClearTiming()
    {
        for (uint16_t reg = 0xD00D; reg <= 0xD01B; ++reg)
        {
            m_Transmitter->Poke(reg, 0);
        }
    }
    unsigned TimingHTotal() { return m_Transmitter->Timing()["htotal"]; }
    // True while the chip's reset line is held (the chip disabled).
    bool ChipHeld(unsigned mio)
    {
        bool level = true;
        EXPECT_EQ(BenchDrivers().Gpio().GetValue(mio, GpioController::GPIO_PIN_TYPE_MIO, level), 0);
        return !level;
    }

    std::unique_ptr<ControllerTestBench> m_Bench;
    SimLt86121ex* m_OutputChip = nullptr;
    SimLt9611uxc* m_Transmitter = nullptr;
    SimMipiBridge* m_MipiModel = nullptr;
    SimOutputHotPlug* m_HotPlug = nullptr;
    size_t m_Commands = 0;
    size_t m_CecFrames = 0;
    std::atomic<unsigned> m_Ready{1};
    std::atomic<unsigned> m_ChipResets{0};
    std::unique_ptr<HdmiOutput> m_Output;
};

// Receiver on an IP stream: colour code (59) then the AVI InfoFrame (52), the MIPI path set up
// and opened, the timing a second later; the status reports the pair really sent.
TEST_F(HdmiOutputTest, ReceiverOnIpStreamSetsUpTheMipiPathAndTimesTheOutputLater)
{
    BuildReceiverOnIp();
    const std::vector<SimLt86121ex::Command> commands = NewCommands();
    ASSERT_EQ(commands.size(), 2u);
    EXPECT_EQ(commands[0].code, COMMAND_COLOR);
    EXPECT_EQ(commands[0].payload.at(0), 0);
    EXPECT_EQ(commands[1].code, COMMAND_AVI);
    // 4:2:2, C = 2 (colorimetry 3 until the first notice), VIC 0 (timing standard not yet read).
    EXPECT_EQ(std::vector<uint8_t>(commands[1].payload.begin() + 4, commands[1].payload.begin() + 8),
              std::vector<uint8_t>({0x20, 0x88, 0x00, 0x00}));
    EXPECT_EQ(m_MipiModel->HandleControl({{"op", "mipi.state"}})["txOpen"], true);
    EXPECT_EQ(TimingHTotal(), 0u);
    ASSERT_TRUE(m_Bench->Advance(900));
    EXPECT_EQ(TimingHTotal(), 0u);
    ASSERT_TRUE(m_Bench->Advance(200));
    EXPECT_EQ(TimingHTotal(), 2200u);
    ASSERT_TRUE(m_Bench->Advance(2000));
    EXPECT_EQ(Get("hdmioutputVideoChromaFormat"), "3");
    EXPECT_EQ(Get("hdmioutputVideoColorDepth"), "3");
    EXPECT_EQ(Get("hdmioutputHotPlugStatus"), "1");
    EXPECT_EQ(Get("hdmioutputConnectionStatus"), "1");

    // The timing standard and the colorimetry follow their notices: VIC 16, BT.2020 in the AVI.
    m_Commands = m_OutputChip->Commands().size();
    Notice("videodecodeFormatMode", OUTPUT_INSTANCE, "1");
    Notice("videodecodeNativeColorimetry", OUTPUT_INSTANCE, "12");
    Notice("outputVideoTimingStandard", ".0", "1");
    const std::vector<SimLt86121ex::Command> later = NewCommands();
    ASSERT_FALSE(later.empty());
    EXPECT_EQ(later.back().code, COMMAND_AVI);
    EXPECT_EQ(later.back().payload.at(1), 4);
    EXPECT_EQ(later.back().payload.at(7), 16);
    EXPECT_EQ(later.back().payload.at(17), 0x10);
}

// With the HDMI input looped through, the receiver sets up no MIPI path and starts no watchdog;
// the timing goes out at once.
TEST_F(HdmiOutputTest, ReceiverOnHdmiInputTimesAtOnceWithoutMipiSetUp)
{
    LogCapture warnings("qvl.HdmiOutput.1", log4cpp::Priority::WARN);
    m_Ready = 0;
    Build(UNIT_MODE_RECEIVER, {{"inputselectionPrimary", ".0", "1"},
                               {"inputSelectionActive", ".0", "1"},
                               {"hdmioutputVideoFormat", OUTPUT_INSTANCE, "41"},
                               {"outputVideoChromaFormat", ".0", "1"},
                               {"outputVideoColorDepth", ".0", "1"}});
    EXPECT_EQ(TimingHTotal(), 2200u);
    EXPECT_FALSE(m_Transmitter->Timing()["packing"].get<bool>());
    ASSERT_TRUE(m_Bench->Advance(12000));
    EXPECT_EQ(warnings.Count("need to reset MIPI"), 0u);
}

// 4:4:4 goes out packed as RGB888 (chip and FPGA bit); RGB unpacks; 4:2:2 leaves the packing.
TEST_F(HdmiOutputTest, PackingFollowsTheColourSpace)
{
    BuildReceiverOnIp({{"outputVideoChromaFormat", ".0", "4"}});
    EXPECT_TRUE(m_Transmitter->Timing()["packing"].get<bool>());
    EXPECT_NE(m_Bench->Board().Fpga().Peek(REG_MIPI_PACKING) & PACKING_BIT, 0u);
    EXPECT_EQ(NewCommands().at(0).payload.at(0), 1);

    Notice("outputVideoChromaFormat", ".0", "3");
    EXPECT_TRUE(m_Transmitter->Timing()["packing"].get<bool>()) << "4:2:2 leaves the packing alone";
    EXPECT_EQ(m_Bench->Board().Fpga().Peek(REG_MIPI_PACKING) & PACKING_BIT, 0u);
    Notice("outputVideoChromaFormat", ".0", "1");
    EXPECT_FALSE(m_Transmitter->Timing()["packing"].get<bool>());
    ASSERT_TRUE(m_Bench->Advance(2000));
    EXPECT_EQ(Get("hdmioutputVideoChromaFormat"), "1");
    EXPECT_EQ(Get("hdmioutputVideoColorDepth"), "1");
}

// CEC: standard commands and their Apply, custom frames, rows; bad input sends nothing.
TEST_F(HdmiOutputTest, CecCommandsFramesAndRows)
{
    LogCapture errors("qvl.HdmiOutput.1", log4cpp::Priority::ERROR);
    BuildReceiverOnIp();
    ClientSet("hdmioutputCecCustomCommand", OUTPUT_INSTANCE, "4f:82:10:00");
    ClientSet("hdmioutputCecStandardCommand", OUTPUT_INSTANCE, "2");
    ClientSet("hdmioutputCecStandardCommandApply", OUTPUT_INSTANCE, "1");
    ASSERT_TRUE(m_Bench
                    ->ClientSet({{"hdmiceccustomercmdRowStatus", ".1.3", "4"},
                                 {"hdmiceccustomercmdRawCmd", ".1.3", "40:04"}})
                    .Success());
    ASSERT_TRUE(m_Bench->Settle());
    ClientSet("hdmioutputCecControlCmd", OUTPUT_INSTANCE, ".1.3");
    EXPECT_EQ(NewCecFrames(), (std::vector<std::vector<uint8_t>>{
                                  {0x4F, 0x82, 0x10, 0x00}, {0x40, 0x36}, {0x40, 0x36}, {0x40, 0x04}}));

    // A row written anew sends its new frame.
    ClientSet("hdmiceccustomercmdRawCmd", ".1.3", "40:44:65");
    ClientSet("hdmioutputCecControlCmd", OUTPUT_INSTANCE, ".1.3");
    EXPECT_EQ(NewCecFrames().back(), (std::vector<uint8_t>{0x40, 0x44, 0x65}));

    m_CecFrames = m_Transmitter->CecFrames().size();
    ASSERT_TRUE(m_Bench->ClientSet({{"hdmiceccustomercmdRowStatus", ".1.3", "6"}}).Success());
    ASSERT_TRUE(m_Bench->Settle());
    ClientSet("hdmioutputCecControlCmd", OUTPUT_INSTANCE, ".1.3");
    EXPECT_EQ(errors.Count("Not found in the cmd map."), 1u);
    // A row without its frame is refused.
    EXPECT_FALSE(m_Bench->ClientSet({{"hdmiceccustomercmdRowStatus", ".1.4", "4"}}).Success());
    ClientSet("hdmioutputCecControlCmd", OUTPUT_INSTANCE, ".1.4");
    EXPECT_EQ(errors.Count("Not found in the cmd map."), 2u);
    for (const char* command : {"0", "5"})
    {
        ClientSet("hdmioutputCecStandardCommand", OUTPUT_INSTANCE, command);
    }
    EXPECT_EQ(errors.Count("CEC_DEFAULT."), 2u);
    ClientSet("hdmioutputCecCustomCommand", OUTPUT_INSTANCE, "4f:zz");
    ClientSet("hdmioutputCecCustomCommand", OUTPUT_INSTANCE,
              "00:01:02:03:04:05:06:07:08:09:0a:0b:0c:0d:0e:0f:10");
    EXPECT_TRUE(NewCecFrames().empty());
}

// The FPGA's hot-plug counter: one debug line with the count, the counter cleared, one notice of
// hdmioutputHpdFlag "1" per run that found events, each heard even though the value stays "1".
TEST_F(HdmiOutputTest, HotPlugCounterRaisesTheFlagOncePerRun)
{
    LogCapture debug("qvl.HdmiOutput.1", log4cpp::Priority::DEBUG);
    BuildReceiverOnIp();
    std::atomic<unsigned> notices{0};
    class Sink : public CSF::IManagedEventSink
    {
    public:
        explicit Sink(std::atomic<unsigned>& n) : m_N(n) {}
        void HandleEvent(const std::string&, const CSF::COid&, const std::string&, const std::string& v,
                         const CSF::CParam&) override
        {
            m_N += v == "1" ? 1 : 0;
        }
        std::atomic<unsigned>& m_N;
    } sink(notices);
    ASSERT_TRUE(m_Bench->Engine().SubscribeVar("hdmioutputHpdFlag", &sink, OUTPUT_INSTANCE).Success());
    m_HotPlug->AddEvents(3);
    ASSERT_TRUE(m_Bench->Advance(3000));
    EXPECT_EQ(debug.Count("OUTPUT HPD: count=3"), 1u);
    EXPECT_EQ(m_HotPlug->Count(), 0u);
    EXPECT_EQ(notices, 1u);
    for (unsigned expected = 2; expected <= 4; ++expected)
    {
        m_HotPlug->AddEvents(1);
        ASSERT_TRUE(m_Bench->Advance(3000));
        EXPECT_EQ(notices, expected);
    }
    ASSERT_TRUE(m_Bench->Advance(6000));
    EXPECT_EQ(notices, 4u) << "a zero count raises nothing";
    static_cast<void>(m_Bench->Engine().UnsubscribeVar("hdmioutputHpdFlag", &sink, OUTPUT_INSTANCE));
}

// No sink: hot plug 0, connection 2; a sink without video on the MIPI port: connection 2.
TEST_F(HdmiOutputTest, StatusWithoutSinkOrVideo)
{
    BuildReceiverOnIp();
    m_OutputChip->SetHotPlug(false);
    ASSERT_TRUE(m_Bench->Advance(2000));
    EXPECT_EQ(Get("hdmioutputHotPlugStatus"), "0");
    EXPECT_EQ(Get("hdmioutputConnectionStatus"), "2");
    m_OutputChip->SetHotPlug(true);
    m_MipiModel->SetTransmitStatus(0);
    ASSERT_TRUE(m_Bench->Advance(2000));
    EXPECT_EQ(Get("hdmioutputHotPlugStatus"), "1");
    EXPECT_EQ(Get("hdmioutputConnectionStatus"), "2");
}

// The MIPI CRC/FIFO status as two upper-case hexadecimal digits.
TEST_F(HdmiOutputTest, CrcStatusIsTwoUpperCaseDigits)
{
    BuildReceiverOnIp();
    ASSERT_EQ(m_Transmitter->HandleControl({{"op", "crc"}, {"value", 0x0B}})["ok"], true);
    ClientSet("hdmioutputGetMipiCrcFifoStatusApply", OUTPUT_INSTANCE, "1");
    EXPECT_EQ(Get("hdmioutputMipiCrcFifoStatus"), "0B");
}

// Economy mode on a receiver: outputState 2, both chips held and the MIPI path closed, no job
// runs; leaving it: outputState 1, chips on with one notice, a full commit, the jobs again.
TEST_F(HdmiOutputTest, EconomyModeOnReceiver)
{
    LogCapture warnings("qvl.HdmiOutput.1", log4cpp::Priority::WARN);
    BuildReceiverOnIp();
    ASSERT_TRUE(m_Bench->Advance(2000));
    Notice("unitEconomyMode", ".0", "1");
    EXPECT_EQ(m_Bench->Get("outputState", ".0"), "2");
    EXPECT_TRUE(ChipHeld(Lt9611uxcControlHal::RESET_MIO));
    EXPECT_TRUE(ChipHeld(Lt86121exControlHal::RESET_MIO));
    EXPECT_EQ(m_MipiModel->HandleControl({{"op", "mipi.state"}})["txOpen"], false);
    m_OutputChip->SetHotPlug(false);
    m_HotPlug->AddEvents(1);
    m_Ready = 0;
    ASSERT_TRUE(m_Bench->Advance(15000));
    EXPECT_EQ(Get("hdmioutputHotPlugStatus"), "1") << "no status job";
    EXPECT_EQ(m_HotPlug->Count(), 1u) << "no hot-plug job";
    EXPECT_EQ(warnings.Count("need to reset MIPI"), 0u) << "no watchdog";

    m_Ready = 1;
    m_Commands = m_OutputChip->Commands().size();
    Notice("unitEconomyMode", ".0", "2");
    EXPECT_EQ(m_Bench->Get("outputState", ".0"), "1");
    EXPECT_FALSE(ChipHeld(Lt9611uxcControlHal::RESET_MIO));
    EXPECT_FALSE(ChipHeld(Lt86121exControlHal::RESET_MIO));
    EXPECT_EQ(m_ChipResets, 1u);
    EXPECT_EQ(m_MipiModel->HandleControl({{"op", "mipi.state"}})["txOpen"], true);
    EXPECT_EQ(NewCommands().size(), 2u) << "a full commit";
    ASSERT_TRUE(m_Bench->Advance(3000));
    EXPECT_EQ(Get("hdmioutputHotPlugStatus"), "0");
    EXPECT_EQ(m_HotPlug->Count(), 0u);
}

// A transmitter's loop-out: hdmioutputEnable 2 holds both chips without the notice, 1 switches
// them on with one; outputState 2 holds them whatever the enable, 1 re-applies at once.
TEST_F(HdmiOutputTest, TransmitterSwitchesTheChips)
{
    Build(UNIT_MODE_TRANSMITTER, {{"outputState", ".0", "1"}, {"hdmioutputEnable", OUTPUT_INSTANCE, "1"}});
    const unsigned atStart = m_ChipResets;
    EXPECT_EQ(m_MipiModel->HandleControl({{"op", "mipi.state"}})["txOpen"], true);
    ClientSet("hdmioutputEnable", OUTPUT_INSTANCE, "2");
    EXPECT_TRUE(ChipHeld(Lt9611uxcControlHal::RESET_MIO));
    EXPECT_TRUE(ChipHeld(Lt86121exControlHal::RESET_MIO));
    EXPECT_EQ(m_ChipResets, atStart);
    ClientSet("hdmioutputEnable", OUTPUT_INSTANCE, "1");
    EXPECT_FALSE(ChipHeld(Lt86121exControlHal::RESET_MIO));
    EXPECT_EQ(m_ChipResets, atStart + 1);

    ClientSet("outputState", ".0", "2");
    EXPECT_TRUE(ChipHeld(Lt9611uxcControlHal::RESET_MIO));
    EXPECT_TRUE(ChipHeld(Lt86121exControlHal::RESET_MIO));
    ClientSet("outputState", ".0", "1");
    EXPECT_FALSE(ChipHeld(Lt9611uxcControlHal::RESET_MIO));
    EXPECT_EQ(m_ChipResets, atStart + 2);
}

// The watchdog: 8 unlocked runs pass, the 9th resets the MIPI path; after the 6th reset it stops;
// a lock in between starts the count again; the HDMI input stops it.
TEST_F(HdmiOutputTest, WatchdogResetsOnTheNinthUnlockedRunAndGivesUpAfterSix)
{
    LogCapture warnings("qvl.HdmiOutput.1", log4cpp::Priority::WARN);
    BuildReceiverOnIp();
    const unsigned resetsBefore = m_MipiModel->ResetPulses();
    m_Ready = 0;
    ASSERT_TRUE(m_Bench->Advance(8500));
    EXPECT_EQ(m_MipiModel->ResetPulses(), resetsBefore);
    ASSERT_TRUE(m_Bench->Advance(1000));
    EXPECT_EQ(m_MipiModel->ResetPulses(), resetsBefore + 1);
    ASSERT_TRUE(m_Bench->Advance(60000));
    EXPECT_EQ(m_MipiModel->ResetPulses(), resetsBefore + 6);
    EXPECT_EQ(warnings.Count("it can't recovery, stopped checking."), 1u);
    ASSERT_TRUE(m_Bench->Advance(20000));
    EXPECT_EQ(m_MipiModel->ResetPulses(), resetsBefore + 6);

    // A commit starts it again; the HDMI input stops it at its next run.
    Notice("outputVideoColorDepth", ".0", "1");
    Notice("inputselectionPrimary", ".0", "1");
    ASSERT_TRUE(m_Bench->Advance(20000));
    EXPECT_EQ(m_MipiModel->ResetPulses(), resetsBefore + 6);
}

}  // namespace
