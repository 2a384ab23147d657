// quorvaled as a transmitter on a fresh simulated board, its HDMI input at 1280x720p60 and the
// frame-writer model running, driven with qvlctl and the simulation's control socket: the
// H.264/H.265 encoder's corrections as a client sees them, the registers its commit programs
// (payload type, codec output enable), the memory-bandwidth script, the administrator-only file
// path, and the stream it writes to a file and sends as MPEG-TS, both read back with ffprobe.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "cmf/tests/MediaClips.h"
#include "codec/tests/TsOutputSupport.h"
#include "formats/IpmxCommon.h"
#include "sim/SimControlClient.h"
#include "testing/Eventually.h"
#include "testing/ReadWholeFile.h"
#include "testing/TestPaths.h"
#include "testing/system/CDaemonHarness.h"
#include "testing/system/SimHdmiSource.h"
#include "testing/system/SimRegister.h"

using CSF::CDaemonHarness;

namespace
{
constexpr unsigned REG_VCU_TX_PAYLOAD = 0x91634;
constexpr unsigned REG_VIDEO_OUTPUT_ENABLE = 0x9A144;
constexpr unsigned CODEC_OUTPUT_BIT = 1u << 1;

class EncoderProcessTest : public ::testing::Test
{
protected:
    static DisplayType_e Hd720()
    {
        return IpmxCommon::GetTranslateVideoFormat(
            {1280, 720, VIDEO_FRAME_RATE_60, VIDEO_SCAN_TYPE_PROGRESSIVE});
    }

    // A transmitter encoding 1280x720p60 as H.264 (the default) once the commit after the input
    // ran.
    void SetUp() override { Start(); }

    // prepareBoard: the test's changes to the laid board; source: a 720p30 source on the input
    // (30 frames a second keep a sanitizer build's encoder within a loaded machine's reach).
    void Start(const std::function<void(const std::string&)>& prepareBoard = nullptr, bool source = false)
    {
        CDaemonHarness::Options options;
        options.daemonPath = QVL_DAEMON_PATH;
        options.prepareBoard = prepareBoard;
        ASSERT_TRUE(m_Daemon.Start(options)) << m_Daemon.Log();
        ASSERT_TRUE(m_Daemon.BecomeTransmitter()) << m_Daemon.Log();
        ASSERT_TRUE(m_Sim.ConnectRoot(m_Daemon.Root(), 30000));
        if (source)
        {
            ASSERT_TRUE(SimHdmiSource(m_Sim, SIM_HDMI_720P30));
        }
        // The manual format: the encoder need not wait for the HDMI input's status runs.
        ASSERT_TRUE(m_Daemon.Set({"videoencodeFormatMode.2=2", "videoencodeManualResolution.2=1",
                                  "videoencodeManualFrameRate.2=8"}));
        ASSERT_TRUE(m_Daemon.Reaches("videoencodeOutputFormat.2", std::to_string(Hd720()))) << m_Daemon.Log();
        ASSERT_TRUE(RegisterReaches(REG_VCU_TX_PAYLOAD, 98)) << "H.264 in encode mode 1";
    }

    void TearDown() override
    {
        if (m_Daemon.IsRunning())
        {
            EXPECT_EQ(m_Daemon.Stop(), 0) << m_Daemon.Log();
        }
    }

    ::testing::AssertionResult RegisterReaches(unsigned offset, uint32_t value)
    {
        uint32_t last = 0;
        if (EventuallyFromProcess([&] { return (last = SimRegister(m_Sim, offset)) == value; }))
        {
            return ::testing::AssertionSuccess();
        }
        return ::testing::AssertionFailure() << std::hex << "register 0x" << offset << " stays 0x" << last;
    }
    // ffprobe's JSON description of the streams of a file or URL; empty when it read nothing.
    nlohmann::json Probe(const std::string& input, int timeLimitMs = 20000)
    {
        const std::optional<std::string> out =
            Cmf::Test::RunTool({"ffprobe", "-v", "error", "-analyzeduration", "1000000", "-probesize",
                                "200000", "-show_streams", "-of", "json", input},
                               false, timeLimitMs);
        if (!out)
        {
            ADD_FAILURE() << "ffprobe failed on " << input;
            return {};
        }
        return nlohmann::json::parse(*out, nullptr, false);
    }

    CDaemonHarness m_Daemon;
    SimControlClient m_Sim;
};

// What a client sees after each commit: the corrected values published, the payload type and
// the codec output enable programmed, the stopped encoder idle.
TEST_F(EncoderProcessTest, CorrectsAndProgramsAsAClientWrites)
{
    struct Case_t
    {
        std::vector<std::string> writes;
        std::vector<std::pair<std::string, std::string>> expected;
        uint32_t payloadType;
    };
    const Case_t cases[] = {
        {{"videoencodeCodec.2=5"}, {{"videoencodeCodec.2", "2"}}, 99},
        {{"videoencodeColorMode.2=1"},
         {{"videoencodeColorMode.2", "2"},
          {"videoencodeChromaFormat.2", "3"},
          {"videoencodeColorDepth.2", "1"}},
         99},
        {{"videoencodeChromaFormat.2=4", "videoencodeColorDepth.2=3", "videoencodeBitrateMode.2=1"},
         {{"videoencodeChromaFormat.2", "3"},
          {"videoencodeColorDepth.2", "1"},
          {"videoencodeBitrateMode.2", "5"}},
         99},
        {{"videoencodeBitrate.2=80", "videoencodeCodec.2=1"}, {{"videoencodeBitrate.2", "25"}}, 98},
        {{"vcuencodeEncodeMode.1=2"}, {{"vcuencodeLatencyMode.1", "1"}}, 96},
        {{"vcuencodeEncodeMode.1=1"}, {{"vcuencodeLatencyMode.1", "3"}}, 98},
    };
    for (const Case_t& c : cases)
    {
        SCOPED_TRACE(c.writes.front());
        ASSERT_TRUE(m_Daemon.Set(c.writes));
        for (const auto& [name, value] : c.expected)
        {
            EXPECT_TRUE(m_Daemon.Reaches(name, value));
        }
        EXPECT_TRUE(RegisterReaches(REG_VCU_TX_PAYLOAD, c.payloadType));
        EXPECT_TRUE(SimRegister(m_Sim, REG_VIDEO_OUTPUT_ENABLE) & CODEC_OUTPUT_BIT);
    }
    EXPECT_NE(ReadWholeFile(m_Daemon.Root() + "/var/log/stub-calls.log").find("/etc/init.d/vcu_qos 1\n"),
              std::string::npos)
        << "1280x720 runs the normal memory-bandwidth mode";

    ASSERT_TRUE(m_Daemon.Set({"videoencodeState.2=2"}));
    EXPECT_TRUE(EventuallyFromProcess(
        [&] { return (SimRegister(m_Sim, REG_VIDEO_OUTPUT_ENABLE) & CODEC_OUTPUT_BIT) == 0; }));
    EXPECT_TRUE(m_Daemon.Reaches("videoencodeStatus.2", "2"));
    EXPECT_TRUE(m_Daemon.Reaches("videoencodeOutBitrateStatus.2", "0"));
}

// Only an administrator names the file the encoder creates; the file then holds the stream,
// and the MPEG-TS output reaches a reader on loopback.
TEST_F(EncoderProcessTest, WritesTheStreamToAFileAndAsMpegTs)
{
    ASSERT_TRUE(SimHdmiSource(m_Sim, SIM_HDMI_720P30));
    // The input's format comes in steps as the source is detected, each step one commit of the
    // encoder: only once the encoder has taken the last one are the set-ups below the test's own.
    const std::string source = std::to_string(
        IpmxCommon::GetTranslateVideoFormat({1280, 720, VIDEO_FRAME_RATE_30, VIDEO_SCAN_TYPE_PROGRESSIVE}));
    ASSERT_TRUE(m_Daemon.Reaches("inputselectionActiveVideoFormat.0", source)) << m_Daemon.Log();
    for (const char* property : {"Format", "TimingStandard", "ChromaFormat", "ColorDepth"})
    {
        const std::string selected = m_Daemon.Get(std::string("inputselectionActiveVideo") + property + ".0");
        ASSERT_TRUE(m_Daemon.Reaches(std::string("videoencodeInput") + property + ".2", selected));
    }
    std::string out;
    std::string err;
    EXPECT_NE(m_Daemon.Qvlctl({"--principal", "operator", "set", "vcuencodeOutputFilePath.1=/etc/passwd"},
                              out, err),
              0);
    EXPECT_NE(err.find("Variable vcuencodeOutputFilePath needs administrator rights."), std::string::npos)
        << err;
    const std::string path = "/tmp/encoded.h264";
    ASSERT_TRUE(m_Daemon.Set({"vcuencodeOutputFilePath.1=" + path, "vcuencodeOutputFileState.1=1"}));
    const std::string host = m_Daemon.Root() + path;
    // Every set-up of the pipeline empties the file, and the source's first status runs may set
    // it up again after this commit: wait until the file holds a stream that ffprobe describes
    // (an emptied one reads as H.264 of size 0).
    nlohmann::json file;
    const bool described = EventuallyFromProcess(
        [&]
        {
            struct stat info
            {
            };
            if (stat(host.c_str(), &info) != 0 || info.st_size <= 20000)
            {
                return false;
            }
            file = Probe(host);
            return file.contains("streams") && !file["streams"].empty() &&
                   file["streams"][0].value("width", 0) != 0;
        });
    ASSERT_TRUE(described) << file.dump() << m_Daemon.Log();
    EXPECT_EQ(file["streams"][0].value("codec_name", ""), "h264");
    EXPECT_EQ(file["streams"][0].value("width", 0), 1280);
    EXPECT_EQ(file["streams"][0].value("height", 0), 720);
    EXPECT_GE(m_Daemon.BoardLogCount("1: Write AU Complete. Size: "), 1u);
    EXPECT_GE(m_Daemon.BoardLogCount("(MAX)"), 1u) << "the first access unit is the largest so far";

    // ffprobe listens first (a loaded machine starts it late: joined later, it would miss the
    // key frame and parameter sets the stream begins with); the commit then opens the output
    // towards it.
    const auto port = static_cast<uint16_t>(25000 + getpid() % 20000);
    const std::string url = "udp://127.0.0.1:" + std::to_string(port);
    nlohmann::json ts;
    // Bounds for a loaded machine: an encoder under the sanitizers sharing two cores with other
    // tests delivers its first second of stream late (15 s was not enough at a load of 15).
    std::thread reader([&] { ts = Probe(url + "?timeout=60000000", 90000); });
    EXPECT_TRUE(EventuallyFromProcess([&] { return TsTest::UdpPortTaken(port); }))
        << "ffprobe does not listen";
    const ::testing::AssertionResult opened =
        m_Daemon.Set({"vcuencodeOutputTsUrl.1=" + url, "vcuencodeOutputTsState.1=1"});
    reader.join();
    ASSERT_TRUE(opened);
    ASSERT_TRUE(ts.contains("streams") && !ts["streams"].empty()) << ts.dump();
    EXPECT_EQ(ts["streams"][0].value("codec_name", ""), "h264");
    EXPECT_EQ(ts["streams"][0].value("width", 0), 1280);

    // Outputs that cannot open leave the others running: a local file named as the MPEG-TS
    // URL is refused (and not created), an empty file path opens nothing; the pipeline is set up
    // again with the FPGA output.
    const std::string refused = "/tmp/refused.ts";
    const size_t setUps = m_Daemon.BoardLogCount("Set Up VCU encoder");
    ASSERT_TRUE(m_Daemon.Set({"vcuencodeOutputTsUrl.1=file:" + refused, "vcuencodeOutputFilePath.1="}));
    EXPECT_TRUE(EventuallyFromProcess(
        [&]
        {
            return m_Daemon.BoardLogCount("Open mpegip output: file:" + refused) == 1 &&
                   m_Daemon.BoardLogCount("Open file output: \n") == 1;
        }));
    EXPECT_TRUE(EventuallyFromProcess([&] { return m_Daemon.BoardLogCount("Open fpga output") > setUps; }));
    EXPECT_EQ(m_Daemon.BoardLogCount("Set Up VCU encoder"), setUps + 1);
    struct stat info
    {
    };
    EXPECT_NE(stat((m_Daemon.Root() + refused).c_str(), &info), 0) << "the refused URL created nothing";
    EXPECT_TRUE(SimRegister(m_Sim, REG_VIDEO_OUTPUT_ENABLE) & CODEC_OUTPUT_BIT);
}

// The frame writer stores what the HDMI input sends: nothing while no source is connected (the
// encoder then has nothing to encode), frames at the source's rate once one is (how many a second
// the model makes of a rate is its own test's, on the manual clock).
class EncoderSourceProcessTest : public EncoderProcessTest
{
protected:
    void SetUp() override { Start(nullptr, false); }

    nlohmann::json WriterStatus()
    {
        nlohmann::json reply;
        EXPECT_TRUE(m_Sim.Call({{"model", "framebufwriter"}, {"op", "status"}}, &reply)) << reply.dump();
        return reply;
    }
};

TEST_F(EncoderSourceProcessTest, FramesComeOnlyFromASourceAtItsRate)
{
    // The encoder runs (its payload type is programmed) and its capture has started the writer:
    // still no frame, for a second.
    ASSERT_TRUE(EventuallyFromProcess([&] { return WriterStatus().value("running", false); }));
    const auto quiet = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (std::chrono::steady_clock::now() < quiet)
    {
        const nlohmann::json status = WriterStatus();
        ASSERT_EQ(status.value("frames", 1), 0) << "a frame without a source";
        ASSERT_EQ(status.value("rate", 1), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }

    ASSERT_TRUE(SimHdmiSource(m_Sim, SIM_HDMI_1080P60));
    EXPECT_EQ(WriterStatus().value("rate", 0), 60);
    EXPECT_TRUE(EventuallyFromProcess([&] { return WriterStatus().value("frames", 0) >= 3; })) << m_Daemon.Log();
}

// The JPEG XS core, like the FPGA block, encodes only pictures its input brings: with its core
// started and its output on but no source, no frame is due, none was sent and the status says
// not encoding; a source makes it encode.
TEST_F(EncoderSourceProcessTest, JpegXsEncodesOnlyWhatTheInputBrings)
{
    ASSERT_TRUE(m_Daemon.Set({"videoencodeFormatMode.1=2", "videoencodeManualResolution.1=1",
                              "videoencodeManualFrameRate.1=8"}));
    const auto core = [&](const char* op)
    {
        nlohmann::json reply;
        EXPECT_TRUE(m_Sim.Call({{"model", "jpegxsencoder"}, {"op", op}}, &reply)) << reply.dump();
        return reply;
    };
    ASSERT_TRUE(EventuallyFromProcess(
        [&]
        {
            const nlohmann::json state = core("jpegxs.state");
            return state.value("running", false) && state.value("headerLoaded", false) &&
                   (SimRegister(m_Sim, REG_VIDEO_OUTPUT_ENABLE) & 1) != 0;
        }))
        << m_Daemon.Log();
    const nlohmann::json frame = core("jpegxs.frame");
    EXPECT_EQ(frame.value("bytes", 1), 0) << "a frame without a picture";
    EXPECT_EQ(frame.value("packets", 1), 0);
    EXPECT_TRUE(m_Daemon.Reaches("videoencodeStatus.1", "2"));
    const nlohmann::json idle = core("jpegxs.state");
    EXPECT_EQ(idle.value("frames", 1), 0) << idle.dump();
    EXPECT_EQ(idle.value("packets", 1), 0) << idle.dump();

    ASSERT_TRUE(SimHdmiSource(m_Sim, SIM_HDMI_720P30));
    EXPECT_TRUE(m_Daemon.Reaches("videoencodeStatus.1", "1")) << m_Daemon.Log();
    EXPECT_GT(core("jpegxs.state").value("frames", 0), 0);
}

// The codec unit's stream leaves port 0 (its interface "lo" here) as RTP on channel 3, and
// ffprobe decodes it through an SDP: codec, picture size and frames.
class EncoderRtpProcessTest : public EncoderProcessTest
{
protected:
    void SetUp() override
    {
        Start(
            [](const std::string& root)
            {
                const std::string path = root + "/etc/quorvale/simboard.json";
                nlohmann::json board = nlohmann::json::parse(ReadWholeFile(path));
                board["network"][0]["simInterface"] = "lo";
                std::ofstream(path) << board.dump(2);
            },
            true);
    }
};

TEST_F(EncoderRtpProcessTest, SendsTheStreamAsRtpThatFfprobeDecodes)
{
    const int port = 27000 + getpid() % 20000;
    nlohmann::json reply;
    ASSERT_TRUE(m_Sim.Call({{"model", "ippacketengine"},
                            {"op", "set_tx_channel"},
                            {"port", 0},
                            {"channel", 3},
                            {"destIp", "127.0.0.1"},
                            {"destPort", port},
                            {"destMac", 0x02AABBCCDDEEull},
                            {"srcPort", 5002}},
                           &reply))
        << reply.dump();
    // The ring's packetiser drains only when asked to: 100 times a second.
    ASSERT_TRUE(m_Sim.Call({{"model", "txring"}, {"op", "set_rate"}, {"hz", 100}}, &reply)) << reply.dump();
    const std::string sdp = m_Daemon.Root() + "/stream.sdp";
    std::ofstream(sdp) << "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=encoder\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                       << "m=video " << port << " RTP/AVP 98\r\na=rtpmap:98 H264/90000\r\n";
    nlohmann::json probe;
    std::thread reader(
        [&]
        {
            // Eight seconds of stream time: an encoder that a loaded machine slows to a few
            // pictures a second still gives ffprobe ten frames to decode.
            const std::optional<std::string> out = Cmf::Test::RunTool(
                {"ffprobe", "-v", "error", "-protocol_whitelist", "file,udp,rtp", "-read_intervals", "%+8",
                 "-count_frames", "-show_streams", "-of", "json", sdp},
                false, 30000);
            probe = out ? nlohmann::json::parse(*out, nullptr, false) : nlohmann::json();
        });
    // A commit while ffprobe listens: the new pipeline starts with a key frame and its parameter sets.
    ASSERT_TRUE(m_Daemon.Set({"vcuencodeOutputLogFreq.1=1000"}));
    reader.join();
    ASSERT_TRUE(probe.contains("streams") && !probe["streams"].empty()) << probe.dump() << m_Daemon.Log();
    EXPECT_EQ(probe["streams"][0].value("codec_name", ""), "h264");
    EXPECT_EQ(probe["streams"][0].value("width", 0), 1280);
    EXPECT_EQ(probe["streams"][0].value("height", 0), 720);
    EXPECT_GE(std::stoi(probe["streams"][0].value("nb_read_frames", "0")), 10);
}
}  // namespace
