#include "audio/dante/DanteAudioReceiver.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <numeric>
#include <thread>
#include <vector>

#include "audio/dante/DanteAudioSender.h"
#include "audio/dante/tests/DanteTestSupport.h"
#include "sim/dante-engine/SimDanteEngine.h"
#include "testing/Eventually.h"
#include "testing/LogCapture.h"
#include "testing/ManualClockScope.h"
#include "testing/TestBoardRoot.h"
#include "xp/CClock.h"

namespace
{

using Blocks = std::vector<XP::CSlice<int>>;

// What a receiver handed on, in order.
class ReceivedAudio
{
public:
    void OnAudio(unsigned long /*timestamp*/, const Blocks& blocks)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Calls.push_back(blocks);
    }
    void OnMetadata(const DanteAudio::AudioMetadata_t& metadata)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Metadata.push_back(metadata);
    }
    std::vector<Blocks> Calls()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Calls;
    }
    std::vector<DanteAudio::AudioMetadata_t> Metadata()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Metadata;
    }
    size_t Frames(size_t channels)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        size_t frames = 0;
        for (const Blocks& blocks : m_Calls)
        {
            frames += blocks.empty() ? 0 : blocks.front().GetLength() / channels;
        }
        return frames;
    }

private:
    std::mutex m_Mutex;  // guards the lists
    std::vector<Blocks> m_Calls;
    std::vector<DanteAudio::AudioMetadata_t> m_Metadata;
};

// Fills each block it is asked for with channels × frames of a running count from 1.
class AudioSource
{
public:
    explicit AudioSource(size_t channels) : m_Channels(channels) {}
    void Fill(unsigned frames, Blocks& blocks)
    {
        XP::CSlice<int> block(frames * m_Channels);
        for (int& sample : block)
        {
            sample = ++m_Next;
        }
        blocks.push_back(block);
        m_Asked += frames;
    }
    size_t Asked() const { return m_Asked; }

private:
    size_t m_Channels;
    int m_Next = 0;
    std::atomic<size_t> m_Asked{0};
};

}  // namespace

void PrintTo(const DanteAudio::AudioMetadata_t& m, std::ostream* os)
{
    *os << "{" << m.channels << ", " << m.format << ", " << m.sampleRate << ", " << m.samplesPerPeriod << ", "
        << m.samplesPerChannel << "}";
}

// A board whose segment setting names a segment of this test's own, an engine on it, and no
// real-time threads (as on the simulated board).
class DanteAudioTest : public testing::Test
{
protected:
    DanteAudioTest() { m_Board.Write(DanteAudio::SEGMENT_NAME_FILE, "  " + m_Name + " \n"); }

    SimDanteEngine::Options Options(uint64_t startCounter = 0)
    {
        SimDanteEngine::Options options;
        options.name = m_Name;
        options.startCounter = startCounter;
        return options;
    }

    // Starts the receiver and waits for its first reset.
    void StartReceiver(DanteAudioReceiver& receiver, ReceivedAudio& received)
    {
        receiver.SubscribeAudio(XP::MakeFunctor(&ReceivedAudio::OnAudio, &received));
        receiver.SubscribeAudioMetadata(XP::MakeFunctor(&ReceivedAudio::OnMetadata, &received));
        receiver.Start();
        ASSERT_TRUE(Eventually([&] { return !received.Metadata().empty(); }));
    }

    // Starts the sender with its source and waits for its first reset.
    void StartSender(DanteAudioSender& sender, AudioSource& source, ReceivedAudio& metadata)
    {
        sender.SubscribeAudio(XP::MakeFunctor(&AudioSource::Fill, &source));
        sender.SubscribeAudioMetadata(XP::MakeFunctor(&ReceivedAudio::OnMetadata, &metadata));
        sender.Start();
        ASSERT_TRUE(Eventually([&] { return !metadata.Metadata().empty(); }));
    }

    DanteTest::NoRealTimeThreads m_Policy;
    TestBoardRoot m_Board{TestBoardRoot::Tree_e::Empty, "qvl-dante"};
    std::string m_Name = DanteTest::UniqueName();
};

TEST_F(DanteAudioTest, SegmentNameComesFromTheBoardSetting)
{
    DanteAudioReceiver receiver;
    EXPECT_EQ(receiver.GetSegmentName(), m_Name);
    m_Board.Write(DanteAudio::SEGMENT_NAME_FILE, "\n");
    DanteAudioSender sender;
    EXPECT_EQ(sender.GetSegmentName(), "DanteEP");
}

TEST_F(DanteAudioTest, ReceiverReadsFromTheEnginesCurrentPeriod)
{
    SimDanteEngine engine(Options(3001));  // 3001 × 16 = 48016: ring position 16
    DanteAudioReceiver receiver;
    ReceivedAudio received;
    StartReceiver(receiver, received);
    EXPECT_EQ(received.Metadata().front(), (DanteAudio::AudioMetadata_t{2, 24, 48000, 16, 48000}));

    engine.Tick(1);
    ASSERT_TRUE(Eventually([&] { return received.Frames(2) == 16; }));
    const Blocks blocks = received.Calls().front();
    ASSERT_EQ(blocks.size(), 1u);
    ASSERT_EQ(blocks[0].GetLength(), 32u);
    for (uint32_t j = 0; j < 16; ++j)
    {
        for (uint32_t k = 0; k < 2; ++k)
        {
            EXPECT_EQ(blocks[0][j * 2 + k], engine.SourceSample(48016 + j, k)) << j << "," << k;
        }
    }
    EXPECT_TRUE(receiver.GetStatus().maxNumSamples == 16);
    engine.SetActive(false);
}

// Runs an action on the logging thread when a message with the given text is logged.
class LogHook : public LogCapture
{
public:
    LogHook(const std::string& category, std::string text, std::function<void()> action)
        : LogCapture(category), m_Text(std::move(text)), m_Action(std::move(action))
    {
    }

protected:
    void _append(const log4cpp::LoggingEvent& event) override
    {
        LogCapture::_append(event);
        if (event.message.find(m_Text) != std::string::npos)
        {
            m_Action();
        }
    }

private:
    std::string m_Text;
    std::function<void()> m_Action;
};

TEST_F(DanteAudioTest, PeriodThatEndsDuringTheResetIsReadFromWhereTheLoopGoesOn)
{
    // The engine completes a period after the loop took its position, while the receiver is
    // resetting: the receiver must still read from the loop's position, not the newer counter
    // (it would read a period the engine had not written yet, a second late ever after).
    SimDanteEngine engine(Options(100));
    LogHook hook("qvl.DanteAudioReceiver", "Reset dante audio receive", [&] { engine.Tick(1); });
    DanteAudioReceiver receiver;
    ReceivedAudio received;
    StartReceiver(receiver, received);
    ASSERT_TRUE(Eventually([&] { return received.Frames(2) == 16; }));
    const Blocks blocks = received.Calls().front();
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0][0], engine.SourceSample(100 * 16, 0));
    EXPECT_EQ(blocks[0][31], engine.SourceSample(100 * 16 + 15, 1));
    engine.SetActive(false);
}

TEST_F(DanteAudioTest, ReceiverChunksAndJoinsTheRingWrap)
{
    // Ring position 47990 at the start: 10 samples to the end, then the wrap.
    struct Case
    {
        uint32_t samplesPerPeriod;
        uint64_t startCounter;
        uint32_t periods;
        std::vector<size_t> chunks;  // frames per audio call
    };
    const Case cases[] = {
        {16, 0, 3, {32, 16}}, {10, 4799, 4, {32, 8}}, {16, 0, 3001, {16}},  // more than a ring: its remainder
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message()
                     << c.samplesPerPeriod << " × " << c.periods << " from " << c.startCounter);
        SimDanteEngine::Options options = Options(c.startCounter);
        options.samplesPerPeriod = c.samplesPerPeriod;
        SimDanteEngine engine(options);
        DanteAudioReceiver receiver;
        ReceivedAudio received;
        StartReceiver(receiver, received);
        engine.Tick(c.periods);
        const size_t total = std::accumulate(c.chunks.begin(), c.chunks.end(), size_t{0});
        ASSERT_TRUE(Eventually([&] { return received.Frames(2) == total; }));
        const std::vector<Blocks> calls = received.Calls();
        ASSERT_EQ(calls.size(), c.chunks.size());
        // Frames follow the engine's ramp without a gap, across the wrap too.
        uint64_t frame = c.startCounter * c.samplesPerPeriod;
        if (c.periods * c.samplesPerPeriod > 48000)
        {
            frame += 48000;  // the ring's worth that was cut
        }
        for (size_t i = 0; i < calls.size(); ++i)
        {
            ASSERT_EQ(calls[i].size(), 1u);
            ASSERT_EQ(calls[i][0].GetLength(), c.chunks[i] * 2);
            for (size_t j = 0; j < c.chunks[i]; ++j, ++frame)
            {
                ASSERT_EQ(calls[i][0][j * 2 + 1], engine.SourceSample(frame, 1))
                    << "call " << i << " frame " << j;
            }
        }
        engine.SetActive(false);
    }
}

TEST_F(DanteAudioTest, ReadEndingAtTheRingsEndGoesOnFromItsStart)
{
    SimDanteEngine engine(Options(2999));  // ring position 47984: one period to the end
    DanteAudioReceiver receiver;
    ReceivedAudio received;
    StartReceiver(receiver, received);
    engine.Tick(1);
    ASSERT_TRUE(Eventually([&] { return received.Frames(2) == 16; }));
    engine.Tick(1);
    ASSERT_TRUE(Eventually([&] { return received.Frames(2) == 32; }));
    const std::vector<Blocks> calls = received.Calls();
    ASSERT_EQ(calls.size(), 2u);
    ASSERT_EQ(calls[1].size(), 1u);
    ASSERT_EQ(calls[1][0].GetLength(), 32u);
    EXPECT_EQ(calls[1][0][0], engine.SourceSample(48000, 0));
    engine.SetActive(false);
}

TEST_F(DanteAudioTest, SilenceAndSoundChangeTheStatusAfterOneSecondOfFrames)
{
    SimDanteEngine engine(Options());
    DanteAudioReceiver receiver;
    ReceivedAudio received;
    StartReceiver(receiver, received);
    size_t frames = 0;
    auto tick = [&](uint32_t periods)
    {
        engine.Tick(periods);
        frames += periods * 16;
        ASSERT_TRUE(Eventually([&] { return received.Frames(2) == frames; }))
            << received.Frames(2) << " of " << frames;
    };

    tick(1500);
    EXPECT_FALSE(receiver.GetStatus().active);  // 24000 frames of sound
    tick(1500);
    EXPECT_TRUE(receiver.GetStatus().active);  // 48000

    engine.SetSource(SimDanteEngine::Source_e::Silence);
    tick(2999);
    EXPECT_TRUE(receiver.GetStatus().active);  // 47984 silent frames
    tick(1);
    EXPECT_FALSE(receiver.GetStatus().active);  // 48000, while periods still arrive

    engine.SetSource(SimDanteEngine::Source_e::Ramp);
    tick(1);
    EXPECT_FALSE(receiver.GetStatus().active);
    tick(2998);
    EXPECT_FALSE(receiver.GetStatus().active);
    tick(1);
    EXPECT_TRUE(receiver.GetStatus().active);

    receiver.ClearStatus();
    EXPECT_FALSE(receiver.GetStatus().active);
    EXPECT_EQ(receiver.GetStatus().maxNumSamples, 0u);
    engine.SetActive(false);
}

TEST_F(DanteAudioTest, ResetGrowingTheRxCountReconnectsWithNewTables)
{
    SimDanteEngine::Options options = Options();
    options.maxChannels = 6;
    SimDanteEngine engine(options);
    DanteAudioReceiver receiver;
    ReceivedAudio received;
    StartReceiver(receiver, received);
    engine.BeginReset();
    engine.EndReset(2, 6);
    ASSERT_TRUE(Eventually([&] { return received.Metadata().size() >= 2; }));
    EXPECT_EQ(received.Metadata().back().channels, 6u);
    engine.Tick(1);
    ASSERT_TRUE(Eventually([&] { return received.Frames(6) == 16; }));
    const Blocks blocks = received.Calls().back();
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0][5], engine.SourceSample(0, 5));
    engine.SetActive(false);
}

TEST_F(DanteAudioTest, SenderWritesTheLatencyAheadOfTheEnginesPeriod)
{
    struct Case
    {
        uint32_t rate;
        uint32_t latencyMs;
        uint64_t startCounter;
        uint32_t position;  // where the first block lands
    };
    const Case cases[] = {
        {48000, 5, 3001, 256},  // 48016 + 240 in a ring of 48000
        {48000, 0, 0, 240},
        {0, 5, 0, 240},
        {96000, 10, 0, 960},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.latencyMs << " ms at " << c.rate << " Hz");
        SimDanteEngine::Options options = Options(c.startCounter);
        options.sampleRate = c.rate;
        SimDanteEngine engine(options);
        DanteAudioSender sender;
        sender.SetTxLatency(c.latencyMs);
        AudioSource source(2);
        ReceivedAudio metadata;
        StartSender(sender, source, metadata);
        // The first period after the reset: a running count 1, 2, ... frame by frame.
        engine.Tick(1);
        // The sender writes channel by channel after its subscriber returns: wait for the last.
        ASSERT_TRUE(Eventually([&] { return engine.TxChannel(1)[c.position + 15] == 32; }));
        int expected = 1;
        for (uint32_t j = 0; j < 16; ++j)
        {
            for (uint32_t k = 0; k < 2; ++k)
            {
                ASSERT_EQ(engine.TxChannel(k)[c.position + j], expected++) << j << "," << k;
            }
        }
        EXPECT_EQ(engine.TxChannel(0)[c.position - 1], 0);
        engine.SetActive(false);
    }
}

TEST_F(DanteAudioTest, SenderFitsBlocksToTheEnginesChannelsAndWritesNothingWithoutASubscriber)
{
    SimDanteEngine::Options options = Options();
    options.txChannels = 3;
    SimDanteEngine engine(options);
    for (uint32_t k = 0; k < 3; ++k)
    {
        std::fill(engine.TxChannel(k), engine.TxChannel(k) + 48000, -1);  // untouched stays -1
    }
    DanteAudioSender sender;
    ReceivedAudio metadata;
    sender.SubscribeAudioMetadata(XP::MakeFunctor(&ReceivedAudio::OnMetadata, &metadata));
    sender.Start();
    ASSERT_TRUE(Eventually([&] { return !metadata.Metadata().empty(); }));

    // No subscriber: periods pass, nothing is written and the position stays at 240.
    engine.Tick(2);
    ASSERT_TRUE(Eventually([&] { return sender.GetStatus().maxNumSamples == 32; }));
    EXPECT_EQ(engine.TxChannel(0)[240], -1);

    // Four channels offered to three: the fourth is dropped.
    AudioSource four(4);
    const auto fourFunctor = XP::MakeFunctor(&AudioSource::Fill, &four);
    sender.SubscribeAudio(fourFunctor);
    engine.Tick(1);
    ASSERT_TRUE(Eventually([&] { return four.Asked() == 16; }));
    ASSERT_TRUE(Eventually([&] { return engine.TxChannel(2)[255] != -1; }));
    EXPECT_EQ(engine.TxChannel(0)[240], 1);
    EXPECT_EQ(engine.TxChannel(2)[240], 3);
    EXPECT_EQ(engine.TxChannel(0)[241], 5);
    sender.UnsubscribeAudio(fourFunctor);

    // One channel: only the first Tx channel is written.
    AudioSource one(1);
    sender.SubscribeAudio(XP::MakeFunctor(&AudioSource::Fill, &one));
    engine.Tick(1);
    ASSERT_TRUE(Eventually([&] { return engine.TxChannel(0)[271] == 16; }));
    EXPECT_EQ(engine.TxChannel(0)[256], 1);
    EXPECT_EQ(engine.TxChannel(1)[256], -1);
    EXPECT_EQ(engine.TxChannel(2)[271], -1);
    engine.SetActive(false);
}

// A sender held up past its latency is asked for frames whose slots the engine has sent:
// they are taken from the source and dropped, not written to be sent a ring lap later; the
// frames still in time land where they belong. A sender that lost more than one transfer can
// make up starts again the latency ahead, with silence in between. One log line a second.
TEST_F(DanteAudioTest, LateSenderFramesAreDroppedNotSentALapLater)
{
    ManualClockScope clock;  // the log's once-a-second rule
    LogCapture log("qvl.DanteAudioSender");
    SimDanteEngine engine(Options());
    for (uint32_t k = 0; k < 2; ++k)
    {
        std::fill(engine.TxChannel(k), engine.TxChannel(k) + 48000, -1);  // untouched stays -1
    }
    DanteAudioSender sender;  // 5 ms: 240 samples ahead
    AudioSource source(2);    // frame f (from 1), channel k: 2 (f - 1) + k + 1
    ReceivedAudio metadata;
    StartSender(sender, source, metadata);

    // In time: frames 1..16 at 240..255.
    engine.Tick(1);
    ASSERT_TRUE(Eventually([&] { return engine.TxChannel(1)[255] != -1; }));
    EXPECT_EQ(sender.GetStatus().lateFrames, 0u);

    // 30 periods at once, the engine at 496: frames 17..256 were due in slots 256..495, which
    // it has sent. They are dropped; frames 257..496 go to 496..735, 240 ahead again.
    engine.Tick(30);
    ASSERT_TRUE(Eventually([&] { return engine.TxChannel(1)[735] != -1; }));
    EXPECT_EQ(source.Asked(), 496u);
    EXPECT_EQ(engine.TxChannel(0)[256], -1);
    EXPECT_EQ(engine.TxChannel(1)[495], -1);
    EXPECT_EQ(engine.TxChannel(0)[496], 513);
    EXPECT_EQ(sender.GetStatus().lateFrames, 240u);
    EXPECT_EQ(log.Count("Transfer(): 240 late frames dropped"), 1u);

    // More than a ring at once (48160 samples, of which a transfer moves 160): nothing is in
    // time. The 160 frames are dropped, the 240 slots ahead of the engine (656..895) silenced,
    // and the next period lands after them. Within the second: no new line.
    engine.Tick(3010);
    ASSERT_TRUE(Eventually([&] { return engine.TxChannel(1)[895] == 0; }));
    EXPECT_EQ(source.Asked(), 656u);
    EXPECT_EQ(engine.TxChannel(0)[656], 0);
    EXPECT_EQ(engine.TxChannel(0)[896], -1);
    EXPECT_EQ(sender.GetStatus().lateFrames, 400u);
    engine.Tick(1);
    ASSERT_TRUE(Eventually([&] { return engine.TxChannel(1)[911] != -1; }));
    EXPECT_EQ(engine.TxChannel(0)[896], 1313);
    EXPECT_EQ(log.Count("late frames dropped"), 1u);

    // A second later the next late transfer logs what was dropped since the last line.
    XP::CClock::Advance(1000);
    engine.Tick(30);
    ASSERT_TRUE(Eventually([&] { return log.Count("late frames dropped") == 2; }));
    EXPECT_EQ(log.Count("Transfer(): 400 late frames dropped"), 1u);
    EXPECT_EQ(sender.GetStatus().lateFrames, 640u);
    engine.SetActive(false);
    sender.Stop();
}

TEST_F(DanteAudioTest, StopReturnsAfterTheLoopEndedWhilePeriodsRun)
{
    SimDanteEngine engine(Options());
    DanteAudioReceiver receiver;
    ReceivedAudio received;
    StartReceiver(receiver, received);
    std::atomic<bool> ticking{true};
    std::thread clock(
        [&]
        {
            while (ticking)
            {
                engine.Tick(1);
                std::this_thread::sleep_for(std::chrono::microseconds(300));
            }
        });
    ASSERT_TRUE(Eventually([&] { return received.Frames(2) > 1600; }));
    const auto before = std::chrono::steady_clock::now();
    receiver.Stop();
    const auto took = std::chrono::steady_clock::now() - before;
    // The loop has ended and the segments are let go before Stop returns.
    const size_t calls = received.Calls().size();
    EXPECT_EQ(DanteTest::Mappings(m_Name), 1);  // the engine's own
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(received.Calls().size(), calls);
    EXPECT_LT(took, std::chrono::milliseconds(DanteAudio::STOP_TIMEOUT_MS));

    // Started again, it reconnects and moves audio again.
    receiver.Start();
    ASSERT_TRUE(Eventually([&] { return received.Calls().size() > calls + 10; }));
    receiver.Stop();
    receiver.Stop();  // a second stop only pauses
    ticking = false;
    clock.join();
    engine.SetActive(false);
}

TEST_F(DanteAudioTest, ConnectFailuresAreLoggedOncePerErrorNumber)
{
    LogCapture log("qvl.DanteAudioReceiver");
    XP::CClock::UseManual();
    {
        DanteAudioReceiver receiver;
        receiver.Start();
        for (int i = 0; i < 3; ++i)
        {
            ASSERT_TRUE(WaitersAtLeast(1));
            XP::CClock::Advance(1000);
        }
        ASSERT_TRUE(WaitersAtLeast(1));
        EXPECT_EQ(log.Count("Failed to connect to shared memory"), 1u);
        // The engine appears: the receiver connects on its next retry.
        SimDanteEngine engine(Options());
        XP::CClock::Advance(1000);
        ASSERT_TRUE(Eventually([&] { return log.Contains("Success to connect"); }));
        engine.SetActive(false);
        receiver.Stop();
    }
    XP::CClock::UseMonotonic();
}

TEST(DanteAudioHelpersTest, TranslateBufferJoinsTwoBlocksOrGivesNothing)
{
    const int a[] = {1, 2, 3};
    const int b[] = {4, 5};
    EXPECT_EQ(DanteAudio::GetTranslateBuffer(XP::CSlice<int>(a, 3), XP::CSlice<int>(b, 2)),
              XP::CSlice<int>((const int[]){1, 2, 3, 4, 5}, 5));
    EXPECT_TRUE(DanteAudio::GetTranslateBuffer(XP::CSlice<int>(a, 3), XP::CSlice<int>()).IsEmpty());
    EXPECT_TRUE(DanteAudio::GetTranslateBuffer(XP::CSlice<int>(), XP::CSlice<int>(b, 2)).IsEmpty());
}
