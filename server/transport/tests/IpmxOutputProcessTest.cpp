// The transmit stream rows through the daemon, in a network namespace pair (root): quorvaled as
// a transmitter in side A (eth0 10.231.0.1/24), the peer in side B (10.231.0.2). qvlctl writes
// the rows; tshark in B sees the unit's ARP requests for a unicast receiver and the JPEG XS
// stream the encoder core model sends on the row's channel, and the packet engine model's channel
// table (read through the board's control socket) shows what the FPGA was given; ffprobe there
// decodes the H.264 stream the encoder sends through the transmit ring. Without namespaces the
// test skips, except under CI (CI set), where it fails.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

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
#include "transport/tests/JpegXsCoreControl.h"
#include "xp/CIpAddress.h"
#include "xp/CMacAddress.h"

namespace
{

using CSF::CDaemonHarness;
using std::chrono::milliseconds;

const std::vector<std::string> RTP_ON_5004 = {"-d", "udp.port==5004,rtp"};
const std::vector<std::string> RTP_FIELDS = {"rtp.p_type", "rtp.ssrc", "ip.dsfield"};

class IpmxOutputProcessTest : public ::testing::Test
{
protected:
    void SetUp() override { MakeNetnsPairOrSkip(m_Pair, {"/usr/bin/tshark"}); }

    void TearDown() override
    {
        m_Sim.Close();
        if (m_Daemon)
        {
            static_cast<void>(m_Daemon->Stop());
        }
        m_Daemon.reset();
        m_Pair.reset();
    }

    // quorvaled in side A, a transmitter on a board whose only adapter is eth0, with the stored
    // settings given.
    void StartTransmitter(const std::vector<std::string>& settings = {})
    {
        m_Daemon =
            NetnsDaemonBoard::Start(*m_Pair, m_Folder.Path() + "/board", QVL_DAEMON_PATH, QVL_QVLCTL_PATH);
        ASSERT_NE(m_Daemon, nullptr);
        // The relink to the transmitter's image waits on the main schedule behind the start-up
        // work: restart only once it is done. Settings are kept over a second restart.
        ASSERT_TRUE(m_Daemon->BecomeTransmitter()) << m_Daemon->Log();
        if (!settings.empty())
        {
            ASSERT_TRUE(m_Daemon->Set(settings));
            ASSERT_TRUE(m_Daemon->Restart()) << m_Daemon->Log();
        }
        ASSERT_TRUE(EventuallyFromProcess([&] { return m_Sim.ConnectRoot(m_Daemon->Root(), 5000); }));
    }

    // The transmit channel the packet engine model holds.
    nlohmann::json TxChannel(unsigned port, unsigned channel)
    {
        nlohmann::json reply;
        EXPECT_TRUE(m_Sim.Call(
            {{"model", "ippacketengine"}, {"op", "tx_channel"}, {"port", port}, {"channel", channel}},
            &reply))
            << reply.dump();
        return reply;
    }

    // The lines a capture printed.
    static std::vector<std::string> Lines(const std::string& text)
    {
        std::vector<std::string> lines;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);)
        {
            lines.push_back(line);
        }
        return lines;
    }

    TempFolder m_Folder{"qvl-ipmxoutput-process"};
    std::unique_ptr<NetnsPair> m_Pair;
    std::unique_ptr<CDaemonHarness> m_Daemon;
    SimControlClient m_Sim;
};

TEST_F(IpmxOutputProcessTest, RefusesReservedGroupsAndFindsAUnicastReceiverByArp)
{
    ChildProcess tshark;
    ASSERT_TRUE(m_Pair->CaptureInB(tshark,
                                   "arp and arp[6:2] == 1 and src host " + std::string(NetnsPair::kAddressA),
                                   1, {"arp.src.proto_ipv4", "arp.dst.proto_ipv4", "eth.src"}))
        << tshark.Error() << tshark.Stderr();
    StartTransmitter();

    // The link's own groups are refused with the validator's message; a media group passes.
    for (const char* group : {"224.0.0.251", "224.0.1.129"})
    {
        std::string out;
        std::string err;
        EXPECT_NE(m_Daemon->Qvlctl({"set", std::string("ipmxoutputDestinationIpAddress.1.1.1.1=") + group},
                                   out, err),
                  0);
        EXPECT_NE(err.find("Invalid IPMX multicast address. Addresses in range 224.0.0.0 - 224.0.1.255 are "
                           "forbidden."),
                  std::string::npos)
            << group << ": " << err;
    }
    ASSERT_TRUE(m_Daemon->Set({"ipmxoutputDestinationIpAddress.1.1.1.1=224.0.2.1"}));
    ASSERT_TRUE(EventuallyFromProcess([&] { return TxChannel(0, 0)["destMac"] == 0x01005E000201ULL; }))
        << TxChannel(0, 0).dump();

    // A unicast receiver: zeros at once, then the peer's MAC once the unit's ARP request (from
    // eth0, about 2000 ms later) was answered.
    ASSERT_TRUE(m_Daemon->Set({"ipmxoutputDestinationIpAddress.1.1.1.1=10.231.0.2"}));
    ASSERT_EQ(tshark.Wait(milliseconds(20000)), 0) << tshark.Stderr();
    const std::string ownMac = m_Pair->MacA();
    EXPECT_EQ(tshark.Stdout(), "10.231.0.1,10.231.0.2," + ownMac + "\n");

    XP::CMacAddress peer;
    ASSERT_TRUE(peer.Set(m_Pair->MacB()));
    ASSERT_TRUE(EventuallyFromProcess([&] { return TxChannel(0, 0)["destMac"] == peer.GetMacInt(); }))
        << TxChannel(0, 0).dump() << m_Daemon->Log();
    const nlohmann::json channel = TxChannel(0, 0);
    EXPECT_EQ(channel["destIp"], XP::CIpAddress(NetnsPair::kAddressB).GetIpInt());
    EXPECT_EQ(channel["srcIp"], XP::CIpAddress(NetnsPair::kAddressA).GetIpInt());
    EXPECT_EQ(channel["srcPort"], 5004u);
    EXPECT_EQ(channel["tos"], 0x90u);
    EXPECT_EQ(m_Daemon->Stop(), 0);
}

// The JPEG XS stream of row .1.1.1.1 on the wire: to its default group as RFC 9134 packets with
// the row's SSRC and type of service, then to a unicast receiver once ARP found it; the same
// address written again stops the channel until the receiver is found again; a receiver in
// another subnet gets it through the gateway.
TEST_F(IpmxOutputProcessTest, JpegXsStreamReachesTheGroupThenAUnicastReceiver)
{
    ChildProcess multicast;
    ASSERT_TRUE(m_Pair->CaptureInB(multicast, "udp and dst host 239.192.1.1 and dst port 5004", 10,
                                   RTP_FIELDS, RTP_ON_5004))
        << multicast.Error() << multicast.Stderr();
    // The adapter's gateway is read when the output starts.
    StartTransmitter({std::string("networkadapterGateway.1=") + NetnsPair::kAddressB});
    StartJpegXsCore(m_Sim);
    ASSERT_EQ(multicast.Wait(milliseconds(20000)), 0) << multicast.Stderr() << m_Daemon->Log();
    const std::vector<std::string> lines = Lines(multicast.Stdout());
    EXPECT_EQ(lines.size(), 10u) << multicast.Stdout();
    for (const std::string& line : lines)
    {
        EXPECT_EQ(line, "112,0x12345678,0x90")
            << "payload type, SSRC, type of service of a group 1 video row";
    }

    ChildProcess unicast;
    ASSERT_TRUE(m_Pair->CaptureInB(unicast, "udp and dst host 10.231.0.2 and dst port 5004", 5, RTP_FIELDS,
                                   RTP_ON_5004))
        << unicast.Error() << unicast.Stderr();
    ASSERT_TRUE(m_Daemon->Set({"ipmxoutputDestinationIpAddress.1.1.1.1=10.231.0.2"}));
    ASSERT_EQ(unicast.Wait(milliseconds(20000)), 0) << unicast.Stderr() << m_Daemon->Log();
    const std::vector<std::string> unicastLines = Lines(unicast.Stdout());
    EXPECT_EQ(unicastLines.size(), 5u) << unicast.Stdout();
    for (const std::string& line : unicastLines)
    {
        EXPECT_EQ(line, "112,0x12345678,0x90");
    }

    // The same address written again: zeros until the receiver's MAC is found once more. The
    // peer keeps silent to ARP and the unit's side forgets it meanwhile, so the zeros last until
    // the peer answers again: a poll on a loaded machine misses zeros that last a moment.
    XP::CMacAddress peer;
    ASSERT_TRUE(peer.Set(m_Pair->MacB()));
    ASSERT_EQ(TxChannel(0, 0)["destMac"], peer.GetMacInt());
    ASSERT_TRUE(ChildProcess::RunTool(
        m_Pair->InB({"ip", "link", "set", "dev", NetnsPair::kInterface, "arp", "off"})));
    ASSERT_TRUE(ChildProcess::RunTool(m_Pair->InA({"ip", "neigh", "flush", "dev", NetnsPair::kInterface})));
    ASSERT_TRUE(m_Daemon->Set({"ipmxoutputDestinationIpAddress.1.1.1.1=10.231.0.2"}));
    EXPECT_TRUE(EventuallyFromProcess([&] { return TxChannel(0, 0)["destMac"] == 0; }))
        << TxChannel(0, 0).dump();
    ASSERT_TRUE(
        ChildProcess::RunTool(m_Pair->InB({"ip", "link", "set", "dev", NetnsPair::kInterface, "arp", "on"})));
    EXPECT_TRUE(EventuallyFromProcess([&] { return TxChannel(0, 0)["destMac"] == peer.GetMacInt(); }))
        << TxChannel(0, 0).dump();

    // A receiver behind a gateway in the peer: the unit finds the gateway's MAC and the stream
    // leaves for the far address through it.
    ASSERT_TRUE(ChildProcess::RunTool(
        m_Pair->InA({"ip", "route", "add", "10.232.0.0/24", "via", NetnsPair::kAddressB})));
    ChildProcess routed;
    ASSERT_TRUE(m_Pair->CaptureInB(routed, "udp and dst host 10.232.0.5 and dst port 5004", 5, RTP_FIELDS,
                                   RTP_ON_5004))
        << routed.Error() << routed.Stderr();
    ASSERT_TRUE(m_Daemon->Set({"ipmxoutputDestinationIpAddress.1.1.1.1=10.232.0.5"}));
    ASSERT_EQ(routed.Wait(milliseconds(20000)), 0) << routed.Stderr() << m_Daemon->Log();
    EXPECT_EQ(Lines(routed.Stdout()), std::vector<std::string>(5, "112,0x12345678,0x90"));
    const nlohmann::json channel = TxChannel(0, 0);
    EXPECT_EQ(channel["destIp"], XP::CIpAddress("10.232.0.5").GetIpInt());
    EXPECT_EQ(channel["destMac"], peer.GetMacInt()) << "the gateway's MAC";
    EXPECT_EQ(m_Daemon->Stop(), 0);
}

// The H.264 stream of row .2.1.1.1 on the wire: the board's encoder, its input at 1280x720p60,
// sends through the transmit ring on channel 3 to the row's default group; ffprobe in the peer
// decodes it through an SDP, and tshark there sees the row's SSRC and group 2's type of service.
TEST_F(IpmxOutputProcessTest, H264StreamReachesItsGroupAndDecodes)
{
    ChildProcess capture;
    ASSERT_TRUE(m_Pair->CaptureInB(capture, "udp and dst host 239.193.1.1 and dst port 5004", 10, RTP_FIELDS,
                                   RTP_ON_5004))
        << capture.Error() << capture.Stderr();
    StartTransmitter();
    // The manual format: the encoder need not wait for the HDMI input's status runs.
    ASSERT_TRUE(m_Daemon->Set(
        {"videoencodeFormatMode.2=2", "videoencodeManualResolution.2=1", "videoencodeManualFrameRate.2=8"}));
    nlohmann::json reply;
    // The ring's packetiser drains only when asked to: 100 times a second.
    ASSERT_TRUE(m_Sim.Call({{"model", "txring"}, {"op", "set_rate"}, {"hz", 100}}, &reply)) << reply.dump();
    ASSERT_TRUE(SimHdmiSource(m_Sim, SIM_HDMI_720P30));

    const std::string sdp = m_Folder.Path() + "/h264.sdp";
    std::ofstream(sdp) << "v=0\r\no=- 1 1 IN IP4 " << NetnsPair::kAddressA
                       << "\r\ns=h264\r\nc=IN IP4 239.193.1.1/32\r\nt=0 0\r\n"
                       << "m=video 5004 RTP/AVP 98\r\na=rtpmap:98 H264/90000\r\n";
    ChildProcess ffprobe;
    // Eight seconds of stream time: the software encoder falls behind on a loaded machine.
    ASSERT_TRUE(m_Pair->ProbeInB(ffprobe, sdp, "239.193.1.1", 8)) << ffprobe.Error() << ffprobe.Stderr();
    // A commit while ffprobe listens: the new pipeline starts with a key frame and its parameter sets.
    ASSERT_TRUE(m_Daemon->Set({"vcuencodeOutputLogFreq.1=1000"}));
    ASSERT_EQ(ffprobe.Wait(milliseconds(30000)), 0) << ffprobe.Stderr() << m_Daemon->Log();
    const nlohmann::json probe = nlohmann::json::parse(ffprobe.Stdout(), nullptr, false);
    ASSERT_TRUE(probe.contains("streams") && !probe["streams"].empty()) << ffprobe.Stdout();
    EXPECT_EQ(probe["streams"][0].value("codec_name", ""), "h264");
    EXPECT_EQ(probe["streams"][0].value("width", 0), 1280);
    EXPECT_EQ(probe["streams"][0].value("height", 0), 720);
    // The software encoder falls behind on a loaded machine (4 pictures in three seconds seen
    // there): a few decoded pictures show the stream decodes.
    EXPECT_GE(std::stoi(probe["streams"][0].value("nb_read_frames", "0")), 5);

    ASSERT_EQ(capture.Wait(milliseconds(20000)), 0) << capture.Stderr();
    const std::vector<std::string> lines = Lines(capture.Stdout());
    EXPECT_EQ(lines.size(), 10u) << capture.Stdout();
    for (const std::string& line : lines)
    {
        EXPECT_EQ(line, "98,0x12345678,0x00") << "payload type, SSRC, type of service of a group 2 video row";
    }
    EXPECT_EQ(m_Daemon->Stop(), 0);
}

}  // namespace
