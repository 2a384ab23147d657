// The H.264/H.265 road of a transmitter as a user runs it: quorvaled on the shipped simulated
// board in side A of a namespace pair (eth0 10.231.0.1/24), configured only with qvlctl, sends its
// encoded stream to group 2's default video group; ffprobe in side B (10.231.0.2) reads it through
// an SDP. Nothing asks the board's transmit ring to drain: the board's description does. Without
// namespaces the test skips, except under CI (CI set), where it fails.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <memory>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/SimControlClient.h"
#include "testing/ChildProcess.h"
#include "testing/Eventually.h"
#include "testing/NetnsPair.h"
#include "testing/NetnsPairOrSkip.h"
#include "testing/TempFolder.h"
#include "testing/TestPaths.h"
#include "testing/system/CDaemonHarness.h"
#include "testing/system/NetnsDaemonBoard.h"
#include "testing/system/SimHdmiSource.h"

namespace
{

using CSF::CDaemonHarness;
using std::chrono::milliseconds;

constexpr const char* VIDEO_GROUP = "239.193.1.1";

struct Codec_t
{
    const char* name;     // ffprobe's codec name
    const char* setting;  // videoencodeCodec
    int payloadType;      // in encode mode 1
    const char* rtpName;
};

const Codec_t H264{"h264", "1", 98, "H264"};
const Codec_t H265{"hevc", "2", 99, "H265"};

class TransmitRoadProcessTest : public ::testing::Test
{
protected:
    void SetUp() override { MakeNetnsPairOrSkip(m_Pair); }

    void StartTransmitter()
    {
        m_Daemon =
            NetnsDaemonBoard::Start(*m_Pair, m_Folder.Path() + "/board", QVL_DAEMON_PATH, QVL_QVLCTL_PATH);
        ASSERT_NE(m_Daemon, nullptr);
        ASSERT_TRUE(m_Daemon->BecomeTransmitter()) << m_Daemon->Log();
        // A 720p30 source on the HDMI input: without one the frame writer stores no frames; 30
        // frames a second keep a sanitizer build's encoder within a loaded machine's reach.
        ASSERT_TRUE(EventuallyFromProcess([&] { return m_Sim.ConnectRoot(m_Daemon->Root(), 5000); }));
        ASSERT_TRUE(SimHdmiSource(m_Sim, SIM_HDMI_720P30));
    }

    // ffprobe in side B decodes `seconds` of the stream that the writes start (their commit sets
    // the pipeline up anew, so it begins with a key frame and its parameter sets); ffprobe's
    // description, or an empty object with a test failure. ffprobe joins the group first, then
    // the daemon takes `writes` (if any), so what they change is inside the window however
    // slowly ffprobe started.
    nlohmann::json ProbeAfter(const Codec_t& codec, const std::vector<std::string>& writes, int seconds,
                              const std::vector<std::string>& options = {})
    {
        const std::string sdp = m_Folder.Path() + "/" + codec.name + ".sdp";
        std::ofstream(sdp) << "v=0\r\no=- 1 1 IN IP4 " << NetnsPair::kAddressA << "\r\ns=road\r\nc=IN IP4 "
                           << VIDEO_GROUP << "/32\r\nt=0 0\r\nm=video 5004 RTP/AVP " << codec.payloadType
                           << "\r\na=rtpmap:" << codec.payloadType << " " << codec.rtpName << "/90000\r\n";
        ChildProcess ffprobe;
        if (!m_Pair->ProbeInB(ffprobe, sdp, VIDEO_GROUP, seconds, options))
        {
            ADD_FAILURE() << "ffprobe did not join: " << ffprobe.Error() << ffprobe.Stderr();
            return nlohmann::json::object();
        }
        if (!writes.empty() && !m_Daemon->Set(writes))
        {
            ADD_FAILURE() << "qvlctl refused the writes";
            return nlohmann::json::object();
        }
        if (ffprobe.Wait(milliseconds(60000)) != 0)
        {
            ADD_FAILURE() << "ffprobe: " << ffprobe.Stderr() << m_Daemon->Log();
            return nlohmann::json::object();
        }
        const nlohmann::json probe = nlohmann::json::parse(ffprobe.Stdout(), nullptr, false);
        if (!probe.contains("streams") || probe["streams"].empty())
        {
            ADD_FAILURE() << "no stream: " << ffprobe.Stdout() << ffprobe.Stderr();
            return nlohmann::json::object();
        }
        return probe;
    }

    // Torn down in reverse: the control connection, the daemon (stopped by its harness), the
    // namespaces, the folder.
    TempFolder m_Folder{"qvl-transmit-road"};
    std::unique_ptr<NetnsPair> m_Pair;
    std::unique_ptr<CDaemonHarness> m_Daemon;
    SimControlClient m_Sim;
};

// The 50/60 Hz formats up to 1080p in both codecs: the stream ffprobe reads signals a level
// that carries the format. The lowest such level by the picture size and the macroblock or luma
// sample rate, from ITU-T H.264 Table A-1 (level_idc) and H.265 Table A.8 (general_level_idc =
// 30 x level). One daemon per case keeps each test short: a 2160p picture takes a sanitizer build
// long to encode.
struct FormatLevel_t
{
    const char* label;
    const char* resolution;  // videoencodeManualResolution
    const char* frameRate;   // videoencodeManualFrameRate
    int width;
    int height;
    int avcLevel;
    int hevcLevel;
};

void PrintTo(const FormatLevel_t& format, std::ostream* os)
{
    *os << format.label;
}

void PrintTo(const Codec_t& codec, std::ostream* os)
{
    *os << codec.name;
}

// The 2160p formats are not run here: a sanitizer build beside other tests does not deliver a
// 2160p picture within the probe's minute. Their levels are checked in process against the rule
// table and by x264 and x265 themselves (AvcHevcRules, LevelOracle).
const FormatLevel_t FORMAT_LEVELS[] = {
    {"720p50", "1", "6", 1280, 720, 32, 120},
    {"720p60", "1", "8", 1280, 720, 32, 120},
    {"1080p50", "2", "6", 1920, 1080, 42, 123},
    {"1080p60", "2", "8", 1920, 1080, 42, 123},
};

class TransmitLevelProcessTest : public TransmitRoadProcessTest,
                                 public ::testing::WithParamInterface<std::tuple<Codec_t, FormatLevel_t>>
{
};

TEST_P(TransmitLevelProcessTest, SendsAtALevelThatCarriesTheFormat)
{
    const auto& [codec, format] = GetParam();
    StartTransmitter();
    // The parameter sets and three pictures are enough for the level.
    const nlohmann::json probe =
        ProbeAfter(codec,
                   {"videoencodeFormatMode.2=2", std::string("videoencodeCodec.2=") + codec.setting,
                    std::string("videoencodeManualResolution.2=") + format.resolution,
                    std::string("videoencodeManualFrameRate.2=") + format.frameRate},
                   2, {"-read_intervals", "%+#3"});
    const nlohmann::json stream = probe.contains("streams") ? probe["streams"][0] : nlohmann::json::object();
    EXPECT_EQ(stream.value("codec_name", ""), codec.name);
    EXPECT_EQ(stream.value("width", 0), format.width);
    EXPECT_EQ(stream.value("height", 0), format.height);
    const bool avc = std::string(codec.setting) == H264.setting;
    EXPECT_GE(stream.value("level", 0), avc ? format.avcLevel : format.hevcLevel);
}

INSTANTIATE_TEST_SUITE_P(
    Formats, TransmitLevelProcessTest,
    ::testing::Combine(::testing::Values(H264, H265), ::testing::ValuesIn(FORMAT_LEVELS)),
    [](const ::testing::TestParamInfo<std::tuple<Codec_t, FormatLevel_t>>& info)
    { return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).label; });

// videoencodeOutBitrateStatus is the rate on the wire, not a running total, and a stopped
// encoder reads as not encoding.
TEST_F(TransmitRoadProcessTest, StatusShowsTheRateAndStopsWithTheEncoder)
{
    StartTransmitter();
    // 1280x720p60 H.264 in encode mode 1: a 10 Mbit/s target.
    ASSERT_TRUE(m_Daemon->Set(
        {"videoencodeFormatMode.2=2", "videoencodeManualResolution.2=1", "videoencodeManualFrameRate.2=8"}));
    ASSERT_TRUE(m_Daemon->Reaches("videoencodeStatus.2", "1")) << m_Daemon->Log();
    // Sent so far, as the ring's packetiser counts it.
    auto sentBits = [&]
    {
        nlohmann::json reply;
        return m_Sim.Call({{"model", "txring"}, {"op", "status"}}, &reply) ? reply.value("bytes", 0ull) * 8
                                                                           : 0;
    };
    // The average rate since the first bits went out, over long enough that a running total
    // (at least what went out until the last status run, 2 s before) is well above it. A busy
    // machine can hold the encoder back for a whole measuring period, which reads as no rate:
    // wait for a period with traffic, and take the average up to that reading.
    ASSERT_TRUE(EventuallyFromProcess([&] { return sentBits() > 0; }));
    const auto first = std::chrono::steady_clock::now();
    constexpr auto SPAN = std::chrono::seconds(8);
    ASSERT_TRUE(Eventually([&] { return std::chrono::steady_clock::now() - first >= SPAN; },
                           SPAN + milliseconds(1000), milliseconds(100)));
    uint64_t rate = 0;
    EXPECT_TRUE(
        Eventually([&] { return (rate = std::stoull(m_Daemon->Get("videoencodeOutBitrateStatus.2"))) > 0; },
                   milliseconds(20000), milliseconds(200)));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - first).count();
    const auto average = static_cast<uint64_t>(static_cast<double>(sentBits()) / seconds);
    EXPECT_LT(rate, 3 * average) << "a total, not a rate; average " << average;

    ASSERT_TRUE(m_Daemon->Set({"videoencodeState.2=2"}));
    EXPECT_TRUE(m_Daemon->Reaches("videoencodeStatus.2", "2"));
    EXPECT_TRUE(m_Daemon->Reaches("videoencodeOutBitrateStatus.2", "0"));
}

// An HDR10 source on the HDMI input: the H.265 stream's mastering display and content light
// level SEI messages carry the InfoFrame's values as ffprobe reads them (CTA-861.3 and ITU-T
// H.265 D.3.28: primaries and white point in 0.00002 steps, the InfoFrame's maximum luminance in
// cd/m2 and its minimum in 0.0001 cd/m2, the SEI's both in 0.0001 cd/m2).
TEST_F(TransmitRoadProcessTest, HdrValuesOfTheInputReachTheStream)
{
    StartTransmitter();
    ASSERT_TRUE(m_Daemon->Set({"videoencodeFormatMode.2=2", "videoencodeManualResolution.2=1",
                               "videoencodeManualFrameRate.2=8", "videoencodeCodec.2=2"}));
    // BT.2020 primaries in the InfoFrame's order (green, blue, red), D65, 1000 cd/m2 peak,
    // 0.005 cd/m2 black, MaxCLL 800, MaxFALL 400.
    std::vector<unsigned> bytes = {0x87, 1, 26, 0, 2, 0};
    for (const unsigned value :
         {8500u, 39850u, 6550u, 2300u, 35400u, 14600u, 15635u, 16450u, 1000u, 50u, 800u, 400u})
    {
        bytes.push_back(value & 0xFF);
        bytes.push_back(value >> 8);
    }
    unsigned sum = 0;
    for (const unsigned byte : bytes)
    {
        sum += byte;
    }
    bytes[3] = (256 - sum % 256) % 256;
    // The 1280x720 source StartTransmitter connected, at 10 bits.
    nlohmann::json reply;
    ASSERT_TRUE(
        m_Sim.Call({{"model", "lt8668sx"}, {"op", "i2c.write"}, {"register", 0xE0A1}, {"data", {2, 1}}}));
    ASSERT_TRUE(m_Daemon->Reaches("hdmiinputConnectionStatus.1", "1"));

    // The change restarts the pipeline, and each key frame of the new one carries the SEI. On a
    // loaded machine reading the chip, committing and opening the encoder take many seconds, so a
    // receiver that joins once the InfoFrame is taken probes until the SEI shows, with a bound.
    ASSERT_TRUE(m_Sim.Call({{"model", "lt8668sx"}, {"op", "hdr"}, {"data", bytes}}, &reply)) << reply.dump();
    ASSERT_TRUE(m_Daemon->Reaches("hdrStatus.0", "1"));
    ASSERT_TRUE(m_Daemon->Set({"vcuencodeOutputLogFreq.1=1000"}));
    nlohmann::json probe;
    nlohmann::json mastering;
    nlohmann::json light;
    for (int attempt = 1; attempt <= 6 && mastering.is_null(); ++attempt)
    {
        probe = ProbeAfter(H265, {}, 10, {"-show_frames"});
        const nlohmann::json frames = probe.value("frames", nlohmann::json::array());
        for (size_t index = 0; index < frames.size(); ++index)
        {
            const nlohmann::json& frame = frames[index];
            for (const nlohmann::json& data : frame.value("side_data_list", nlohmann::json::array()))
            {
                const std::string type = data.value("side_data_type", "");
                if (type == "Mastering display metadata" && mastering.is_null())
                {
                    mastering = data;
                    std::cout << "probe " << attempt << ": the SEI from frame " << index + 1 << " of "
                              << frames.size() << "\n";
                }
                else if (type == "Content light level metadata" && light.is_null())
                {
                    light = data;
                }
            }
        }
    }
    ASSERT_FALSE(mastering.is_null()) << probe.dump();
    const std::pair<const char*, const char*> expected[] = {
        {"red_x", "35400/50000"},         {"red_y", "14600/50000"},
        {"green_x", "8500/50000"},        {"green_y", "39850/50000"},
        {"blue_x", "6550/50000"},         {"blue_y", "2300/50000"},
        {"white_point_x", "15635/50000"}, {"white_point_y", "16450/50000"},
        {"min_luminance", "50/10000"},    {"max_luminance", "10000000/10000"},
    };
    for (const auto& [name, value] : expected)
    {
        EXPECT_EQ(mastering.value(name, ""), value) << name;
    }
    ASSERT_FALSE(light.is_null()) << probe.dump();
    EXPECT_EQ(light.value("max_content", 0), 800);
    EXPECT_EQ(light.value("max_average", 0), 400);
}

}  // namespace
