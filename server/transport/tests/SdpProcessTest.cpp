// SDP files through the daemon, in a network namespace pair (root): quorvaled in side A
// (eth0 10.231.0.1/24), the peer in side B. As a transmitter, qvlctl asks for the SDP files and
// tshark in B finds the JPEG XS stream at the address and port the video file names; as a
// receiver, a file put into the upload folder and handed over with qvlctl points the receive
// rows at its streams; and a transmitter in side B sends to a receiver in side A that was
// pointed at it by the transmitter's own video file. Without namespaces the test skips, except
// under CI (CI set), where it fails.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "cmf/Sdp.h"
#include "cmf/tests/SdpTransform.h"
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
#include "transport/tests/JpegXsCoreControl.h"

namespace
{

using CSF::CDaemonHarness;
using std::chrono::milliseconds;

class SdpProcessTest : public ::testing::Test
{
protected:
    void SetUp() override { MakeNetnsPairOrSkip(m_Pair, {"/usr/bin/tshark"}); }

    void TearDown() override
    {
        m_Sim.Close();
        for (std::unique_ptr<CDaemonHarness>* daemon : {&m_Daemon, &m_Sender})
        {
            if (*daemon)
            {
                static_cast<void>((*daemon)->Stop());
            }
            daemon->reset();
        }
        m_Pair.reset();
    }

    // quorvaled on a board of its own in side A, or in side B (the same board: its adapter is
    // that side's eth0). A transmitter's simulation is then what m_Sim talks to.
    std::unique_ptr<CDaemonHarness> Start(bool transmitter, bool sideB = false)
    {
        CDaemonHarness::Options options;
        const std::string board = m_Folder.Path() + (sideB ? "/board-b" : "/board");
        if (!NetnsDaemonBoard::Lay(*m_Pair, board, options))
        {
            return nullptr;
        }
        if (sideB)
        {
            options.launcher = CDaemonHarness::InNamespace(m_Pair->NameB());
        }
        options.daemonPath = QVL_DAEMON_PATH;
        options.qvlctlPath = QVL_QVLCTL_PATH;
        auto daemon = std::make_unique<CDaemonHarness>();
        if (!daemon->Start(options) || (transmitter && !daemon->BecomeTransmitter()))
        {
            ADD_FAILURE() << daemon->Log();
            return nullptr;
        }
        if (transmitter && !EventuallyFromProcess([&] { return m_Sim.ConnectRoot(daemon->Root(), 5000); }))
        {
            ADD_FAILURE() << "no simulation control socket under " << daemon->Root();
            return nullptr;
        }
        return daemon;
    }

    std::string Read(const std::string& unitPath) const { return ReadFrom(*m_Daemon, unitPath); }

    static std::string ReadFrom(const CDaemonHarness& daemon, const std::string& unitPath)
    {
        std::ifstream in(daemon.Root() + unitPath, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

    TempFolder m_Folder{"qvl-sdp-process"};
    std::unique_ptr<NetnsPair> m_Pair;
    std::unique_ptr<CDaemonHarness> m_Daemon;
    std::unique_ptr<CDaemonHarness> m_Sender;  // the transmitter in side B
    SimControlClient m_Sim;
};

// The generated video file names the stream the unit sends: tshark in the peer sees JPEG XS
// packets (payload type 112) at the file's address and port.
TEST_F(SdpProcessTest, VideoFileNamesTheStreamOnTheWire)
{
    m_Daemon = Start(true);
    ASSERT_NE(m_Daemon, nullptr);
    ASSERT_TRUE(
        m_Daemon->Set({"ipmxoutputDestinationIpAddress.1.1.1.1=239.192.9.9",
                       "ipmxoutputDestinationPort.1.1.1.1=5010", "networksettingsHostnameNew.0=enc-7"}));
    ASSERT_TRUE(m_Daemon->Set({"sdpoutputSdpGenerate.0=1"}));
    ASSERT_TRUE(m_Daemon->Reaches("sdpoutputSdpGenerateStatus.0", "1")) << m_Daemon->Log();
    EXPECT_EQ(m_Daemon->Get("sdpoutputVideoSdpUrl.0"), "/sdp/video_enc-7.sdp");

    const std::string text = Read("/rfs/active/sdp/video_enc-7.sdp");
    Cmf::Sdp sdp;
    ASSERT_TRUE(sdp.SetMessage(text)) << text;
    ASSERT_EQ(sdp.GetVideoInfo().size(), 2u) << text;
    const Cmf::Sdp::VideoInfo_t& video = sdp.GetVideoInfo()[0];
    EXPECT_EQ(video.address, "239.192.9.9");
    EXPECT_EQ(video.port, "5010");
    EXPECT_EQ(video.sourceAddress, NetnsPair::kAddressA);
    const Cmf::Test::SdpTransform oracle(text);
    EXPECT_EQ(oracle["media.0.rtp.0.codec"], "jxsv");
    EXPECT_EQ(oracle["media.0.fmtp.0.params.SSN"], "ST2110-22:2022");
    EXPECT_EQ(oracle["media.0.tsRefClocks.0.clksrc"], "localmac");
    EXPECT_EQ(Read("/rfs/active/sdp/video_enc-7.sdp.txt"), text);

    ChildProcess capture;
    ASSERT_TRUE(m_Pair->CaptureInB(capture,
                                   "udp and dst host " + video.address + " and dst port " + video.port, 5,
                                   {"rtp.p_type"}, {"-d", "udp.port==" + video.port + ",rtp"}))
        << capture.Error() << capture.Stderr();
    StartJpegXsCore(m_Sim);
    ASSERT_EQ(capture.Wait(milliseconds(20000)), 0) << capture.Stderr() << m_Daemon->Log();
    EXPECT_EQ(capture.Stdout(), "112\n112\n112\n112\n112\n");
    EXPECT_EQ(m_Daemon->Stop(), 0);
}

// An uploaded file points the receive rows at its streams, reports 1 and is gone; one over
// 4096 bytes reports 5 and changes nothing.
TEST_F(SdpProcessTest, UploadPointsTheReceiveRows)
{
    m_Daemon = Start(false);
    ASSERT_NE(m_Daemon, nullptr);
    const std::string row = CSF::COid::Str2Oid("VideoSdp", false);
    const std::string sdp =
        "v=0\r\no=- 1 1 IN IP4 10.231.0.2\r\ns=-\r\nt=0 0\r\n"
        "m=video 5010 RTP/AVP 112\r\nc=IN IP4 239.192.9.9/32\r\na=rtpmap:112 jxsv/90000\r\n"
        "a=fmtp:112 sampling=YCbCr-4:2:2; width=1920; height=1080; exactframerate=60; depth=10\r\n";
    const std::string upload = m_Daemon->Root() + "/mnt/upload/";
    std::filesystem::create_directories(upload);
    std::ofstream(upload + "big.sdp", std::ios::binary) << sdp << std::string(4097 - sdp.size(), '\n');
    ASSERT_TRUE(m_Daemon->Set({"uploadFileName" + row + "=big.sdp", "uploadProcessFile" + row + "=1"}));
    EXPECT_TRUE(m_Daemon->Reaches("uploadFileStatus" + row, "5"));
    EXPECT_NE(m_Daemon->Get("ipmxinputIpAddress.1.1.1.1"), "239.192.9.9");

    std::ofstream(upload + "video.sdp", std::ios::binary) << sdp;
    ASSERT_TRUE(m_Daemon->Set({"uploadFileName" + row + "=video.sdp", "uploadProcessFile" + row + "=1"}));
    EXPECT_TRUE(m_Daemon->Reaches("uploadFileStatus" + row, "1"));
    EXPECT_TRUE(m_Daemon->Reaches("ipmxinputIpAddress.1.1.1.1", "239.192.9.9"));
    EXPECT_EQ(m_Daemon->Get("ipmxinputPort.1.1.1.1"), "5010");
    EXPECT_FALSE(std::filesystem::exists(upload + "video.sdp"));
    EXPECT_EQ(m_Daemon->Stop(), 0);
}

// Two units: the transmitter's video row moved to 239.192.9.9:5010, its generated video file
// uploaded on the receiver's "VideoSdp" row; the receiver, whose row pointed elsewhere, then
// receives the stream.
TEST_F(SdpProcessTest, ReceiverFollowsTheSendersVideoFile)
{
    m_Sender = Start(true, true);
    ASSERT_NE(m_Sender, nullptr);
    m_Daemon = Start(false);
    ASSERT_NE(m_Daemon, nullptr);
    ASSERT_TRUE(m_Sender->Set({"ipmxoutputDestinationIpAddress.1.1.1.1=239.192.9.9",
                               "ipmxoutputDestinationPort.1.1.1.1=5010", "sdpoutputSdpGenerate.0=1"}));
    ASSERT_TRUE(m_Sender->Reaches("sdpoutputSdpGenerateStatus.0", "1")) << m_Sender->Log();
    ASSERT_TRUE(m_Daemon->Set({"outputState.0=1", "inputselectionIpGroup.0=1"}));
    StartJpegXsCore(m_Sim);
    ASSERT_TRUE(m_Daemon->Reaches("ipmxinputConnectionStatus.1.1.1.1", "2"));

    const std::string row = CSF::COid::Str2Oid("VideoSdp", false);
    std::filesystem::create_directories(m_Daemon->Root() + "/mnt/upload");
    // The file the URL names ("/sdp/" is served from the SDP folder).
    const std::string url = m_Sender->Get("sdpoutputVideoSdpUrl.0");
    ASSERT_EQ(url.rfind("/sdp/video_", 0), 0u) << url;
    const std::string file = ReadFrom(*m_Sender, "/rfs/active/sdp/" + url.substr(5));
    ASSERT_NE(file.find("m=video"), std::string::npos) << file;
    std::ofstream(m_Daemon->Root() + "/mnt/upload/video.sdp", std::ios::binary) << file;
    ASSERT_TRUE(m_Daemon->Set({"uploadFileName" + row + "=video.sdp", "uploadProcessFile" + row + "=1"}));
    EXPECT_TRUE(m_Daemon->Reaches("uploadFileStatus" + row, "1"));
    EXPECT_EQ(m_Daemon->Get("ipmxinputIpAddress.1.1.1.1"), "239.192.9.9");
    EXPECT_TRUE(m_Daemon->Reaches("ipmxinputConnectionStatus.1.1.1.1", "1")) << m_Daemon->Log();
    EXPECT_EQ(m_Daemon->Stop(), 0);
    EXPECT_EQ(m_Sender->Stop(), 0);
}

}  // namespace
