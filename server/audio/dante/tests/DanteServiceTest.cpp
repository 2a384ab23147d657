// The board's Dante service script and the stand-in engine program it runs, end to end with
// the bridge: what the engine receives reaches the receiver, what the sender writes the engine
// sends (its recording).
#include "audio/dante/DanteAudioReceiver.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <mutex>
#include <vector>

#include "audio/dante/DanteAudioSender.h"
#include "audio/dante/tests/DanteTestSupport.h"
#include "testing/ChildProcess.h"
#include "testing/Eventually.h"
#include "testing/TestBoardRoot.h"

namespace
{

bool SegmentExists(const std::string& name)
{
    struct stat st
    {
    };
    return stat(("/dev/shm/" + name).c_str(), &st) == 0;
}

class DanteServiceTest : public testing::Test
{
protected:
    DanteServiceTest() { m_Board.Write(DanteAudio::SEGMENT_NAME_FILE, m_Name + "\n"); }
    ~DanteServiceTest() override { static_cast<void>(Service("stop")); }

    // The script's exit status.
    int Service(const std::string& word)
    {
        ChildProcess script;
        const int status =
            script.Run({"env", "QVL_ROOT=" + m_Board.Root(), m_Board.Host("/etc/init.d/dante"), word});
        m_Output += script.Stderr();
        return status;
    }

    DanteTest::NoRealTimeThreads m_Policy;
    TestBoardRoot m_Board{TestBoardRoot::Tree_e::SimulatedBoard, "qvl-dante-service"};
    std::string m_Name = DanteTest::UniqueName();
    std::string m_Output;
};

TEST_F(DanteServiceTest, ScriptStartsChecksAndStopsTheEngine)
{
    EXPECT_EQ(Service("check"), 1);
    ASSERT_EQ(Service("start"), 0) << m_Output << m_Board.Read("/var/log/dante-engine.log");
    EXPECT_TRUE(SegmentExists(m_Name));
    EXPECT_EQ(Service("check"), 0);
    EXPECT_EQ(Service("start"), 0);  // already running: nothing more
    EXPECT_EQ(Service("stop"), 0);
    EXPECT_EQ(Service("check"), 1);
    EXPECT_FALSE(SegmentExists(m_Name));
    EXPECT_EQ(m_Board.StubCalls(),
              "/etc/init.d/dante check\n/etc/init.d/dante start\n/etc/init.d/dante check\n"
              "/etc/init.d/dante start\n/etc/init.d/dante stop\n/etc/init.d/dante check\n");

    // A removed running flag (a board taken away) ends the engine and its segments.
    ASSERT_EQ(Service("start"), 0);
    ASSERT_TRUE(SegmentExists(m_Name));
    ASSERT_EQ(std::remove(m_Board.Host("/var/run/dante.pid").c_str()), 0);
    EXPECT_TRUE(Eventually([&] { return !SegmentExists(m_Name); }));
}

TEST_F(DanteServiceTest, AFailFileMakesTheServiceFailWithoutAnEngine)
{
    m_Board.Write("/var/lib/qvl-sim/fail/dante", "4\n");
    EXPECT_EQ(Service("start"), 4);
    EXPECT_FALSE(SegmentExists(m_Name));
}

TEST_F(DanteServiceTest, AudioMakesTheRoundTripThroughTheEngine)
{
    const std::string recording = m_Board.Host("/var/log/dante-tx.s32");
    m_Board.Write("/etc/quorvale/dante-engine.args",
                  "--split --tx 2 --rx 4 --source ramp --record " + recording + "\n");
    ASSERT_EQ(Service("start"), 0) << m_Output << m_Board.Read("/var/log/dante-engine.log");

    std::mutex mutex;           // guards received
    std::vector<int> received;  // channel 3 of every frame
    DanteAudioReceiver receiver;
    receiver.SubscribeAudio(DanteAudioReceiver::AudioFunctor_t(
        [&](unsigned long, const std::vector<XP::CSlice<int>>& blocks)
        {
            std::lock_guard<std::mutex> lock(mutex);
            for (size_t j = 0; !blocks.empty() && j + 3 < blocks[0].GetLength(); j += 4)
            {
                received.push_back(blocks[0][j + 3]);
            }
        }));

    // A running count from 1 in channel 0, its negative in channel 1. A generous latency keeps
    // the sender ahead of the engine on a loaded machine (the 240-sample default is shown in
    // process, where the engine waits for the test).
    std::atomic<int> sent{0};
    DanteAudioSender sender;
    sender.SetTxLatency(200);
    sender.SubscribeAudio(DanteAudioSender::AudioFunctor_t(
        [&](unsigned frames, std::vector<XP::CSlice<int>>& blocks)
        {
            XP::CSlice<int> block(frames * 2);
            for (unsigned j = 0; j < frames; ++j)
            {
                const int value = ++sent;
                block[j * 2] = value;
                block[j * 2 + 1] = -value;
            }
            blocks.push_back(block);
        }));
    receiver.Start();
    sender.Start();
    ASSERT_TRUE(EventuallyFromProcess(
        [&]
        {
            std::lock_guard<std::mutex> lock(mutex);
            return received.size() >= 9600 && sent.load() >= 19200;
        }))
        << received.size() << " received, " << sent.load() << " sent";
    receiver.Stop();
    sender.Stop();
    ASSERT_EQ(Service("stop"), 0);

    // The ramp in order and without a gap: channel 3 of frame s is (s + 1) * 16 + 3.
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (size_t i = 1; i < received.size(); ++i)
        {
            ASSERT_EQ(static_cast<uint32_t>(received[i]) - static_cast<uint32_t>(received[i - 1]), 16u)
                << i << ": " << received[i - 1] << " then " << received[i] << " of " << received.size();
        }
    }

    // The recording holds the sender's count in order from where it first appears, on a
    // period boundary.
    std::ifstream in(recording, std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<int32_t> samples(bytes.size() / 4);
    std::memcpy(samples.data(), bytes.data(), samples.size() * 4);
    size_t first = 0;
    while (first * 2 < samples.size() && samples[first * 2] == 0)
    {
        ++first;
    }
    ASSERT_LT(first * 2 + 9600 * 2, samples.size()) << "the sender's audio is not in the recording";
    EXPECT_EQ(first % 16, 0u);
    for (size_t j = 0; j < 9600; ++j)
    {
        ASSERT_EQ(samples[(first + j) * 2], static_cast<int32_t>(j + 1)) << j;
        ASSERT_EQ(samples[(first + j) * 2 + 1], -static_cast<int32_t>(j + 1)) << j;
    }
}

}  // namespace
