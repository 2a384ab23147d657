// The transport stream that reaches outside receivers over loopback UDP: ffprobe listening on
// the URL recognises it, tshark on lo sees the datagram size, and the time stamps of a stream
// that crosses the 33-bit wrap arrive in order, none refused by the muxer (socat receives the
// datagrams into a file, ffprobe reads its packets). A missing tool fails the test
// (tools/install-deps installs them); capturing on lo needs root or the capture capability.
#include "codec/MpegIpOutput.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <thread>

#include "codec/tests/TsOutputSupport.h"
#include "testing/ChildProcess.h"
#include "testing/Eventually.h"
#include "testing/LogCapture.h"
#include "testing/TempFolder.h"

namespace
{

using namespace std::chrono_literals;

constexpr size_t DATAGRAM = 1316;
constexpr uint64_t WRAP = MpegIpOutput::PTS_LOOP_VALUE;

// "key=value" fields of ffprobe's flat output lines.
std::map<std::string, std::string> Fields(const std::string& text)
{
    std::map<std::string, std::string> fields;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line))
    {
        const size_t eq = line.find('=');
        if (eq != std::string::npos)
        {
            std::string value = line.substr(eq + 1);
            if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            {
                value = value.substr(1, value.size() - 2);
            }
            fields[line.substr(0, eq)] = value;
        }
    }
    return fields;
}

// A live source hands over one picture per frame period; the tests run four times faster than
// that, which the receivers' socket buffers take without loss on a loaded machine.
void PaceLikeALiveSource()
{
    std::this_thread::sleep_for(10ms);
}

class MpegIpOutputStream : public ::testing::TestWithParam<bool>
{
};

TEST_P(MpegIpOutputStream, ReachesFfprobeAndTsharkOverUdpAt25Mbits)
{
    const bool hevc = GetParam();
    const std::vector<Cmf::VideoAccessUnit> units = TsTest::ClipUnits(hevc);
    ASSERT_FALSE(units.empty());
    const uint16_t port = TsTest::FreePort(SOCK_DGRAM);
    ASSERT_NE(port, 0);
    const std::string url = "udp://127.0.0.1:" + std::to_string(port);

    ChildProcess tshark;
    ASSERT_TRUE(tshark.Start({"tshark", "-i", "lo", "-f", "udp dst port " + std::to_string(port), "-l", "-T",
                              "fields", "-e", "udp.length"}))
        << tshark.Error();
    ASSERT_TRUE(EventuallyFromProcess(
        [&] { return tshark.Stderr().find("Capturing on") != std::string::npos || tshark.HasEnded(); }));
    ASSERT_FALSE(tshark.HasEnded()) << tshark.Stderr();

    // ffprobe reads until it knows the stream, then prints and ends.
    ChildProcess ffprobe;
    ASSERT_TRUE(ffprobe.Start(
        {"ffprobe", "-v", "error", "-probesize", "2000000", "-analyzeduration", "2000000", "-show_entries",
         "format=format_name,nb_streams:stream=codec_name,width,height", "-of", "flat", url}))
        << ffprobe.Error();
    ASSERT_TRUE(EventuallyFromProcess([&] { return TsTest::UdpPortTaken(port) || ffprobe.HasEnded(); }));
    ASSERT_FALSE(ffprobe.HasEnded()) << ffprobe.Stderr();

    MpegIpOutput output;
    output.Configure(TsTest::ClipConfig(hevc, 25000000), hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
    LogCapture log(TsTest::OUTPUT_LOG);
    ASSERT_EQ(output.OpenOutput(url), 0);
    EXPECT_EQ(output.GetMuxerOption("muxrate"), "27000000");

    // The clip over and over, with stamps counting on, until ffprobe has seen enough.
    const auto end = std::chrono::steady_clock::now() + 30s;
    uint64_t frame = 0;
    while (!ffprobe.HasEnded() && std::chrono::steady_clock::now() < end)
    {
        output.ReceiveAccessUnit(
            TsTest::Stamped(units[frame % units.size()], frame * TsTest::TICKS_PER_FRAME));
        ++frame;
        PaceLikeALiveSource();
    }
    EXPECT_EQ(output.CloseOutput(), 0);
    EXPECT_EQ(log.Count("Error muxing packet"), 0u);

    ASSERT_TRUE(ffprobe.HasEnded()) << ffprobe.Stderr();
    ASSERT_EQ(ffprobe.Wait(), 0) << ffprobe.Stderr();
    const auto fields = Fields(ffprobe.Stdout());
    EXPECT_EQ(fields.at("format.format_name"), "mpegts");
    EXPECT_EQ(fields.at("format.nb_streams"), "1");
    EXPECT_EQ(fields.at("streams.stream.0.codec_name"), hevc ? "hevc" : "h264");
    EXPECT_EQ(fields.at("streams.stream.0.width"), std::to_string(TsTest::CLIP_WIDTH));
    EXPECT_EQ(fields.at("streams.stream.0.height"), std::to_string(TsTest::CLIP_HEIGHT));

    ASSERT_NE(tshark.Stop(SIGINT, 20s), -1);
    // Every datagram carries seven transport packets; only the last, flushed at close, may be
    // shorter (whole transport packets still). UDP lengths count the 8-byte header.
    std::istringstream lines(tshark.Stdout());
    std::string line;
    size_t full = 0;
    std::vector<size_t> others;
    while (std::getline(lines, line))
    {
        const size_t length = std::stoul(line) - 8;
        if (length == DATAGRAM)
        {
            ++full;
        }
        else
        {
            others.push_back(length);
        }
    }
    EXPECT_GE(full, 100u) << tshark.Stderr();
    ASSERT_LE(others.size(), 1u);
    for (size_t length : others)
    {
        EXPECT_EQ(length % 188, 0u) << length;
    }
}

INSTANTIATE_TEST_SUITE_P(Codecs, MpegIpOutputStream, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info)
                         { return info.param ? "Hevc" : "Avc"; });

// Stamps 8 589 930 000 then 1 000: the second has wrapped and is written as 8 589 935 592, and
// the ones after it are shifted by 2^33 as well. In the transport stream's 33-bit fields the
// stamps then run on by one frame period each; a stamp written as it came would step back and
// the muxer would refuse it. Each picture arrives in three parts with its stamp, as the encoder
// hands over slices with per-slice output: each is one whole packet in the stream.
TEST(MpegIpOutputStream, PicturesGivenInSlicesAreOnePacketAndStampsCountOnAcrossTheWrap)
{
    const std::vector<Cmf::VideoAccessUnit> units = TsTest::ClipUnits(false);
    ASSERT_GE(units.size(), 12u);
    TempFolder folder("qvl-ts");
    const std::string capture = folder.Path() + "/capture.ts";
    const uint16_t port = TsTest::FreePort(SOCK_DGRAM);
    ASSERT_NE(port, 0);

    ChildProcess socat;
    ASSERT_TRUE(
        socat.Start({"socat", "-u", "UDP4-RECV:" + std::to_string(port) + ",bind=127.0.0.1,rcvbuf=4194304",
                     "CREATE:" + capture}))
        << socat.Error();
    ASSERT_TRUE(EventuallyFromProcess([&] { return TsTest::UdpPortTaken(port) || socat.HasEnded(); }));
    ASSERT_FALSE(socat.HasEnded()) << socat.Stderr();

    // A low rate keeps the whole stream small.
    MpegIpOutput output;
    output.Configure(TsTest::ClipConfig(false, 1000000), AV_CODEC_ID_H264);
    LogCapture log(TsTest::OUTPUT_LOG);
    ASSERT_EQ(output.OpenOutput("udp://127.0.0.1:" + std::to_string(port)), 0);
    std::vector<uint64_t> stamps = {8589930000ull, 1000};
    while (stamps.size() < 12)
    {
        stamps.push_back(stamps.back() + TsTest::TICKS_PER_FRAME);
    }
    for (size_t i = 0; i < stamps.size(); ++i)
    {
        for (const Cmf::VideoAccessUnit& slice : TsTest::InParts(units[i], 3))
        {
            output.ReceiveAccessUnit(TsTest::Stamped(slice, stamps[i]));
        }
        PaceLikeALiveSource();
    }
    EXPECT_EQ(output.CloseOutput(), 0);
    EXPECT_EQ(log.Count("ReceiveAccessUnit(): Loop PTS 8589935592"), 1u);
    EXPECT_EQ(log.Count("Loop PTS"), 1u);
    EXPECT_EQ(log.Count("Error muxing packet"), 0u);

    // A null transport packet sent after the stream marks its end in the capture.
    const std::vector<uint8_t> marker = TsTest::NullTransportPacket();
    ASSERT_TRUE(TsTest::SendDatagram(port, marker));
    EXPECT_TRUE(EventuallyFromProcess([&] { return TsTest::EndsWith(capture, marker); }));
    ASSERT_NE(socat.Stop(SIGTERM, 10s), -1);

    const auto text = Cmf::Test::RunTool({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                          "packet=pts,size", "-of", "csv=p=0", capture});
    ASSERT_TRUE(text) << "ffprobe failed on the capture";
    std::vector<uint64_t> written;
    std::istringstream lines(*text);
    std::string line;
    while (std::getline(lines, line))
    {
        // "175408,5120" ("175408,5120," where a field list ends in a separator) and empty lines
        // between packets.
        line.erase(line.find_last_not_of(",") + 1);
        if (!line.empty())
        {
            ASSERT_EQ(line.find_first_not_of("0123456789,"), std::string::npos) << *text;
            const size_t comma = line.find(',');
            ASSERT_NE(comma, std::string::npos) << *text;
            // The muxer puts an access unit delimiter (6 bytes) before an H.264 picture without one.
            EXPECT_EQ(std::stoull(line.substr(comma + 1)), units[written.size()].GetSize() + 6)
                << "packet " << written.size() << " is its whole picture";
            written.push_back(std::stoull(line.substr(0, comma)));
        }
    }
    ASSERT_EQ(written.size(), stamps.size()) << *text;
    for (size_t i = 1; i < written.size(); ++i)
    {
        // 8 589 935 592 - 8 589 930 000 = 5592 after the wrap, one frame period after that.
        const uint64_t step = (written[i] - written[i - 1]) % WRAP;
        EXPECT_EQ(step, i == 1 ? 5592u : TsTest::TICKS_PER_FRAME) << "packet " << i;
    }
}

}  // namespace
