// The media-info blocks on the wire, in a network namespace pair (root), with quorvaled in side A:
// - as a transmitter: the IPMX engine model sends each block the RTCP controller wrote as an RTCP
//   sender report to the stream's port + 1 (5005 for the default 5004); tshark in side B decodes
//   them as RTCP;
// - as a receiver: a peer in side B sends a sender's video block to IP group 1's video group on
//   port 5005; the unit publishes the sender's format and its clock recovery follows the block's
//   measured clock;
// - two units: a transmitter in side B (testing/system/PeerTransmitter.h) sends its blocks, a
//   receiver in side A selecting IP group 1 takes them: it publishes the sender's format and
//   timing standard, its clock recovery follows the sender's measured clock, and valid audio
//   blocks keep an uploaded AES67 description switched off.
// Without namespaces the tests skip, except under CI (CI set), where they fail.
//
// Wireshark reads the words after the sender information as a profile-specific extension whose
// length counts bytes; the block's info header (0x5831 and the words that follow) counts words,
// so tshark marks the packet malformed after the extension. The test checks the RTCP packet
// itself instead: its length field agrees with the datagram, and the extension tshark finds is
// the block's info header.
#include <gtest/gtest.h>

#include <csignal>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "csf/COid.h"
#include "sim/SimControlClient.h"
#include "testing/ChildProcess.h"
#include "testing/Eventually.h"
#include "testing/NetnsPair.h"
#include "testing/NetnsPairOrSkip.h"
#include "testing/TempFolder.h"
#include "testing/TestPaths.h"
#include "testing/system/CDaemonHarness.h"
#include "testing/system/NetnsDaemonBoard.h"
#include "testing/system/PeerTransmitter.h"

namespace
{
using CSF::CDaemonHarness;
using std::chrono::milliseconds;

class RtcpProcessTest : public ::testing::Test
{
protected:
    void SetUp() override { MakeNetnsPairOrSkip(m_Pair, {"/usr/bin/tshark"}); }

    void TearDown() override
    {
        m_Sim.Close();
        if (m_Peer.IsRunning())
        {
            static_cast<void>(m_Peer.Stop(SIGTERM));
        }
        if (m_Daemon)
        {
            static_cast<void>(m_Daemon->Stop());
        }
        m_Daemon.reset();
        m_Pair.reset();
    }

    void StartDaemon()
    {
        m_Daemon =
            NetnsDaemonBoard::Start(*m_Pair, m_Folder.Path() + "/board", QVL_DAEMON_PATH, QVL_QVLCTL_PATH);
        ASSERT_NE(m_Daemon, nullptr);
    }

    TempFolder m_Folder{"qvl-rtcp-process"};
    ChildProcess m_Peer;
    SimControlClient m_Sim;
    std::unique_ptr<NetnsPair> m_Pair;
    std::unique_ptr<CDaemonHarness> m_Daemon;
};

// The unit's four blocks: the video blocks of both IP groups (length field 50), the audio block
// of IP group 1 (36) and of IP group 2 (37), each one whole sender report in its datagram.
TEST_F(RtcpProcessTest, TransmitterSendsItsBlocksAsSenderReports)
{
    constexpr int REPORTS = 12;  // three seconds of the four reports
    ChildProcess capture;
    ASSERT_TRUE(m_Pair->CaptureInB(capture, "udp and dst port 5005", REPORTS,
                                   {"rtcp.pt", "rtcp.length", "udp.length", "rtcp.senderssrc",
                                    "rtcp.profile-specific-extension.type", "rtcp.timestamp.ntp.msw"},
                                   {"-d", "udp.port==5005,rtcp", "-E", "occurrence=f"}))
        << capture.Error() << capture.Stderr();
    StartDaemon();
    ASSERT_TRUE(m_Daemon->BecomeTransmitter()) << m_Daemon->Log();

    ASSERT_EQ(capture.Wait(milliseconds(20000)), 0) << capture.Stderr() << m_Daemon->Log();
    // NTP seconds of now: the engine stamps each report with the host's clock.
    const uint64_t now = static_cast<uint64_t>(std::time(nullptr)) + 2208988800ULL;
    std::set<unsigned> lengths;
    std::istringstream lines(capture.Stdout());
    int count = 0;
    for (std::string line; std::getline(lines, line); ++count)
    {
        std::vector<std::string> f;
        std::istringstream fields(line);
        for (std::string field; std::getline(fields, field, ',');)
        {
            f.push_back(field);
        }
        ASSERT_EQ(f.size(), 6U) << line;
        EXPECT_EQ(f[0], "200") << line;
        const auto length = static_cast<unsigned>(std::stoul(f[1]));
        EXPECT_EQ(std::stoul(f[2]), 8 + (length + 1) * 4) << "UDP header and the whole report: " << line;
        EXPECT_EQ(f[3], "0x12345678") << line;
        EXPECT_EQ(f[4], "22577") << "0x5831, the info header: " << line;
        const uint64_t ntp = std::stoull(f[5]);
        EXPECT_LE(ntp, now + 1) << line;
        EXPECT_GE(ntp + 60, now) << line;
        lengths.insert(length);
    }
    EXPECT_EQ(count, REPORTS) << capture.Stdout();
    EXPECT_EQ(lengths, (std::set<unsigned>{36, 37, 50})) << capture.Stdout();
}
// A sender's video block of 1920x1080p59.94 (CTA-861 totals, measured clock 148351648 Hz) in a
// sender report, five times a second, to IP group 1's default video group and RTCP port.
const char* const PEER_SENDER = R"(
import socket, struct, time
def text(t, n):
    b = (t.encode() + bytes(4 * n))[:4 * n]
    return list(struct.unpack(">%dI" % n, b))
w = [0] * 51
w[0], w[1], w[7], w[8] = 0x80C80032, 0x12345678, 0x5831002B, 0x01000000
w[9:25] = text("localmac=02-00-00-00-00-99", 16)
w[25:28] = text("sender", 3)
w[28] = 0x00030016
w[29:33] = text("YCbCr-4:2:2", 4)
w[33] = (10 << 24) | (1 << 23) | (1 << 8) | 1
w[34:37] = text("NARROW", 3)
w[37:42] = text("BT709", 5)
w[42:46] = text("SDR", 4)
w[46], w[47], w[49], w[50] = (1920 << 16) | 1080, (60000 << 10) | 1001, 148351648, (2200 << 16) | 1125
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 1)
s.bind(("", 5005))
while True:
    s.sendto(struct.pack(">51I", *w), ("239.192.1.1", 5005))
    time.sleep(0.2)
)";

TEST_F(RtcpProcessTest, ReceiverPublishesTheSendersFormatAndFollowsItsClock)
{
    ASSERT_TRUE(m_Peer.Start(m_Pair->InB({"python3", "-c", PEER_SENDER}))) << m_Peer.Error();
    StartDaemon();
    ASSERT_TRUE(
        m_Daemon->Set({"inputselectionIpGroup.0=1", "inputselectionAudioIpGroup.0=1", "outputState.0=1"}));
    ASSERT_TRUE(m_Daemon->Reaches("inputselectionActiveSrc.0", "3"));
    // The stream's packets arriving, as the FPGA's input activity counter of video channel 0
    // shows them to the clock recovery.
    ASSERT_TRUE(EventuallyFromProcess([&] { return m_Sim.ConnectRoot(m_Daemon->Root(), 5000); }));
    nlohmann::json reply;
    ASSERT_TRUE(m_Sim.Call(
        {{"model", "clockrecovery"}, {"op", "set_input_activity"}, {"channel", 0}, {"value", 100000}},
        &reply))
        << reply.dump();
    EXPECT_TRUE(m_Daemon->Reaches("videodecodeNativeFormat.1", "41")) << m_Peer.Stderr();
    EXPECT_TRUE(m_Daemon->Reaches("videodecodeNativeTimingStandard.1", "1"));
    EXPECT_TRUE(m_Daemon->Reaches("videodecodeNativeChromaFormat.1", "3"));
    EXPECT_TRUE(m_Daemon->Reaches("videodecodeNativeColorimetry.1", "3"));
    EXPECT_TRUE(m_Daemon->Reaches("clockrecoveryCurrentRtcpClock.1", "148351648"));
}

// The receiver selects IP group 1 for video and audio and takes the transmitter's blocks from
// the default groups' RTCP ports. Video: the transmitter's output format and timing standard
// become the receiver's native ones, and the measured clock its clock recovery's RTCP clock.
// Audio: while valid blocks arrive, the AES67 switch turned on reads off again at the next poll
// (every 100 ms); an audio upload pointing the audio row at a group nobody sends to stays
// pending until a poll finds no valid block (2 s after the last one), which publishes it with
// the switch on.
TEST_F(RtcpProcessTest, AReceiverFollowsATransmittersBlocks)
{
    StartDaemon();
    PeerTransmitter transmitter;
    ASSERT_TRUE(
        transmitter.Start(*m_Pair, m_Folder.Path() + "/transmitter", QVL_DAEMON_PATH, QVL_QVLCTL_PATH));
    CDaemonHarness& sender = transmitter.Daemon();
    // What the transmitter's encoder published once its output settled.
    std::string format;
    std::string timing;
    std::string clock;
    ASSERT_TRUE(EventuallyFromProcess(
        [&]
        {
            format = sender.Get("videoencodeOutputFormat.1");
            timing = sender.Get("videoencodeOutputTimingStandard.1");
            clock = sender.Get("videoencodeOutputMeasuredClock.1");
            return format != "0" && format[0] != '<' && timing[0] != '<' && clock != "0" && clock[0] != '<';
        }))
        << format << " " << clock << sender.Log();

    ASSERT_TRUE(m_Daemon->Set({"outputState.0=1", "inputselectionPrimary.0=3", "inputselectionIpGroup.0=1",
                               "inputselectionAudioIpGroup.0=1"}));
    ASSERT_TRUE(m_Daemon->Reaches("inputselectionActiveSrc.0", "3"));
    EXPECT_TRUE(m_Daemon->Reaches("videodecodeNativeFormat.1", format));
    EXPECT_EQ(m_Daemon->Get("videodecodeNativeTimingStandard.1"), timing);
    // The transmitter's clock is that of the picture its processing hands the encoder, which may
    // settle after the format is published: the receiver's is the one sent now.
    std::string received;
    EXPECT_TRUE(EventuallyFromProcess(
        [&]
        {
            clock = sender.Get("videoencodeOutputMeasuredClock.1");
            received = m_Daemon->Get("clockrecoveryCurrentRtcpClock.1");
            return received == clock;
        }))
        << clock << " sent, " << received << " received";
    EXPECT_NE(clock, "0");

    for (int poll = 0; poll < 2; ++poll)
    {
        ASSERT_TRUE(m_Daemon->Set({"st2110inputaudioAes67Enable.1=1"}));
        EXPECT_TRUE(m_Daemon->Reaches("st2110inputaudioAes67Enable.1", "2"))
            << "valid audio blocks, pass " << poll;
    }
    const std::string row = CSF::COid::Str2Oid("AudioSdp", false);
    const std::string upload = m_Daemon->Root() + "/mnt/upload/";
    std::filesystem::create_directories(upload);
    std::ofstream(upload + "audio.sdp", std::ios::binary)
        << "v=0\r\no=- 1 1 IN IP4 10.231.0.9\r\ns=-\r\nt=0 0\r\n"
           "m=audio 5030 RTP/AVP 97\r\nc=IN IP4 239.192.9.8/32\r\na=rtpmap:97 L24/48000/2\r\na=ptime:1\r\n";
    ASSERT_TRUE(m_Daemon->Set({"uploadFileName" + row + "=audio.sdp", "uploadProcessFile" + row + "=1"}));
    EXPECT_TRUE(m_Daemon->Reaches("uploadFileStatus" + row, "1"));
    EXPECT_EQ(m_Daemon->Get("ipmxinputIpAddress.1.1.2.1"), "239.192.9.8");
    EXPECT_TRUE(m_Daemon->Reaches("st2110inputaudioAes67Enable.1", "1")) << m_Daemon->Log();
    EXPECT_EQ(m_Daemon->Get("st2110inputaudioAes67ChannelNumber.1"), "2");
    EXPECT_EQ(m_Daemon->Get("videodecodeNativeFormat.1"), format) << "the video blocks still arrive";
}
}  // namespace
