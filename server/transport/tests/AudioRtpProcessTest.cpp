// The IP audio stream on the wire, in a network namespace pair (root):
// - a transmitter in side A sends its IP group 1 audio as ST 2110-30 (L24, payload type 97):
//   tshark in side B decodes the RTP with the row's packet time (sequence +1, time stamp + the
//   packet's frames each packet), and ffmpeg there, reading the unit's own audio SDP file,
//   decodes the board's tone, whose pitch and level sox measures;
// - a transmitter in side B (testing/system/PeerTransmitter.h) and a receiver in side A that
//   selects IP group 1 audio: the receiver's board plays the sender's tone;
// - a sender in side B with gaps, a late packet and garbage: the receiver counts each and plays
//   on.
// Without namespaces the tests skip, except under CI (CI set), where they fail.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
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
#include "testing/system/CDaemonHarness.h"
#include "testing/system/NetnsDaemonBoard.h"
#include "testing/system/PeerTransmitter.h"
#include "xp/Str.h"

namespace
{
using CSF::CDaemonHarness;
using std::chrono::milliseconds;

// The board's tone: 1 kHz at half of full scale, so an RMS of 0.5 / sqrt(2).
constexpr double TONE_HZ = 1000;
constexpr double TONE_RMS = 0.3536;

struct SoxStat_t
{
    double hz = 0;
    double rms = 0;
};

// What sox's "stat" finds in the first channel of a file; `format` describes a raw file.
SoxStat_t SoxStat(const std::string& path, const std::vector<std::string>& format = {})
{
    std::vector<std::string> argv = {"sox"};
    argv.insert(argv.end(), format.begin(), format.end());
    argv.insert(argv.end(), {path, "-n", "remix", "1", "stat"});
    ChildProcess sox;
    if (sox.Run(argv) != 0)
    {
        ADD_FAILURE() << "sox could not read " << path << ": " << sox.Stderr();
        return {};
    }
    const std::string out = sox.Stderr();
    auto field = [&out](const char* name)
    {
        const size_t at = out.find(name);
        return at == std::string::npos ? 0.0 : std::atof(out.c_str() + at + std::strlen(name));
    };
    return {field("Rough   frequency:"), field("RMS     amplitude:")};
}

// The lines of a tool's output (tshark's, a packet a line).
std::vector<std::string> Lines(const std::string& out)
{
    std::vector<std::string> lines = XP::Str::Split(out, '\n');
    if (!lines.empty() && lines.back().empty())
    {
        lines.pop_back();
    }
    return lines;
}

// What tshark prints of one RTP packet with AUDIO_RTP_FIELDS.
struct AudioRtpRow_t
{
    unsigned type = 0;
    unsigned marker = 0;
    uint16_t sequence = 0;
    uint32_t timestamp = 0;
    size_t udpLength = 0;
};
const std::vector<std::string> AUDIO_RTP_FIELDS = {"rtp.p_type", "rtp.marker", "rtp.seq", "rtp.timestamp", "udp.length"};

// The rows of a capture of AUDIO_RTP_FIELDS; a line that does not read fails the test.
std::vector<AudioRtpRow_t> AudioRtpRows(const std::string& out)
{
    std::vector<AudioRtpRow_t> rows;
    for (const std::string& line : Lines(out))
    {
        AudioRtpRow_t row;
        char comma = 0;
        unsigned sequence = 0;
        std::istringstream in(line);
        in >> row.type >> comma >> row.marker >> comma >> sequence >> comma >> row.timestamp >> comma >> row.udpLength;
        EXPECT_TRUE(in) << line;
        row.sequence = static_cast<uint16_t>(sequence);
        rows.push_back(row);
    }
    return rows;
}

class AudioRtpProcessTest : public ::testing::Test
{
protected:
    void SetUp() override { MakeNetnsPairOrSkip(m_Pair, {"/usr/bin/tshark", "/usr/bin/ffmpeg", "/usr/bin/sox"}); }

    // The daemon stops as its harness goes, before the namespaces it runs in.
    void TearDown() override
    {
        m_Sim.Close();
        m_Daemon.reset();
        m_Pair.reset();
    }

    // quorvaled in side A; a transmitter when asked, with the settings given.
    void StartDaemon(bool transmitter, const std::vector<std::string>& settings = {})
    {
        m_Daemon =
            NetnsDaemonBoard::Start(*m_Pair, m_Folder.Path() + "/board", QVL_DAEMON_PATH, QVL_QVLCTL_PATH);
        ASSERT_NE(m_Daemon, nullptr);
        if (transmitter)
        {
            ASSERT_TRUE(m_Daemon->BecomeTransmitter()) << m_Daemon->Log();
        }
        if (!settings.empty())
        {
            ASSERT_TRUE(m_Daemon->Set(settings));
        }
        ASSERT_TRUE(EventuallyFromProcess([&] { return m_Sim.ConnectRoot(m_Daemon->Root(), 5000); }));
    }

    nlohmann::json Model(const std::string& model, nlohmann::json request)
    {
        request["model"] = model;
        nlohmann::json reply;
        EXPECT_TRUE(m_Sim.Call(request, &reply)) << reply.dump();
        return reply;
    }

    // The receiver's board records what it plays from the network until it holds `frames`.
    std::string RecordReceived(uint64_t frames)
    {
        const std::string file = "/var/sim/audio-in.s32";
        Model("audiorx", {{"op", "capture"}, {"file", file}});
        const uint64_t start = Model("audiorx", {{"op", "status"}})["frames"];
        EXPECT_TRUE(Eventually([&] { return Model("audiorx", {{"op", "status"}})["frames"] >= start + frames; },
                               std::chrono::seconds(30), milliseconds(100)))
            << Model("audiorx", {{"op", "status"}}).dump() << m_Daemon->Log();
        Model("audiorx", {{"op", "stop"}});
        return m_Daemon->Root() + file;
    }

    // Whether port 0 has an enabled receive entry for channel 1 (IP group 1 audio).
    bool AudioEntryEnabled()
    {
        for (unsigned cpu = 0; cpu < 16; ++cpu)
        {
            nlohmann::json reply;
            if (!m_Sim.Call({{"model", "ippacketengine"}, {"op", "rx_entry"}, {"port", 0}, {"cpu", cpu}}, &reply))
            {
                continue;
            }
            const uint32_t control = reply.value("control", 0U);
            if ((control & 0x80000000U) != 0 && ((control >> 12) & 0xFFU) == 1)
            {
                return true;
            }
        }
        return false;
    }

    // Whether side A's eth0 is a member of the group.
    bool Joined(const std::string& group) const
    {
        std::string out;
        if (!ChildProcess::RunTool({"ip", "-n", m_Pair->NameA(), "maddr", "show", "dev", NetnsPair::kInterface}, &out))
        {
            return false;
        }
        return (out + "\n").find("inet  " + group + "\n") != std::string::npos ||
               out.find("inet  " + group + " ") != std::string::npos;
    }

    TempFolder m_Folder{"qvl-audiortp-process"};
    std::unique_ptr<NetnsPair> m_Pair;
    std::unique_ptr<CDaemonHarness> m_Daemon;
    SimControlClient m_Sim;
};

// The transmitted audio row on the wire, for both packet times: tshark reads every packet as
// L24 stereo RTP of payload type 97 whose sequence and time stamp advance by one packet, and
// ffmpeg, given the unit's own audio SDP file, decodes the board's tone at its pitch and level.
TEST_F(AudioRtpProcessTest, PcmLeavesAsSt2110AndDecodesThroughTheUnitsSdp)
{
    StartDaemon(true, {"networksettingsHostnameNew.0=tx-a"});
    const std::string group = m_Daemon->Get("ipmxoutputDestinationIpAddress.1.1.2.1");
    const std::string port = m_Daemon->Get("ipmxoutputDestinationPort.1.1.2.1");
    ASSERT_EQ(group.rfind("239.", 0), 0u) << group;

    struct Case_t
    {
        const char* interval;  // st2110outputaudioPacketInterval
        uint32_t frames;       // per packet at 48 kHz
    };
    // The manual mode first: while the mode is auto the unit writes the interval back.
    ASSERT_TRUE(m_Daemon->Set({"st2110outputaudioPacketIntervalMode.1=2"}));
    for (const Case_t& c : {Case_t{"1", 6}, Case_t{"2", 48}})
    {
        SCOPED_TRACE(std::string("packet interval ") + c.interval);
        ASSERT_TRUE(m_Daemon->Set({std::string("st2110outputaudioPacketInterval.1=") + c.interval}));
        ASSERT_TRUE(Eventually([&] { return Model("audiotx", {{"op", "status"}})["packet_frames"] == c.frames; }))
            << Model("audiotx", {{"op", "status"}}).dump() << m_Daemon->Log();
        ChildProcess capture;
        ASSERT_TRUE(m_Pair->CaptureInB(capture, "udp and dst host " + group + " and dst port " + port, 40,
                                       AUDIO_RTP_FIELDS,
                                       {"-d", "udp.port==" + port + ",rtp"}))
            << capture.Error() << capture.Stderr();
        ASSERT_EQ(capture.Wait(milliseconds(20000)), 0) << capture.Stderr() << m_Daemon->Log();
        const std::vector<AudioRtpRow_t> rows = AudioRtpRows(capture.Stdout());
        ASSERT_EQ(rows.size(), 40u) << capture.Stdout();
        const size_t length = 8 + 12 + size_t{c.frames} * 2 * 3;
        // A loaded machine may cost the capture a packet now and then: each step's time stamp
        // still advances by the packet's frames per sequence number it skipped.
        unsigned nextInLine = 0;
        for (size_t i = 0; i < rows.size(); ++i)
        {
            SCOPED_TRACE(i);
            EXPECT_EQ(rows[i].type, 97u);
            EXPECT_EQ(rows[i].udpLength, length);
            if (i > 0)
            {
                const auto step = static_cast<uint16_t>(rows[i].sequence - rows[i - 1].sequence);
                EXPECT_TRUE(step >= 1 && step < 1000) << step;
                EXPECT_EQ(rows[i].timestamp - rows[i - 1].timestamp, step * c.frames);
                nextInLine += step == 1 ? 1 : 0;
            }
        }
        EXPECT_GE(nextInLine, 35u) << capture.Stdout();
    }

    // The unit's audio SDP file, as a user would fetch it, read by ffmpeg in the peer.
    ASSERT_TRUE(m_Daemon->Set({"sdpoutputSdpGenerate.0=1"}));
    ASSERT_TRUE(m_Daemon->Reaches("sdpoutputSdpGenerateStatus.0", "1")) << m_Daemon->Log();
    const std::string url = m_Daemon->Get("sdpoutputAudioSdpUrl.0");
    ASSERT_EQ(url, "/sdp/audio_tx-a.sdp");
    const std::string sdp = m_Folder.Path() + "/audio.sdp";
    std::filesystem::copy_file(m_Daemon->Root() + "/rfs/active" + url, sdp);
    const std::string wav = m_Folder.Path() + "/audio.wav";
    ChildProcess ffmpeg;
    ASSERT_TRUE(ffmpeg.Start(m_Pair->InB({"ffmpeg", "-v", "error", "-protocol_whitelist", "file,udp,rtp", "-i", sdp,
                                          "-t", "2", "-y", wav})))
        << ffmpeg.Error();
    ASSERT_EQ(ffmpeg.Wait(milliseconds(30000)), 0) << ffmpeg.Stderr() << m_Daemon->Log();
    const SoxStat_t stat = SoxStat(wav);
    EXPECT_NEAR(stat.hz, TONE_HZ, 10);
    EXPECT_NEAR(stat.rms, TONE_RMS, 0.01);
    EXPECT_EQ(m_Daemon->Stop(), 0);
}

// A receiver selecting IP group 1 audio plays what a transmitter in the peer sends: the tone
// comes out at its pitch and level as L24 stereo of payload type 97, with next to nothing lost.
TEST_F(AudioRtpProcessTest, AReceiverPlaysATransmittersPcm)
{
    StartDaemon(false);
    PeerTransmitter transmitter;
    ASSERT_TRUE(
        transmitter.Start(*m_Pair, m_Folder.Path() + "/transmitter", QVL_DAEMON_PATH, QVL_QVLCTL_PATH));
    // 1 ms packets: 1000 a second rather than 8000, which a loaded machine starves less.
    ASSERT_TRUE(transmitter.Daemon().Set({"st2110outputaudioPacketIntervalMode.1=2"}));
    ASSERT_TRUE(transmitter.Daemon().Set({"st2110outputaudioPacketInterval.1=2"}));
    ASSERT_TRUE(m_Daemon->Set({"outputState.0=1", "inputselectionPrimary.0=3", "inputselectionIpGroup.0=1",
                               "inputselectionAudioIpGroup.0=1"}));
    const std::string path = RecordReceived(96000);
    const SoxStat_t stat = SoxStat(path, {"-t", "raw", "-r", "48000", "-e", "signed", "-b", "32", "-c", "2"});
    EXPECT_NEAR(stat.hz, TONE_HZ, 10);
    EXPECT_NEAR(stat.rms, TONE_RMS, 0.01);
    const nlohmann::json status = Model("audiorx", {{"op", "status"}});
    EXPECT_EQ(status["payload_type"], 97);
    EXPECT_EQ(status["channels"], 2);
    EXPECT_EQ(status["bits"], 24);
    EXPECT_EQ(status["bad"], 0);
    // A veth pair loses nothing by itself, but a receiving process starved on a loaded machine
    // overflows its socket now and then (1.3% of 125 us packets seen under a load of 47 on 8
    // cores): a few percent at most.
    EXPECT_LE(status["lost"].get<uint64_t>() + status["late"].get<uint64_t>(), status["packets"].get<uint64_t>() / 20)
        << status.dump();
    EXPECT_EQ(transmitter.Stop(), 0);
}

// An AES67 stream described by an uploaded SDP, sent by a script in the peer with five packets
// missing, one sent again late and three that are no L24 stereo: the receiver counts each kind,
// drops the bad and the late ones and plays every other packet.
TEST_F(AudioRtpProcessTest, AReceiverCountsGapsLateAndGarbageAndPlaysOn)
{
    StartDaemon(false, {"outputState.0=1", "inputselectionPrimary.0=3", "inputselectionIpGroup.0=1",
                        "inputselectionAudioIpGroup.0=1"});
    const std::string row = CSF::COid::Str2Oid("AudioSdp", false);
    const std::string upload = m_Daemon->Root() + "/mnt/upload/";
    std::filesystem::create_directories(upload);
    std::ofstream(upload + "audio.sdp", std::ios::binary)
        << "v=0\r\no=- 1 1 IN IP4 10.231.0.2\r\ns=-\r\nt=0 0\r\n"
           "m=audio 5030 RTP/AVP 97\r\nc=IN IP4 239.192.9.8/32\r\na=rtpmap:97 L24/48000/2\r\na=ptime:1\r\n";
    ASSERT_TRUE(m_Daemon->Set({"uploadFileName" + row + "=audio.sdp", "uploadProcessFile" + row + "=1"}));
    ASSERT_TRUE(m_Daemon->Reaches("st2110inputaudioAes67Enable.1", "1")) << m_Daemon->Log();
    // The board takes the group once the entry is on and side A's eth0 has joined it.
    ASSERT_TRUE(EventuallyFromProcess([&] { return AudioEntryEnabled() && Joined("239.192.9.8"); }))
        << m_Daemon->Log();

    // 200 packets of 48 frames from sequence 65500 (so the count wraps): 65550..65554 never
    // sent, 65520 sent again after 65600, garbage after 65530.
    const std::string script = R"(
import socket, struct, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton('10.231.0.2'))
def send(seq):
    header = struct.pack('!BBHII', 0x80, 97, seq % 65536, seq * 48 % 2**32, 0x1234)
    s.sendto(header + bytes(48 * 2 * 3), ('239.192.9.8', 5030))
    time.sleep(0.001)
for seq in range(65500, 65700):
    if 65550 <= seq < 65555:
        continue
    send(seq)
    if seq == 65530:
        for junk in (b'not rtp', struct.pack('!BBHII', 0x80, 97, 1, 0, 0) + bytes(7), bytes([0x40]) + bytes(300)):
            s.sendto(junk, ('239.192.9.8', 5030))
    if seq == 65600:
        send(65520)
)";
    ChildProcess sender;
    ASSERT_EQ(sender.Run(m_Pair->InB({"python3", "-c", script})), 0) << sender.Stderr();
    nlohmann::json status;
    EXPECT_TRUE(Eventually(
        [&]
        {
            status = Model("audiorx", {{"op", "status"}});
            return status["packets"] == 195 && status["bad"] == 3 && status["late"] == 1;
        }))
        << status.dump();
    EXPECT_EQ(status["lost"], 5);
    EXPECT_EQ(status["frames"], 195 * 48);
    EXPECT_EQ(status["channels"], 2);
}

}  // namespace
