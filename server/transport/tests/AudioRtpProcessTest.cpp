// The IP audio stream on the wire, in a network namespace pair (root):
// - a transmitter in side A sends its IP group 1 audio as ST 2110-30 (L24, payload type 97):
//   tshark in side B decodes the RTP with the row's packet time (sequence +1, time stamp + the
//   packet's frames each packet), and ffmpeg there, reading the unit's own audio SDP file,
//   decodes the board's tone, whose pitch and level sox measures;
// - a transmitter in side B (testing/system/PeerTransmitter.h) and a receiver in side A that
//   selects IP group 1 audio: the receiver's board plays the sender's tone;
// - a sender in side B with gaps, a late packet and garbage: the receiver counts each and plays
//   on;
// - a transmitter in side B encodes a tone as AAC and sends it on IP group 2 (AAC-hbr RTP):
//   tshark reads the packets, ffmpeg decodes the wire stream through an SDP that describes it,
//   and a receiver in side A that selects IP group 2 audio plays the transmitter's frames as
//   ffmpeg decodes them.
// Without namespaces the tests skip, except under CI (CI set), where they fail.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cmf/RtpAacPayload.h"
#include "cmf/tests/MediaClips.h"
#include "csf/COid.h"
#include "sim/SimControlClient.h"
#include "testing/ChildProcess.h"
#include "testing/Eventually.h"
#include "testing/NetnsPair.h"
#include "testing/NetnsPairOrSkip.h"
#include "testing/ReadWholeFile.h"
#include "testing/SoxTone.h"
#include "testing/TempFolder.h"
#include "testing/TestPaths.h"
#include "testing/system/CDaemonHarness.h"
#include "testing/system/NetnsDaemonBoard.h"
#include "testing/system/PeerTransmitter.h"
#include "xp/CIpAddress.h"
#include "xp/Str.h"

namespace
{
using CSF::CDaemonHarness;
using std::chrono::milliseconds;

// The board's tone: 1 kHz at half of full scale, so an RMS of 0.5 / sqrt(2).
constexpr double TONE_HZ = 1000;
constexpr double TONE_RMS = 0.3536;

// The pitch and level of a recorded tone; a failure (no value) reads as 0 Hz, 0 RMS.
SoxTone::Result Tone(const std::string& path, const std::vector<std::string>& format = {})
{
    std::string log;
    const std::optional<SoxTone::Result> tone = SoxTone::Measure(path, format, &log);
    if (!tone)
    {
        ADD_FAILURE() << "sox could not read " << path << ": " << log;
        return {};
    }
    return *tone;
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

// How a capture's packets follow one another: each is of payload type `type` and steps its
// sequence forward (by less than 1000); `inLine` counts the steps of one, `timed` those whose time
// stamp advances by `frames` per sequence number.
struct RtpSteps_t
{
    size_t inLine = 0;
    size_t timed = 0;
};
RtpSteps_t CheckRtpSteps(const std::vector<AudioRtpRow_t>& rows, unsigned type, uint32_t frames)
{
    RtpSteps_t steps;
    for (size_t i = 0; i < rows.size(); ++i)
    {
        SCOPED_TRACE(i);
        EXPECT_EQ(rows[i].type, type);
        if (i > 0)
        {
            const auto step = static_cast<uint16_t>(rows[i].sequence - rows[i - 1].sequence);
            EXPECT_TRUE(step >= 1 && step < 1000) << step;
            steps.inLine += step == 1 ? 1 : 0;
            steps.timed += rows[i].timestamp - rows[i - 1].timestamp == step * frames ? 1 : 0;
        }
    }
    return steps;
}

// The raw units (ADTS headers off) of an ADTS file's bytes, in order; empty, with a failure, at
// the first byte that begins no frame. A file still being written may end in part of a frame:
// with `cutTail` that part is left out.
std::vector<std::string> RawUnits(const std::string& adts, bool cutTail = false)
{
    std::vector<std::string> units;
    for (size_t at = 0; at < adts.size();)
    {
        Cmf::RtpAacPayload::Config_t config;
        size_t length = 0;
        const auto* p = reinterpret_cast<const uint8_t*>(adts.data() + at);
        const size_t left = adts.size() - at;
        const bool parsed = Cmf::RtpAacPayload::ParseAdts(p, left, config, length);
        if (cutTail && (left < Cmf::RtpAacPayload::ADTS_HEADER_SIZE || (parsed && length > left)))
        {
            break;
        }
        if (!parsed || length <= Cmf::RtpAacPayload::ADTS_HEADER_SIZE || length > left)
        {
            ADD_FAILURE() << "no ADTS frame at byte " << at;
            return {};
        }
        units.push_back(adts.substr(at + Cmf::RtpAacPayload::ADTS_HEADER_SIZE,
                                    length - Cmf::RtpAacPayload::ADTS_HEADER_SIZE));
        at += length;
    }
    return units;
}

// One request to a model of a board; a refused one fails the test.
nlohmann::json Call(SimControlClient& sim, const std::string& model, nlohmann::json request)
{
    request["model"] = model;
    nlohmann::json reply;
    EXPECT_TRUE(sim.Call(request, &reply)) << reply.dump();
    return reply;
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

    nlohmann::json Model(const std::string& model, const nlohmann::json& request)
    {
        return Call(m_Sim, model, request);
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
        for (const AudioRtpRow_t& row : rows)
        {
            EXPECT_EQ(row.udpLength, length);
        }
        // A loaded machine may cost the capture a packet now and then: each step's time stamp
        // still advances by the packet's frames per sequence number it skipped.
        const RtpSteps_t steps = CheckRtpSteps(rows, 97, c.frames);
        EXPECT_EQ(steps.timed, rows.size() - 1) << capture.Stdout();
        EXPECT_GE(steps.inLine, 35u) << capture.Stdout();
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
    const SoxTone::Result stat = Tone(wav);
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
    const SoxTone::Result stat =
        Tone(path, {"-t", "raw", "-r", "48000", "-e", "signed", "-b", "32", "-c", "2"});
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

// A transmitter's AAC on the wire and through a receiver. The transmitter in side B encodes a
// 1 kHz tone into its ring, and its board sends every frame on IP group 2's audio row: tshark
// reads payload type 97 with the marker on each packet and time stamps 1024 samples a frame
// apart, and ffmpeg, given an SDP that describes the stream as AAC-hbr (the unit writes SDP
// files for IP group 1 only), decodes the tone at its pitch. A receiver in side A that selects
// IP group 2 audio takes the stream into its receive ring: each frame its reader takes is a
// frame the transmitter sent, in order, and what it plays is ffmpeg's decode of those frames.
TEST_F(AudioRtpProcessTest, AacFromATransmitterPlaysOnAReceiver)
{
    StartDaemon(false);
    PeerTransmitter transmitter;
    ASSERT_TRUE(
        transmitter.Start(*m_Pair, m_Folder.Path() + "/transmitter", QVL_DAEMON_PATH, QVL_QVLCTL_PATH));
    CDaemonHarness& tx = transmitter.Daemon();
    auto txModel = [&](const std::string& model, const nlohmann::json& request)
    { return Call(transmitter.Sim(), model, request); };
    // Where the unit programmed IP group 2's audio channel (4) to go.
    const nlohmann::json channel = txModel("ippacketengine", {{"op", "tx_channel"}, {"port", 0}, {"channel", 4}});
    const std::string group = XP::CIpAddress(channel.value("destIp", 0U)).ToString();
    const std::string port = std::to_string(channel.value("destPort", 0U));
    ASSERT_EQ(group.rfind("239.", 0), 0u) << channel.dump();

    ChildProcess tone;
    ASSERT_EQ(tone.Run({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "sine=frequency=1000:sample_rate=48000:duration=4",
                        "-ac", "2", "-f", "s32le", tx.Root() + "/var/sim/tone.s32"}),
              0)
        << tone.Stderr();
    txModel("txaudioring", {{"op", "capture"}, {"file", "/var/sim/audio-out.aac"}});
    ASSERT_TRUE(tx.Set({"audioencodeState.1=1"}));
    txModel("pcmcapture", {{"op", "play"}, {"file", "/var/sim/tone.s32"}, {"rate", 48000}, {"loop", true}});
    ASSERT_TRUE(Eventually([&] { return txModel("aactx", {{"op", "status"}})["frames"] >= 50; },
                           std::chrono::seconds(90), milliseconds(200)))
        << txModel("aactx", {{"op", "status"}}).dump() << tx.Log();
    const nlohmann::json sending = txModel("aactx", {{"op", "status"}});
    EXPECT_EQ(sending["sample_rate"], 48000);
    EXPECT_EQ(sending["channels"], 2);
    EXPECT_EQ(sending["bad"], 0);

    // On the wire: every packet a whole frame (the marker), time stamps a frame apart per
    // sequence step. A loaded capture may miss a packet now and then, and an encoder starved for
    // half a second makes the board start its stream anew: a few steps may do either.
    ChildProcess capture;
    ASSERT_TRUE(m_Pair->CaptureInB(capture, "udp and dst host " + group + " and dst port " + port, 30,
                                   AUDIO_RTP_FIELDS, {"-d", "udp.port==" + port + ",rtp"}))
        << capture.Error() << capture.Stderr();
    ASSERT_EQ(capture.Wait(milliseconds(30000)), 0)
        << capture.Stderr() << txModel("aactx", {{"op", "status"}}).dump()
        << txModel("pcmcapture", {{"op", "status"}}).dump() << txModel("txaudioring", {{"op", "status"}}).dump()
        << tx.Log();
    const std::vector<AudioRtpRow_t> rows = AudioRtpRows(capture.Stdout());
    ASSERT_EQ(rows.size(), 30u) << capture.Stdout();
    for (const AudioRtpRow_t& row : rows)
    {
        EXPECT_EQ(row.marker, 1u);
    }
    EXPECT_GE(CheckRtpSteps(rows, 97, Cmf::RtpAacPayload::FRAME_SAMPLES).timed, 25u) << capture.Stdout();

    // ffmpeg in the peer decodes the stream as AAC-hbr (48 kHz stereo LC: config 1190).
    const std::string sdp = m_Folder.Path() + "/aac.sdp";
    std::ofstream(sdp) << "v=0\r\no=- 1 1 IN IP4 10.231.0.2\r\ns=aac\r\nc=IN IP4 " << group
                       << "/32\r\nt=0 0\r\nm=audio " << port
                       << " RTP/AVP 97\r\na=rtpmap:97 mpeg4-generic/48000/2\r\n"
                          "a=fmtp:97 streamtype=5;profile-level-id=1;mode=AAC-hbr;sizelength=13;"
                          "indexlength=3;indexdeltalength=3;config=1190\r\n";
    const std::string wav = m_Folder.Path() + "/aac.wav";
    ChildProcess ffmpeg;
    ASSERT_TRUE(ffmpeg.Start(m_Pair->InB({"ffmpeg", "-v", "error", "-protocol_whitelist", "file,udp,rtp", "-i", sdp,
                                          "-t", "2", "-y", wav})))
        << ffmpeg.Error();
    ASSERT_EQ(ffmpeg.Wait(milliseconds(60000)), 0) << ffmpeg.Stderr() << tx.Log();
    EXPECT_NEAR(Tone(wav).hz, TONE_HZ, 10);

    // The receiver: its reader's dump holds the frames it took, its playback what it played.
    std::ofstream(m_Daemon->Root() + "/dev/shm/audio_record_input").flush();
    Model("pcmplayback", {{"op", "capture"}, {"file", "/var/sim/playback.s32"}});
    ASSERT_TRUE(m_Daemon->Set({"outputState.0=1", "inputselectionPrimary.0=3", "inputselectionIpGroup.0=2",
                               "inputselectionAudioIpGroup.0=2", "audiodecodeNativeCodecType.1=2"}));
    ASSERT_TRUE(Eventually([&] { return Model("pcmplayback", {{"op", "status"}})["blocks"] >= 100; },
                           std::chrono::seconds(90), milliseconds(200)))
        << Model("aacrx", {{"op", "status"}}).dump() << Model("rxaudioring", {{"op", "status"}}).dump()
        << m_Daemon->Log();
    // The capture stops first: every block it holds is of a frame the reader has dumped, whatever
    // comes after.
    Model("pcmplayback", {{"op", "stop"}});
    const std::string played = ReadWholeFile(m_Daemon->Root() + "/var/sim/playback.s32");
    const nlohmann::json received = Model("aacrx", {{"op", "status"}});
    EXPECT_EQ(received["payload_type"], 97);
    EXPECT_EQ(received["bad"], 0) << received.dump();
    EXPECT_EQ(received["sample_rate"], 48000);
    EXPECT_EQ(received["channels"], 2);

    // Every frame the reader has dumped by now was on the wire before, so the transmitter's ring
    // record, stopped after the dump is read, holds it: nothing needs to wait for either unit to
    // fall quiet.
    const std::string dumpPath = m_Daemon->Root() + "/dev/shm/audio_record_input.aac";
    const std::string dump = ReadWholeFile(dumpPath);
    const std::vector<std::string> takenUnits = RawUnits(dump, true);
    txModel("txaudioring", {{"op", "stop"}});
    const std::vector<std::string> sentUnits = RawUnits(ReadWholeFile(tx.Root() + "/var/sim/audio-out.aac"));
    constexpr size_t BLOCK = Cmf::RtpAacPayload::FRAME_SAMPLES * 2 * 4;
    ASSERT_EQ(played.size() % BLOCK, 0u);
    ASSERT_GE(takenUnits.size(), played.size() / BLOCK) << "a block played for a frame the reader never took";
    // A loaded receiver's socket or ring may drop a frame now and then: the frames taken keep the
    // order sent.
    size_t at = 0;
    for (size_t i = 0; i < takenUnits.size(); ++i)
    {
        while (at < sentUnits.size() && sentUnits[at] != takenUnits[i])
        {
            ++at;
        }
        ASSERT_LT(at, sentUnits.size()) << "taken frame " << i << " was not sent (or not in this order)";
        ++at;
    }

    // What it played is ffmpeg's decode of the frames it took, within 1 LSB, one block a frame.
    const std::string takenPath = m_Folder.Path() + "/taken.aac";
    size_t takenBytes = 0;
    for (const std::string& unit : takenUnits)
    {
        takenBytes += Cmf::RtpAacPayload::ADTS_HEADER_SIZE + unit.size();
    }
    std::ofstream(takenPath, std::ios::binary) << dump.substr(0, takenBytes);
    const std::optional<std::string> decoded =
        Cmf::Test::RunTool({"ffmpeg", "-v", "error", "-i", takenPath, "-f", "s32le", "-"});
    ASSERT_TRUE(decoded.has_value());
    ASSERT_GE(decoded->size(), played.size());
    int64_t worst = 0;
    for (size_t i = 0; i + 4 <= played.size(); i += 4)
    {
        int32_t a = 0;
        int32_t b = 0;
        std::memcpy(&a, played.data() + i, 4);
        std::memcpy(&b, decoded->data() + i, 4);
        worst = std::max<int64_t>(worst, std::llabs(int64_t{a} - b));
    }
    EXPECT_LE(worst, 1);
    EXPECT_NEAR(Tone(m_Daemon->Root() + "/var/sim/playback.s32",
                     {"-t", "raw", "-r", "48000", "-e", "signed", "-b", "32", "-c", "2"})
                    .hz,
                TONE_HZ, 10);
    EXPECT_EQ(transmitter.Stop(), 0);
}

}  // namespace
