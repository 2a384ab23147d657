// The test-pattern generator into a mock output, under the manual clock: the colour and
// cadence tables, the blue picture and its time stamps and due times, both tone streams, and
// stopping and starting again (Disable on a second thread while the clock moves, on the
// scheduler's own thread refused). The mock output's counts, forwarding and status line.
#include "video/GeneratorInput.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <numbers>
#include <vector>

#include "cmf/PreciseScheduler.h"
#include "cmf/Sound.h"
#include "server/video/tests/CallWhileTheClockRuns.h"
#include "testing/Eventually.h"
#include "testing/LogCapture.h"
#include "testing/ManualClockScope.h"
#include "video/MockOutput.h"
#include "xp/CClock.h"
#include "xp/CSchedule.h"
#include "xp/Time.h"

namespace
{

constexpr uint64_t PICTURE_US = 33366;  // 3003 ticks of 90 kHz
constexpr uint64_t SOUND_US = 21333;    // 1024 samples at 48 kHz

TEST(GeneratorInputTest, ColourAndCadenceTables)
{
    struct Case_t
    {
        uint32_t color;
        uint32_t word;
    };
    const Case_t cases[] = {
        {0, 0x10801080}, {1, 0xEB80EB80}, {2, 0xD292D210}, {3, 0xAA10AAA6}, {4, 0x6BDE6BCA}, {5, 0x52F0525A},
        {6, 0x296E29F0}, {7, 0x91229136}, {8, 0x55805580}, {9, 0},          {200, 0},        {0xFFFFFFFF, 0},
    };
    for (const Case_t& c : cases)
    {
        EXPECT_EQ(GeneratorInput::Translate(static_cast<GeneratorInput::Color_e>(c.color)), c.word)
            << c.color;
    }
    const auto& table = GeneratorInput::GetCadenceTable();
    ASSERT_EQ(table.size(), 8u);
    // Each cadence's mean duration is its frame rate's period in 90 kHz ticks.
    const double rates[] = {24000.0 / 1001, 24, 25, 30000.0 / 1001, 30, 50, 60000.0 / 1001, 60};
    for (uint32_t key = 0; key < 8; ++key)
    {
        const std::vector<uint32_t>& durations = table.at(key);
        double sum = 0;
        for (uint32_t d : durations)
        {
            sum += d;
        }
        EXPECT_NEAR(sum / static_cast<double>(durations.size()), 90000 / rates[key], 0.5) << "key " << key;
    }
    EXPECT_EQ(table.at(GeneratorInput::CADENCE_KEY), std::vector<uint32_t>{3003});
}

// What reaches the mock output's subscribers, with the clock reading of each arrival.
class GeneratorInputFlowTest : public ::testing::Test
{
protected:
    struct Picture_t
    {
        Cmf::Picture picture;
        uint64_t atUs;
    };
    struct Block_t
    {
        unsigned long index;
        Cmf::Sound sound;
        uint64_t atUs;
    };

    void SetUp() override
    {
        m_Output.SubscribePicture(
            [this](const Cmf::Picture& picture)
            {
                std::lock_guard<std::mutex> lock(m_Mutex);
                m_Pictures.push_back({picture, XP::Time::GetTicks1M() - m_T0});
            });
        m_Output.SubscribeSound(
            [this](unsigned long index, const Cmf::Sound& sound)
            {
                std::lock_guard<std::mutex> lock(m_Mutex);
                m_Blocks.push_back({index, sound, XP::Time::GetTicks1M() - m_T0});
            });
        m_Generator.SubscribeFlow(m_Output.GetFlow());
    }
    void TearDown() override { StopOnSecondThread(); }

    void Start()
    {
        m_T0 = XP::Time::GetTicks1M();
        m_NowUs = 0;
        ASSERT_TRUE(m_Generator.Enable());
    }

    // Pictures and blocks of each index sent from Start to `us` on the generator's clock.
    static uint64_t PicturesBy(uint64_t us) { return us / PICTURE_US + 1; }
    static uint64_t BlocksBy(uint64_t us) { return us / SOUND_US + 1; }

    // Steps the clock from due time to due time up to `us` after Start, waiting at each for
    // what is due to arrive (counted since the last Forget).
    void RunTo(uint64_t us)
    {
        while (m_NowUs < us)
        {
            const uint64_t nextPicture = PicturesBy(m_NowUs) * PICTURE_US;
            const uint64_t nextBlock = BlocksBy(m_NowUs) * SOUND_US;
            const uint64_t next = std::min({nextPicture, nextBlock, us});
            XP::CClock::AdvanceNs((next - m_NowUs) * 1000);
            m_NowUs = next;
            ASSERT_TRUE(Eventually(
                [&]
                {
                    return Pictures().size() >= PicturesBy(next) && Blocks(0).size() >= BlocksBy(next) &&
                           Blocks(1).size() >= BlocksBy(next);
                }))
                << "at " << next << " us";
        }
    }

    // Disable on a second thread while this one moves the clock on, bounded.
    void StopOnSecondThread()
    {
        const bool stopped = CallWhileTheClockRuns(
            "Disable", [&] { return m_Generator.Disable(); },
            []
            {
                XP::CClock::Advance(1);
                return true;
            },
            std::chrono::microseconds(500));
        EXPECT_TRUE(stopped);
    }

    std::vector<Picture_t> Pictures()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Pictures;
    }
    std::vector<Block_t> Blocks(unsigned long index)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        std::vector<Block_t> blocks;
        for (const Block_t& block : m_Blocks)
        {
            if (block.index == index)
            {
                blocks.push_back(block);
            }
        }
        return blocks;
    }
    void Forget()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Pictures.clear();
        m_Blocks.clear();
    }

    ManualClockScope m_Clock;
    XP::CSchedule m_Schedule;
    MockOutput m_Output{false, m_Schedule};
    GeneratorInput m_Generator;
    uint64_t m_T0 = 0;
    uint64_t m_NowUs = 0;  // since m_T0
    std::mutex m_Mutex;    // guards the two below
    std::vector<Picture_t> m_Pictures;
    std::vector<Block_t> m_Blocks;
};

// Pictures: time stamps 0, 3003, 6006, ..., one every 33366 µs, each the full-HD blue picture.
TEST_F(GeneratorInputFlowTest, BluePicturesAtTheirCadence)
{
    Start();
    ASSERT_EQ(Pictures().size(), 1u) << "the first picture goes out at Enable";
    RunTo(10 * PICTURE_US);
    const std::vector<Picture_t> pictures = Pictures();
    ASSERT_EQ(pictures.size(), 11u);
    for (size_t k = 0; k < pictures.size(); ++k)
    {
        EXPECT_EQ(pictures[k].picture.GetPts(), Cmf::Pcr(k * 3003, 0)) << "picture " << k;
        EXPECT_EQ(pictures[k].atUs, k * PICTURE_US) << "picture " << k;
    }

    const Cmf::Picture& picture = pictures.back().picture;
    const Cmf::PictureInfo_t& info = *picture.GetInfo();
    EXPECT_EQ(info.width, 1920u);
    EXPECT_EQ(info.height, 1080u);
    EXPECT_EQ(info.frameRateNum, 30000u);
    EXPECT_EQ(info.frameRateDen, 1001u);
    EXPECT_EQ(info.pixelFormat.format, Cmf::PictureInfo_t::PIXEL_FORMAT_I420);
    EXPECT_EQ(info.scanType, 3);
    const uint32_t blue = GeneratorInput::Translate(GeneratorInput::COLOR_BLUE);
    const unsigned char expected[] = {41, 240, 110};
    EXPECT_EQ(expected[0], blue >> 24);
    EXPECT_EQ(expected[1], blue & 0xFF);
    EXPECT_EQ(expected[2], (blue >> 16) & 0xFF);
    const size_t sizes[] = {1920 * 1080, 960 * 540, 960 * 540};
    for (size_t plane = 0; plane < 3; ++plane)
    {
        const Cmf::Picture::Channel_t& channel = picture.GetChannel(plane);
        ASSERT_EQ(channel.GetLength(), sizes[plane]) << "plane " << plane;
        EXPECT_EQ(std::count(channel.begin(), channel.end(), expected[plane]),
                  static_cast<std::ptrdiff_t>(sizes[plane]))
            << "plane " << plane;
    }
}

// Sound: 1024-sample blocks of both senders with their indexes, 21333 µs apart, time stamps
// 1920 ticks apart, a 1 kHz tone running on across blocks.
TEST_F(GeneratorInputFlowTest, ToneBlocksOfBothSenders)
{
    Start();
    RunTo(12 * SOUND_US);
    for (unsigned long index : {0UL, 1UL})
    {
        SCOPED_TRACE("index " + std::to_string(index));
        const std::vector<Block_t> blocks = Blocks(index);
        ASSERT_EQ(blocks.size(), 13u);
        for (size_t k = 0; k < blocks.size(); ++k)
        {
            const Cmf::Sound& sound = blocks[k].sound;
            EXPECT_EQ(blocks[k].atUs, k * SOUND_US) << "block " << k;
            EXPECT_EQ(sound.GetPts(), Cmf::Pcr(k * 1920, 0)) << "block " << k;
            ASSERT_EQ(sound.GetSampleCount(), 1024u);
            EXPECT_EQ(sound.GetSampleFrequency(), 48000u);
            // 48 samples per period at 48 kHz: sample n of the stream is sin(2 pi n / 48) / 2.
            for (size_t n = 0; n < 1024; n += 7)
            {
                const double expected =
                    0.5 * std::sin(2 * std::numbers::pi * static_cast<double>((k * 1024 + n) % 48) / 48);
                ASSERT_NEAR(sound.GetChannel(0)[n], expected, 1e-6) << "block " << k << " sample " << n;
            }
        }
    }
    EXPECT_EQ(Blocks(2).size(), 0u);
}

// Disable returns after the last callbacks ran, nothing comes afterwards and no callback is
// left with the scheduler; Enable starts again from frame 0 and sound time stamp 0. Enable
// twice starts once, Disable twice returns at once.
TEST_F(GeneratorInputFlowTest, DisableStopsEverythingAndEnableStartsAgain)
{
    Start();
    ASSERT_TRUE(m_Generator.Enable()) << "a second Enable";
    EXPECT_EQ(Pictures().size(), 1u);
    EXPECT_EQ(Blocks(0).size(), 1u);
    RunTo(5 * PICTURE_US);
    EXPECT_EQ(Pictures().size(), 6u) << "one picture stream";
    EXPECT_EQ(Blocks(0).size(), BlocksBy(5 * PICTURE_US)) << "one sound stream per index";

    StopOnSecondThread();
    // Nothing left that could send: no callback with the scheduler, none in the queue.
    EXPECT_EQ(Cmf::PreciseScheduler::GetInstance().GetPendingCount(), 0u);
    const uint64_t frames = m_Output.GetFrameCount();
    const uint64_t blocks = m_Output.GetSoundCount(0) + m_Output.GetSoundCount(1);
    XP::CClock::Advance(1000);
    EXPECT_EQ(m_Output.GetFrameCount(), frames);
    EXPECT_EQ(m_Output.GetSoundCount(0) + m_Output.GetSoundCount(1), blocks);
    EXPECT_TRUE(m_Generator.Disable()) << "disabled already: at once";

    Forget();
    Start();
    RunTo(PICTURE_US);
    ASSERT_EQ(Pictures().size(), 2u);
    EXPECT_EQ(Pictures()[0].picture.GetPts(), Cmf::Pcr(0, 0));
    EXPECT_EQ(Pictures()[1].picture.GetPts(), Cmf::Pcr(3003, 0));
    ASSERT_FALSE(Blocks(1).empty());
    EXPECT_EQ(Blocks(1)[0].sound.GetPts(), Cmf::Pcr(0, 0));
}

// A subscriber that calls Disable on the scheduler's thread (every send after the first) is
// refused with an error line; the streams go on and stop normally afterwards.
TEST_F(GeneratorInputFlowTest, DisableOnTheSchedulerThreadIsRefused)
{
    LogCapture log("qvl.GeneratorInput");
    std::atomic<int> answer{-1};
    const XP::CFunctor<void(const Cmf::Picture&)> disabler(
        [&](const Cmf::Picture& picture)
        {
            if (picture.GetPts() == Cmf::Pcr(3003, 0))
            {
                answer.store(m_Generator.Disable() ? 1 : 0);
            }
        });
    m_Output.SubscribePicture(disabler);
    Start();
    RunTo(PICTURE_US);
    // The picture may be recorded before the disabler, a later subscriber, has its answer.
    ASSERT_TRUE(Eventually([&] { return answer.load() != -1; }));
    EXPECT_EQ(answer.load(), 0);
    EXPECT_TRUE(log.Contains("Disable(): called on the precise scheduler's thread"));
    m_Output.UnsubscribePicture(disabler);
    RunTo(2 * PICTURE_US);
    EXPECT_GE(m_Output.GetFrameCount(), 3u);
}

// With printing off nothing is posted and nothing printed.
TEST(MockOutputTest, PrintingOffPostsNothing)
{
    ManualClockScope clock;
    XP::CSchedule schedule;
    testing::internal::CaptureStdout();
    {
        MockOutput output(false, schedule);
        EXPECT_EQ(schedule.GetPendingCount(), 0u);
        output.ReceivePicture(Cmf::Picture());
        XP::CClock::Advance(10000);
        EXPECT_EQ(schedule.RunDueEvents(), 0u);
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// The status line every 2 s: only the frame part without sound; sound indexes ascending
// whatever order they came in; rates since construction. Everything received goes on to the
// subscribers first.
TEST(MockOutputTest, StatusLineListsSoundIndexesInOrder)
{
    ManualClockScope clock;
    XP::CSchedule schedule;
    MockOutput output(true, schedule);
    EXPECT_EQ(schedule.GetPendingCount(), 1u);
    std::vector<unsigned long> forwarded;
    output.SubscribeSound([&](unsigned long index, const Cmf::Sound&) { forwarded.push_back(index); });
    int pictures = 0;
    const XP::CFunctor<void(const Cmf::Picture&)> counter([&](const Cmf::Picture&) { ++pictures; });
    EXPECT_EQ(output.SubscribePicture(counter), 1u);

    const FlowReceiver_t flow = output.GetFlow();
    for (int i = 0; i < 60; ++i)
    {
        flow.picture(Cmf::Picture());
    }
    XP::CClock::Advance(2000);
    testing::internal::CaptureStdout();
    EXPECT_EQ(schedule.RunDueEvents(), 1u);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "\rFrames 60 fps 30.000000 ");

    const Cmf::Sound block({Cmf::SoundInfo_t::LAYOUT_PLANAR_32, 48000}, 2, 1024, Cmf::Pcr(0, 0));
    for (int i = 0; i < 3; ++i)
    {
        flow.sound(1, block);
    }
    flow.sound(0, block);
    XP::CClock::Advance(2000);
    testing::internal::CaptureStdout();
    EXPECT_EQ(schedule.RunDueEvents(), 1u);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "\rFrames 60 fps 15.000000 Sound 0 count 1 samplerate 256.000000 "
              "Sound 1 count 3 samplerate 768.000000 ");
    EXPECT_EQ(forwarded, (std::vector<unsigned long>{1, 1, 1, 0}));
    EXPECT_EQ(pictures, 60);
    EXPECT_EQ(output.UnsubscribePicture(counter), 0u);
    EXPECT_EQ(output.GetSoundCount(1), 3u);
    EXPECT_EQ(output.GetSoundCount(7), 0u);
}

}  // namespace
