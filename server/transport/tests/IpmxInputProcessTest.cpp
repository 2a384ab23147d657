// The receive stream rows through the daemon, in a network namespace pair (root): quorvaled as a
// receiver in side A (eth0 10.231.0.1/24), the peer in side B. qvlctl writes the rows and source
// rows; tshark in B sees the unit's IGMP messages, and the kernel of side A shows its memberships
// (/proc/net/igmp, /proc/net/mcfilter) and forced IGMP version; ffmpeg in B sends an H.264 stream
// that the unit receives once it joined, a second quorvaled in B, a transmitter, sends the JPEG XS
// stream the unit decodes, and a Python sender there puts a gap into an RTP sequence. Without
// namespaces the test skips, except under CI (CI set), where it fails.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "sim/SimControlClient.h"
#include "testing/ChildProcess.h"
#include "testing/Eventually.h"
#include "testing/NetnsPair.h"
#include "testing/NetnsPairOrSkip.h"
#include "testing/PicturePsnr.h"
#include "testing/TempFolder.h"
#include "testing/TestPaths.h"
#include "testing/system/CDaemonHarness.h"
#include "testing/system/NetnsDaemonBoard.h"
#include "testing/system/PeerTransmitter.h"
#include "testing/system/VariableWatcher.h"
#include "transport/tests/KernelMembership.h"
#include "xp/CIpAddress.h"

namespace
{

using CSF::CDaemonHarness;
using std::chrono::milliseconds;

// IGMP fields of a captured message: type, version 3 record types, groups, sources.
const std::vector<std::string> IGMP_FIELDS = {"igmp.type", "igmp.record_type", "igmp.maddr", "igmp.saddr"};

// Whether a captured line holds all the parts.
bool HasLine(const std::vector<std::string>& lines, const std::vector<std::string>& parts)
{
    for (const std::string& line : lines)
    {
        bool all = true;
        for (const std::string& part : parts)
        {
            all = all && line.find(part) != std::string::npos;
        }
        if (all)
        {
            return true;
        }
    }
    return false;
}

class IpmxInputProcessTest : public ::testing::Test
{
protected:
    void SetUp() override { MakeNetnsPairOrSkip(m_Pair, {"/usr/bin/tshark"}); }

    void TearDown() override
    {
        m_ReceiverSim.Close();
        m_Transmitter.reset();
        if (m_Daemon)
        {
            static_cast<void>(m_Daemon->Stop());
        }
        m_Daemon.reset();
        m_Pair.reset();
    }

    // quorvaled in side A, a receiver; with `secondAdapter` its board also holds eth1, the
    // second NIC (connector 2), which AddSecondLink made in side A.
    void StartReceiver(bool secondAdapter = false)
    {
        CDaemonHarness::Options options;
        ASSERT_TRUE(NetnsDaemonBoard::Lay(*m_Pair, m_Folder.Path() + "/board", options));
        if (secondAdapter)
        {
            const std::string description = m_Folder.Path() + "/board/etc/quorvale/simboard.json";
            std::ifstream in(description);
            nlohmann::json board = nlohmann::json::parse(in, nullptr, false);
            ASSERT_FALSE(board.is_discarded());
            board["network"].push_back({{"name", "eth1"}, {"mac", "02:51:56:00:00:02"}});
            std::ofstream(description) << board.dump(2);
        }
        options.daemonPath = QVL_DAEMON_PATH;
        options.qvlctlPath = QVL_QVLCTL_PATH;
        m_Daemon = std::make_unique<CDaemonHarness>();
        ASSERT_TRUE(m_Daemon->Start(options)) << m_Daemon->Log();
    }

    // A file of side A's kernel ("/proc/net/igmp", ...); empty when it cannot be read.
    std::string KernelFileA(const std::string& path) const
    {
        std::string out;
        if (!ChildProcess::RunTool(m_Pair->InA({"cat", path}), &out))
        {
            ADD_FAILURE() << "cannot read " << path << " in side A";
        }
        return out;
    }

    // A second veth link between the sides: eth1, 10.232.0.1/24 in A and 10.232.0.2/24 in B.
    void AddSecondLink()
    {
        const std::string a = m_Pair->NameA();
        const std::string b = m_Pair->NameB();
        for (const std::vector<std::string>& step : std::vector<std::vector<std::string>>{
                 {"ip", "-n", a, "link", "add", "eth1", "type", "veth", "peer", "name", "eth1", "netns", b},
                 {"ip", "-n", a, "addr", "add", "10.232.0.1/24", "dev", "eth1"},
                 {"ip", "-n", b, "addr", "add", "10.232.0.2/24", "dev", "eth1"},
                 {"ip", "-n", a, "link", "set", "eth1", "up"},
                 {"ip", "-n", b, "link", "set", "eth1", "up"}})
        {
            ASSERT_TRUE(ChildProcess::RunTool(step)) << step[3] << " " << step[4];
        }
    }

    // Whether an interface of side A (eth0 unless named) is a member of the group.
    bool Member(const std::string& group, const std::string& interface = "eth0") const
    {
        return KernelMembership::Groups(KernelFileA("/proc/net/igmp"), interface).count(group) != 0;
    }

    // The include-mode sources of a group on eth0 from /proc/net/mcfilter, as "0x0a000005" texts.
    std::vector<std::string> IncludedSources(const std::string& group) const
    {
        std::vector<std::string> sources;
        for (const uint32_t source :
             KernelMembership::IncludedSources(KernelFileA("/proc/net/mcfilter"), "eth0", group))
        {
            char text[11];
            std::snprintf(text, sizeof text, "0x%08x", source);
            sources.push_back(text);
        }
        return sources;
    }

    // The IGMP messages side B saw until the capture ended, one a line.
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

    // Starts tshark in B for the IGMP messages that name `group` (other groups' reports, the PTP
    // groups' and the unit's other rows', come and go at their own times and are left out), for
    // at most a minute; AwaitIgmp ends it.
    void CaptureIgmp(ChildProcess& tshark, const std::string& group)
    {
        ASSERT_TRUE(
            m_Pair->CaptureInB(tshark, "igmp", 10000, IGMP_FIELDS,
                               {"-Y", "igmp.maddr == " + group, "-a", "duration:60", "-E", "aggregator=;"}))
            << tshark.Error() << tshark.Stderr();
    }

    // Waits (bounded) until the capture printed, for every entry of `messages`, a line holding all
    // its parts, then ends the capture; the lines it printed.
    static std::vector<std::string> AwaitIgmp(ChildProcess& tshark,
                                              const std::vector<std::vector<std::string>>& messages)
    {
        static_cast<void>(Eventually(
            [&]
            {
                const std::vector<std::string> lines = Lines(tshark.Stdout());
                return std::all_of(messages.begin(), messages.end(),
                                   [&](const std::vector<std::string>& parts)
                                   { return HasLine(lines, parts); });
            },
            milliseconds(30000), milliseconds(50)));
        static_cast<void>(tshark.Stop(SIGTERM));
        return Lines(tshark.Stdout());
    }

    // The pictures the receiver's JPEG XS decoder core decoded so far.
    uint64_t DecodedPictures()
    {
        nlohmann::json reply;
        if (!m_ReceiverSim.Call({{"model", "jpegxsdecoder"}, {"op", "jpegxs.state"}}, &reply))
        {
            return 0;
        }
        return reply.value("pictures", uint64_t{0});
    }

    TempFolder m_Folder{"qvl-ipmxinput-process"};
    std::unique_ptr<NetnsPair> m_Pair;
    std::unique_ptr<CDaemonHarness> m_Daemon;
    std::unique_ptr<PeerTransmitter> m_Transmitter;
    SimControlClient m_ReceiverSim;
};

// Memberships and their messages: version 2 joins and leaves at start, the forced version, an
// any-source version 3 join, an include record with both source rows, a single source replacing
// the rows, and two reports asked for giving two full reprogrammings.
TEST_F(IpmxInputProcessTest, JoinsLeavesAndSourceFiltersOnTheWire)
{
    ChildProcess start;
    CaptureIgmp(start, "239.192.1.3");
    StartReceiver();
    // Version 2 by default; the video and audio rows of the IP group selected by default (1)
    // join with the data rows of both groups.
    ASSERT_TRUE(EventuallyFromProcess([&] { return Member("239.192.1.3"); }))
        << KernelFileA("/proc/net/igmp");
    EXPECT_TRUE(Member("239.193.1.3"));
    EXPECT_FALSE(Member("239.193.1.1"));
    EXPECT_EQ(KernelFileA("/proc/sys/net/ipv4/conf/all/force_igmp_version"), "2\n");
    EXPECT_TRUE(HasLine(AwaitIgmp(start, {{"0x16", "239.192.1.3"}}), {"0x16", "239.192.1.3"}))
        << start.Stdout() << start.Stderr();
    ASSERT_TRUE(EventuallyFromProcess([&] { return Member("239.192.1.1") && Member("239.192.1.2"); }));

    // Version 3, then a report asked for: leave with an include record without sources, join
    // with an exclude record without sources (any source).
    ASSERT_TRUE(m_Daemon->Set({"igmpVersion.1=3"}));
    ASSERT_TRUE(EventuallyFromProcess(
        [&] { return KernelFileA("/proc/sys/net/ipv4/conf/all/force_igmp_version") == "3\n"; }));
    ChildProcess v3;
    CaptureIgmp(v3, "239.192.1.1");
    ASSERT_TRUE(m_Daemon->Set({"ipmxinputSendIgmpReport.1.1.1.1=1"}));
    const std::vector<std::string> any =
        AwaitIgmp(v3, {{"0x22", "3", "239.192.1.1"}, {"0x22", "4", "239.192.1.1"}});
    EXPECT_TRUE(HasLine(any, {"0x22", "3", "239.192.1.1"})) << v3.Stdout();  // to include {}
    EXPECT_TRUE(HasLine(any, {"0x22", "4", "239.192.1.1"})) << v3.Stdout();  // to exclude {}
    EXPECT_TRUE(IncludedSources("239.192.1.1").empty());

    // Two source rows: an include record naming both.
    ChildProcess include;
    CaptureIgmp(include, "239.192.1.1");
    std::string out;
    std::string err;
    ASSERT_EQ(m_Daemon->Qvlctl(
                  {"row-create", "IpmxInputIgmp", ".1.1.1.1.10.0.0.6", "ipmxinputigmpIpAddress=10.0.0.6"},
                  out, err),
              0)
        << err;
    ASSERT_EQ(m_Daemon->Qvlctl(
                  {"row-create", "IpmxInputIgmp", ".1.1.1.1.10.0.0.5", "ipmxinputigmpIpAddress=10.0.0.5"},
                  out, err),
              0)
        << err;
    ASSERT_TRUE(EventuallyFromProcess([&] { return IncludedSources("239.192.1.1").size() == 2; }))
        << KernelFileA("/proc/net/mcfilter");
    EXPECT_EQ(IncludedSources("239.192.1.1"), (std::vector<std::string>{"0x0a000005", "0x0a000006"}));
    const std::vector<std::string> both =
        AwaitIgmp(include, {{"0x22", "239.192.1.1", "10.0.0.5", "10.0.0.6"}});
    EXPECT_TRUE(HasLine(both, {"0x22", "239.192.1.1", "10.0.0.5", "10.0.0.6"})) << include.Stdout();

    // Refused source rows: a multicast source.
    EXPECT_NE(m_Daemon->Qvlctl(
                  {"row-create", "IpmxInputIgmp", ".1.1.1.1.239.1.1.1", "ipmxinputigmpIpAddress=239.1.1.1"},
                  out, err),
              0);
    EXPECT_NE(err.find("Only Unicast addresses are allowed in the IGMP filter"), std::string::npos) << err;

    // Single source: the rows are replaced by the one source's row.
    ASSERT_TRUE(m_Daemon->Set(
        {"ipmxinputIgmpSourceFilterMode.1.1.1.1=1", "ipmxinputSourceIpAddress.1.1.1.1=10.0.0.7"}));
    ASSERT_TRUE(EventuallyFromProcess(
        [&] { return IncludedSources("239.192.1.1") == std::vector<std::string>{"0x0a000007"}; }))
        << KernelFileA("/proc/net/mcfilter");
    EXPECT_EQ(m_Daemon->Get("ipmxinputigmpRowStatus.1.1.1.1.10.0.0.7"), "4");
    EXPECT_EQ(m_Daemon->Get("ipmxinputigmpIpAddress.1.1.1.1.10.0.0.5").rfind("<refused", 0), 0u);

    // Version 2 again: the leave of a reprogramming is a version 2 leave.
    ASSERT_TRUE(m_Daemon->Set({"igmpVersion.1=2", "ipmxinputSourceIpAddress.1.1.1.1=0.0.0.0"}));
    ASSERT_TRUE(EventuallyFromProcess(
        [&] { return KernelFileA("/proc/sys/net/ipv4/conf/all/force_igmp_version") == "2\n"; }));
    ASSERT_TRUE(EventuallyFromProcess([&] { return IncludedSources("239.192.1.1").empty(); }));
    // The report asked for twice: two full reprogrammings, the second leaving with a version 2
    // leave (the kernel sends one once its own report for the group went out).
    ChildProcess v2;
    CaptureIgmp(v2, "239.192.1.2");
    const size_t left = m_Daemon->BoardLogCount("Successfully left group (IGMP V2): 239.192.1.2");
    ASSERT_TRUE(m_Daemon->Set({"ipmxinputSendIgmpReport.1.1.2.1=1"}));
    ASSERT_TRUE(v2.WaitForStdout("0x16,,239.192.1.2")) << v2.Stdout();
    ASSERT_TRUE(m_Daemon->Set({"ipmxinputSendIgmpReport.1.1.2.1=1"}));
    const std::vector<std::string> twice = AwaitIgmp(v2, {{"0x17", "239.192.1.2"}});
    EXPECT_TRUE(HasLine(twice, {"0x17", "239.192.1.2"})) << v2.Stdout();
    EXPECT_EQ(m_Daemon->BoardLogCount("Successfully left group (IGMP V2): 239.192.1.2"), left + 2);
    EXPECT_TRUE(Member("239.192.1.2"));
    EXPECT_EQ(m_Daemon->Stop(), 0);
}

// An H.264 stream from the peer to group 2's video group arrives once the unit joined it: the
// row's connection and continuity read 1; with the output off the group is left and the
// connection falls to 2.
TEST_F(IpmxInputProcessTest, AStreamIsReceivedOnlyOnceJoined)
{
    StartReceiver();
    ChildProcess ffmpeg;
    ASSERT_TRUE(ffmpeg.Start(m_Pair->InB({"ffmpeg",
                                          "-hide_banner",
                                          "-loglevel",
                                          "error",
                                          "-re",
                                          "-f",
                                          "lavfi",
                                          "-i",
                                          "testsrc=size=320x240:rate=25",
                                          "-t",
                                          "60",
                                          "-c:v",
                                          "libx264",
                                          "-preset",
                                          "ultrafast",
                                          "-tune",
                                          "zerolatency",
                                          "-f",
                                          "rtp",
                                          "rtp://239.193.1.1:5004?ttl=1"})))
        << ffmpeg.Error();
    ASSERT_TRUE(m_Daemon->Set({"outputState.0=1"}));
    // Video of group 1 selected: group 2's video row neither joins nor receives.
    ASSERT_TRUE(m_Daemon->Reaches("ipmxinputConnectionStatus.2.1.1.1", "2"));
    EXPECT_FALSE(Member("239.193.1.1"));

    ASSERT_TRUE(m_Daemon->Set({"inputselectionIpGroup.0=2"}));
    ASSERT_TRUE(EventuallyFromProcess([&] { return Member("239.193.1.1"); }));
    EXPECT_TRUE(m_Daemon->Reaches("ipmxinputConnectionStatus.2.1.1.1", "1"));
    EXPECT_TRUE(m_Daemon->Reaches("ipmxinputContinuityStatus.2.1.1.1", "1"));

    ASSERT_TRUE(m_Daemon->Set({"outputState.0=2"}));
    ASSERT_TRUE(EventuallyFromProcess([&] { return !Member("239.193.1.1"); }));
    EXPECT_TRUE(m_Daemon->Reaches("ipmxinputConnectionStatus.2.1.1.1", "2"));
    static_cast<void>(ffmpeg.Stop(SIGTERM));
    EXPECT_EQ(m_Daemon->Stop(), 0);
}

// Two units: the transmitter in side B sends its JPEG XS stream to row .1.1.1.1's default group;
// the receiver, selecting IP group 1 (its default), joins it, reads the row connected and
// decodes what arrives: its decoder reports the transmitter's picture size and scan type and
// decoding, and its core counts pictures (the JPEG XS path's pictures go from the FPGA's core to
// the output, no frame reader in between).
TEST_F(IpmxInputProcessTest, AReceiverDecodesATransmittersJpegXsStream)
{
    StartReceiver();
    ASSERT_TRUE(EventuallyFromProcess([&] { return m_ReceiverSim.ConnectRoot(m_Daemon->Root(), 5000); }));
    EXPECT_EQ(DecodedPictures(), 0u);
    m_Transmitter = std::make_unique<PeerTransmitter>();
    ASSERT_TRUE(
        m_Transmitter->Start(*m_Pair, m_Folder.Path() + "/transmitter", QVL_DAEMON_PATH, QVL_QVLCTL_PATH));
    ASSERT_TRUE(m_Daemon->Set({"outputState.0=1", "inputselectionPrimary.0=3", "inputselectionIpGroup.0=1"}));
    ASSERT_TRUE(EventuallyFromProcess([&] { return Member("239.192.1.1"); }));
    EXPECT_TRUE(m_Daemon->Reaches("ipmxinputConnectionStatus.1.1.1.1", "1"));
    EXPECT_TRUE(m_Daemon->Reaches("videodecodeWidth.1", "1280"));
    EXPECT_EQ(m_Daemon->Get("videodecodeHeight.1"), "720");
    EXPECT_EQ(m_Daemon->Get("videodecodeScanType.1"), "2") << "progressive";
    EXPECT_EQ(m_Daemon->Get("videodecodeFrameRate.1"), "8") << "60 Hz, from the stream's support box";
    EXPECT_TRUE(m_Daemon->Reaches("videodecodeStatus.1", "1"));
    const uint64_t decoded = DecodedPictures();
    EXPECT_GT(decoded, 0u);
    EXPECT_TRUE(EventuallyFromProcess([&] { return DecodedPictures() > decoded; })) << "pictures keep coming";

    // The HDMI output shows the core's picture while it decodes the stream, saved as PNG. The
    // model decodes no pixels: the picture the sender stands for is given to the core.
    const std::string picture = m_Daemon->Root() + "/tmp/jpegxs.yuyv";
    ASSERT_TRUE(ChildProcess::RunTool({"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                       "testsrc2=size=640x360", "-frames:v", "1", "-vf",
                                       "scale=out_color_matrix=bt709:out_range=tv", "-pix_fmt", "yuyv422",
                                       "-f", "rawvideo", picture}));
    ASSERT_TRUE(m_ReceiverSim.Call({{"model", "jpegxsdecoder"},
                                    {"op", "jpegxs.picture"},
                                    {"file", "/tmp/jpegxs.yuyv"},
                                    {"width", 640},
                                    {"height", 360}}));
    const std::string png = m_Daemon->Root() + "/tmp/output.png";
    nlohmann::json shot;
    ASSERT_TRUE(EventuallyFromProcess(
        [&]
        {
            shot = nlohmann::json();
            return m_ReceiverSim.Call({{"model", "outputframe"}, {"op", "snapshot"}, {"file", png}}, &shot, 30000) &&
                   shot.value("background", "") == "jpegxs";
        }))
        << shot.dump();
    std::string log;
    const std::optional<double> db =
        PicturePsnr::Measure(png, {"-f", "rawvideo", "-pix_fmt", "yuyv422", "-s", "640x360", "-i", picture},
                             shot["width"].get<unsigned>(), shot["height"].get<unsigned>(), &log);
    ASSERT_TRUE(db.has_value()) << log;
    std::cout << "output frame against the JPEG XS core's picture: PSNR " << *db << " dB" << std::endl;
    EXPECT_GE(*db, 35.0) << log;
    EXPECT_EQ(m_Transmitter->Stop(), 0);
    EXPECT_EQ(m_Daemon->Stop(), 0);
}

// An RTP sequence with a gap, sent by the peer to group 1's data row (joined from the start):
// its continuity reads 1 while the sequence runs on, 2 at the poll after the gap, then 1 again.
TEST_F(IpmxInputProcessTest, AGapInTheSequenceShowsAsADiscontinuity)
{
    StartReceiver();
    ASSERT_TRUE(m_Daemon->Set({"outputState.0=1"}));
    ASSERT_TRUE(EventuallyFromProcess([&] { return Member("239.192.1.3"); }));
    EXPECT_EQ(m_Daemon->Get("ipmxinputContinuityStatus.1.1.3.1"), "0") << "no packet yet";
    const std::string port = m_Daemon->Get("ipmxinputPort.1.1.3.1");
    // 50 packets a second for 5 s, then 5 sequence numbers skipped, then 7 s more.
    const std::string sender =
        "import socket, struct, time\n"
        "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
        "seq = 0\n"
        "for i in range(600):\n"
        "    if i == 250: seq += 5\n"
        "    s.sendto(struct.pack('!BBHII', 0x80, 100, seq & 0xFFFF, i * 1800, 0x1234) + bytes(100),"
        " ('239.192.1.3', " +
        port +
        "))\n"
        "    seq += 1\n"
        "    time.sleep(0.02)\n";
    // The 2 lasts one poll: a watch hears it where a reader polling on a loaded machine may not.
    VariableWatcher continuity(*m_Daemon, "ipmxinputContinuityStatus.1.1.3.1");
    ChildProcess python;
    ASSERT_TRUE(python.Start(m_Pair->InB({"python3", "-c", sender}))) << python.Error();
    std::vector<std::string> heard;
    for (int notices = 0; notices < 20 && heard.size() < 3; ++notices)
    {
        const std::vector<std::string> next = continuity.Next(1);
        if (next.empty())
        {
            break;
        }
        if (heard.empty() || heard.back() != next.front())
        {
            heard.push_back(next.front());
        }
    }
    EXPECT_EQ(heard, (std::vector<std::string>{"1", "2", "1"}));
    EXPECT_EQ(m_Daemon->Get("ipmxinputConnectionStatus.1.1.3.1"), "1");
    static_cast<void>(python.Stop(SIGTERM));
    EXPECT_EQ(m_Daemon->Stop(), 0);
}

// The data row of group 1 moved from connector 1 to connector 2: the unit leaves the group on
// eth0, where tshark in the peer sees the leave, the old port's receive entry is stopped, the new
// port's written, and the group joined on eth1.
TEST_F(IpmxInputProcessTest, AConnectorChangeMovesTheMembershipAndTheChannel)
{
    AddSecondLink();
    StartReceiver(true);
    ASSERT_TRUE(EventuallyFromProcess([&] { return m_ReceiverSim.ConnectRoot(m_Daemon->Root(), 5000); }));
    ASSERT_TRUE(EventuallyFromProcess([&] { return Member("239.192.1.3"); }))
        << KernelFileA("/proc/net/igmp");
    EXPECT_FALSE(Member("239.192.1.3", "eth1"));
    const auto entry = [&](unsigned port)
    {
        nlohmann::json reply;
        static_cast<void>(m_ReceiverSim.Call(
            {{"model", "ippacketengine"}, {"op", "rx_entry"}, {"port", port}, {"cpu", 2}}, &reply));
        return reply.value("control", uint64_t{0});
    };
    EXPECT_NE(entry(0) & 0x80000000U, 0u);

    ChildProcess leave;
    CaptureIgmp(leave, "239.192.1.3");
    ASSERT_TRUE(m_Daemon->Set({"ipmxinputConnector.1.1.3.1=2"}));
    ASSERT_TRUE(EventuallyFromProcess([&] { return Member("239.192.1.3", "eth1"); }))
        << KernelFileA("/proc/net/igmp");
    EXPECT_FALSE(Member("239.192.1.3"));
    EXPECT_EQ(entry(0) & 0x80000000U, 0u) << "the old port stopped";
    EXPECT_NE(entry(1) & 0x80000000U, 0u) << "the new port written";
    EXPECT_TRUE(HasLine(AwaitIgmp(leave, {{"0x17", "239.192.1.3"}}), {"0x17", "239.192.1.3"}))
        << leave.Stdout() << leave.Stderr();
    EXPECT_EQ(m_Daemon->Stop(), 0);
}

}  // namespace
