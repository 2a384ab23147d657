// Dante audio both ways through quorvaled on a fresh simulated board (the shipped board, Dante
// supported), its stand-in engine run by the board's Dante service, driven with qvlctl and the
// simulation's control socket: the engine's Rx ramp in the FPGA's Dante window, block by
// block, and the FPGA's output ring in the engine's Tx channels, the latency ahead.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/SimControlClient.h"
#include "testing/ChildProcess.h"
#include "testing/Eventually.h"
#include "testing/TestPaths.h"
#include "testing/system/CDaemonHarness.h"

using CSF::CDaemonHarness;

namespace
{

const char* const CAPTURE = "/var/sim/dante-capture.bin";
const char* const TX_RECORD = "/var/log/dante-tx.raw";
const char* const TX_LEAD = "/var/log/dante-tx.lead";
const char* const WINDOW = "/var/sim/region-dante.bin";  // the board's "dante" memory region
constexpr uint32_t RING_WORDS = 8192 / 4;                // the FPGA's output ring
constexpr uint32_t RING_FRAMES = RING_WORDS / 2;         // of the engine's two Tx channels

std::vector<int32_t> ReadWords(const std::string& hostPath)
{
    std::ifstream in(hostPath, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<int32_t> words(bytes.size() / 4);
    std::memcpy(words.data(), bytes.data(), words.size() * 4);
    return words;
}

class DanteAudioProcessTest : public ::testing::Test
{
protected:
    // Starts the daemon on a board whose engine runs with these options ("{root}" stands for the
    // board's host folder).
    void Start(const std::string& engineArgs)
    {
        CDaemonHarness::Options options;
        options.daemonPath = QVL_DAEMON_PATH;
        options.prepareBoard = [engineArgs](const std::string& root) { WriteArgs(root, engineArgs); };
        ASSERT_TRUE(m_Daemon.Start(options)) << m_Daemon.Log();
        ASSERT_TRUE(m_Sim.ConnectRoot(m_Daemon.Root(), 30000));
    }
    static void WriteArgs(const std::string& root, std::string args)
    {
        for (size_t at = args.find("{root}"); at != std::string::npos; at = args.find("{root}"))
        {
            args.replace(at, 6, root);
        }
        std::ofstream(root + "/etc/quorvale/dante-engine.args") << args << "\n";
    }
    std::string Host(const std::string& unitPath) const { return m_Daemon.Root() + unitPath; }
    uintmax_t FileSize(const std::string& unitPath) const
    {
        std::error_code error;
        const uintmax_t size = std::filesystem::file_size(Host(unitPath), error);
        return error ? 0 : size;
    }
    std::string ReadText(const std::string& unitPath) const
    {
        std::ifstream in(Host(unitPath));
        std::string line;
        std::getline(in, line);
        return line;
    }
    pid_t EnginePid() const { return static_cast<pid_t>(std::atol(ReadText("/var/run/dante.pid").c_str())); }
    // The board's Dante service, as the audio routing controller runs it.
    int Service(const std::string& word)
    {
        ChildProcess service;
        return service.Run({"env", "QVL_ROOT=" + m_Daemon.Root(), Host("/etc/init.d/dante"), word});
    }
    nlohmann::json AudioState()
    {
        nlohmann::json reply;
        EXPECT_TRUE(m_Sim.Call({{"model", "audiointerface"}, {"op", "audio.state"}}, &reply)) << reply.dump();
        return reply;
    }

    CDaemonHarness m_Daemon;
    SimControlClient m_Sim;
};

TEST_F(DanteAudioProcessTest, TheEnginesReceivedRampLandsInTheWindowInOrder)
{
    constexpr uint32_t rx = 4;
    Start("--rx 4");
    nlohmann::json reply;
    ASSERT_TRUE(
        m_Sim.Call({{"model", "audiointerface"}, {"op", "audio.danteCapture"}, {"file", CAPTURE}}, &reply))
        << reply.dump();

    ASSERT_TRUE(m_Daemon.Set({"inputselectionAudioSource.0=2"}));
    EXPECT_TRUE(m_Daemon.Reaches("danteaudioinputEnableStatus.1", "1"));
    // More than a second of sound: the receiver counts as active after 48000 frames.
    const uintmax_t second = 48000u * rx * 4;
    ASSERT_TRUE(EventuallyFromProcess([&] { return FileSize(CAPTURE) > second + second / 2; }))
        << FileSize(CAPTURE) << "\n"
        << m_Daemon.Log();
    EXPECT_TRUE(m_Daemon.Reaches("danteaudioinputChannels.1", std::to_string(rx)));
    EXPECT_TRUE(m_Daemon.Reaches("danteaudioinputSampleRate.1", "3"));
    EXPECT_TRUE(m_Daemon.Reaches("danteaudioinputActiveStatus.1", "1"));

    // Blocks of whole frames, at most 32 (a period of 16 or two), placed one after the other in
    // the region of four blocks at the window's start.
    const nlohmann::json state = AudioState();
    const uint32_t length = state["lastBlock"]["length"];
    const uint32_t offset = state["lastBlock"]["offset"];
    const uint32_t frame = rx * 4;
    ASSERT_GT(length, 0u);
    EXPECT_EQ(length % frame, 0u);
    EXPECT_LE(length, 32 * frame);
    EXPECT_EQ(offset % frame, 0u) << offset;
    EXPECT_LE(offset + length, 4 * 32 * frame) << offset;

    // The ramp (channel k of frame s: (s + 1) × 16 + k) arrives without a gap or a repeat.
    ASSERT_TRUE(m_Sim.Call({{"model", "audiointerface"}, {"op", "audio.danteCapture"}}, &reply))
        << reply.dump();
    const std::vector<int32_t> words = ReadWords(Host(CAPTURE));
    ASSERT_GE(words.size(), second / 4);
    size_t breaks = 0;
    for (size_t i = 0; i + rx <= words.size(); i += rx)
    {
        for (uint32_t k = 0; k < rx; ++k)
        {
            breaks += words[i + k] != words[i] + static_cast<int32_t>(k) ? 1 : 0;
        }
        if (i >= rx)
        {
            breaks += words[i] != words[i - rx] + 16 ? 1 : 0;
        }
    }
    EXPECT_EQ(breaks, 0u);

    // A second of silence turns the input inactive.
    ASSERT_EQ(::kill(EnginePid(), SIGUSR2), 0);
    EXPECT_TRUE(m_Daemon.Reaches("danteaudioinputActiveStatus.1", "2"));
    EXPECT_EQ(m_Daemon.Stop(), 0);
}

TEST_F(DanteAudioProcessTest, TheOutputRingReachesTheEngineTheLatencyAhead)
{
    Start("--record {root}" + std::string(TX_RECORD) + " --lead-file {root}" + TX_LEAD);
    {
        // The FPGA's output ring, word i holding i + 1: never 0, so the engine sees every
        // written frame.
        std::vector<int32_t> ring(RING_WORDS);
        for (uint32_t i = 0; i < RING_WORDS; ++i)
        {
            ring[i] = static_cast<int32_t>(i + 1);
        }
        std::fstream window(Host(WINDOW), std::ios::binary | std::ios::in | std::ios::out);
        ASSERT_TRUE(window.is_open());
        window.write(reinterpret_cast<const char*>(ring.data()),
                     static_cast<std::streamsize>(ring.size() * 4));
    }

    ASSERT_TRUE(m_Daemon.Set({"danteaudiooutputEnable.1=1"}));
    EXPECT_TRUE(EventuallyFromProcess([&] { return ReadText(TX_LEAD) == "240"; })) << ReadText(TX_LEAD);
    EXPECT_TRUE(m_Daemon.Reaches("danteaudiooutputChannels.1", "2"));
    EXPECT_TRUE(m_Daemon.Reaches("danteaudiooutputSampleRate.1", "3"));

    // The recording carries frames of the ring, each whole (its two words side by side), and
    // in the ring's order over laps of it. The sender is a real-time peer of the engine: a frame
    // it writes late is missed (0, or what the ring held a lap of the engine before), and one it
    // writes while the engine reads it is torn (one word new, the other not yet). So the order
    // holds over stretches, the longest must span two laps of the FPGA's ring, and torn frames
    // stay rare: a word-order or channel fault would tear every frame.
    const uintmax_t second = 48000u * 2 * 4;
    ASSERT_TRUE(EventuallyFromProcess([&] { return FileSize(TX_RECORD) > 3 * second; }));
    const std::vector<int32_t> words = ReadWords(Host(TX_RECORD));
    size_t sound = 0;
    size_t torn = 0;
    size_t run = 0;
    size_t longest = 0;
    std::string firstTorn;
    for (size_t i = 0; i + 2 <= words.size(); i += 2)
    {
        if (words[i] == 0 && words[i + 1] == 0)
        {
            run = 0;
            continue;
        }
        if (words[i] % 2 != 1 || words[i] >= static_cast<int32_t>(RING_WORDS) || words[i + 1] != words[i] + 1)
        {
            if (torn++ == 0)
            {
                firstTorn = "frame " + std::to_string(i / 2) + ": " + std::to_string(words[i]) + ", " +
                            std::to_string(words[i + 1]);
            }
            run = 0;
            continue;
        }
        ++sound;
        const bool next = i >= 2 && words[i] == (words[i - 2] + 1) % static_cast<int32_t>(RING_WORDS) + 1;
        run = next ? run + 1 : 1;
        longest = std::max(longest, run);
    }
    EXPECT_GT(sound, 48000u) << "less than a second of sound was recorded";
    EXPECT_LE(torn, sound / 100) << torn << " torn frames, the first " << firstTorn;
    EXPECT_GE(longest, 2u * RING_FRAMES) << "frames in order at the most";

    // A new latency restarts the sender and reads back; at 96 kHz the engine's next reset puts
    // the sender 10 ms = 960 frames ahead.
    ASSERT_TRUE(m_Daemon.Set({"danteaudiooutputTxLatency.1=10"}));
    EXPECT_EQ(m_Daemon.Get("danteaudiooutputTxLatency.1"), "10");
    WriteArgs(m_Daemon.Root(), "--rate 96000 --lead-file {root}" + std::string(TX_LEAD));
    std::filesystem::remove(Host(TX_LEAD));
    ASSERT_EQ(Service("restart"), 0);
    EXPECT_TRUE(EventuallyFromProcess([&] { return ReadText(TX_LEAD) == "960"; })) << ReadText(TX_LEAD);
    EXPECT_TRUE(m_Daemon.Reaches("danteaudiooutputSampleRate.1", "5"));
    EXPECT_EQ(m_Daemon.Stop(), 0);
}

}  // namespace
