#include "audio/AudioSoundOutput.h"

#include <gtest/gtest.h>

#include <bit>
#include <climits>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "audio/tests/AudioRingTestBoard.h"
#include "testing/LogCapture.h"
#include "testing/system/LockedMemAdapter.h"

namespace
{

using Write_t = std::pair<unsigned, unsigned>;

// A stereo block whose samples count up from `first` in steps of 1/1024 of full scale, the
// right channel negated.
Cmf::Sound Block(uint32_t rate, size_t samples = 1024, uint64_t pts = 0, float first = 0.0f)
{
    Cmf::Sound sound(Cmf::SoundInfo_t{Cmf::SoundInfo_t::LAYOUT_PLANAR_32, rate}, 2, samples,
                     Cmf::Pcr(pts, 0));
    for (size_t i = 0; i < samples; ++i)
    {
        const float v = first + static_cast<float>(i % 1024) / 1024.0f;
        sound.GetChannel(0)[i] = v;
        sound.GetChannel(1)[i] = -v;
    }
    return sound;
}

class AudioSoundOutputTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_Output.SubscribeSampleRateChanged([this] { m_Regs.Write(NOTICE, 1); });
        m_Output.Start();
    }

    const int32_t* Window()
    {
        return reinterpret_cast<const int32_t*>(
            m_Board.Memory(AudioSoundOutput::AUDIO_PCM_DDR_BASE, AudioSoundOutput::AUDIO_PCM_DDR_SIZE));
    }

    // The rate-change notice shows in the write trace as a write to an offset no driver uses.
    static constexpr unsigned NOTICE = 0xFFFF0;

    AudioRingTestBoard m_Board;
    LockedMemAdapter m_Regs;
    AudioSoundOutput m_Output{m_Regs};
};

// The block goes interleaved into the window as libswresample's signed 32-bit words (x 2^31,
// saturated), then the pulse; the default block size was written once at construction.
TEST_F(AudioSoundOutputTest, ABlockIsWrittenInterleavedThenPulsed)
{
    EXPECT_EQ(m_Regs.Writes().front(), (Write_t{AudioSoundOutput::REG_BLOCK_BYTES, 8192}));
    Cmf::Sound sound = Block(48000, 4);
    const float values[] = {0.5f, -1.0f, 1.0f, -0.25f};
    for (size_t i = 0; i < 4; ++i)
    {
        sound.GetChannel(0)[i] = values[i];
        sound.GetChannel(1)[i] = -values[i] / 2;
    }
    m_Output.SetSendDoneFlag(false);
    m_Regs.ClearWrites();
    m_Output.ReceiveSound(sound);

    const int32_t expected[] = {0x40000000, -0x20000000, INT32_MIN,   0x40000000,
                                INT32_MAX,  -0x40000000, -0x20000000, 0x10000000};
    for (size_t w = 0; w < 8; ++w)
    {
        EXPECT_EQ(Window()[w], expected[w]) << "word " << w;
    }
    const std::vector<Write_t> writes = m_Regs.Writes();
    ASSERT_GE(writes.size(), 2u);
    EXPECT_EQ(writes[writes.size() - 2], (Write_t{AudioSoundOutput::REG_BLOCK_READY, 0}));
    EXPECT_EQ(writes.back(), (Write_t{AudioSoundOutput::REG_BLOCK_READY, 1}));
    EXPECT_TRUE(m_Output.GetSendDoneFlag());
}

// Blocks at 48000, 48000 and 44100 Hz: the FIFO clear, the notice and the master clock come
// before the first block and before the third only, in that order; a block at 0 Hz never
// triggers them (and is not played), but still sets send-done.
TEST_F(AudioSoundOutputTest, ANewRateClearsTheFifoNotifiesAndSetsTheClock)
{
    for (unsigned word = 1; word <= 4; ++word)
    {
        m_Output.ReceiveTimestamp(0, word);
    }
    m_Regs.ClearWrites();
    for (const uint32_t rate : {48000u, 48000u, 44100u, 0u})
    {
        m_Output.SetSendDoneFlag(false);
        m_Output.ReceiveSound(Block(rate));
        EXPECT_TRUE(m_Output.GetSendDoneFlag()) << rate;
    }
    auto rateSteps = [](uint32_t rate)
    {
        return std::vector<Write_t>{{AudioSoundOutput::REG_FIFO_CLEAR, 0},
                                    {AudioSoundOutput::REG_FIFO_CLEAR, 1},
                                    {NOTICE, 1},
                                    {AudioSoundOutput::REG_MCLK, rate * 512},
                                    {AudioSoundOutput::REG_MCLK_REFERENCE, 148500000},
                                    {AudioSoundOutput::REG_MCLK_STROBE, 1},
                                    {AudioSoundOutput::REG_MCLK_STROBE, 0}};
    };
    auto block = [](unsigned word)
    {
        return std::vector<Write_t>{{AudioSoundOutput::REG_TIMESTAMP, word},
                                    {AudioSoundOutput::REG_BLOCK_READY, 0},
                                    {AudioSoundOutput::REG_BLOCK_READY, 1}};
    };
    std::vector<Write_t> expected;
    for (const std::vector<Write_t>& part :
         {rateSteps(48000), block(1), block(2), rateSteps(44100), block(3)})
    {
        expected.insert(expected.end(), part.begin(), part.end());
    }
    // The 0 Hz block (invalid): only its time stamp.
    expected.push_back({AudioSoundOutput::REG_TIMESTAMP, 4});
    EXPECT_EQ(m_Regs.Writes(), expected);
    EXPECT_EQ(44100u * 512, 22579200u);
}

// While stopped nothing happens, not even send-done; the queue survives Stop and Start.
TEST_F(AudioSoundOutputTest, BlocksWhileStoppedChangeNothing)
{
    m_Output.ReceiveTimestamp(0, 77);
    m_Output.Stop();
    m_Output.SetSendDoneFlag(false);
    m_Regs.ClearWrites();
    m_Output.ReceiveSound(Block(48000));
    EXPECT_TRUE(m_Regs.Writes().empty());
    EXPECT_FALSE(m_Output.GetSendDoneFlag());
    m_Output.Start();
    m_Output.ReceiveSound(Block(48000));
    EXPECT_TRUE(m_Output.GetSendDoneFlag());
    const std::vector<Write_t> writes = m_Regs.Writes();
    EXPECT_NE(std::find(writes.begin(), writes.end(), Write_t{AudioSoundOutput::REG_TIMESTAMP, 77}),
              writes.end());
}

// The time-stamp words: by PTS, else the oldest (which becomes the fallback of an empty queue);
// a 301st record is dropped.
TEST_F(AudioSoundOutputTest, TimestampsAreFoundByPtsElseTheOldestServes)
{
    m_Output.ReceiveTimestamp(0, 10);
    m_Output.ReceiveTimestamp(90000, 20);
    m_Output.ReceiveTimestamp(180000, 30);
    EXPECT_EQ(m_Output.GetTimestamp(90000), 20u);
    EXPECT_EQ(m_Output.GetTimestamp(45000), 10u);
    EXPECT_EQ(m_Output.GetTimestamp(180000), 30u) << "0 was taken, 180000 stayed";
    EXPECT_EQ(m_Output.GetTimestamp(12345), 10u) << "empty: the fallback";

    // A decoded block's time stamp has 33 bits; the reader's keys count on.
    const unsigned long wrapped = (1UL << 33) + 90000;
    m_Output.ReceiveTimestamp(wrapped, 40);
    m_Output.ReceiveTimestamp(7, 41);
    EXPECT_EQ(m_Output.GetTimestamp(90000), 40u);
    EXPECT_EQ(m_Output.GetTimestamp(7), 41u);

    for (unsigned n = 0; n < 300; ++n)
    {
        m_Output.ReceiveTimestamp(n * 90000UL, 1000 + n);
    }
    m_Output.ReceiveTimestamp(300 * 90000UL, 5000);
    for (unsigned n = 0; n < 300; ++n)
    {
        ASSERT_EQ(m_Output.GetTimestamp(n * 90000UL), 1000 + n);
    }
    EXPECT_EQ(m_Output.GetTimestamp(300 * 90000UL), 10u) << "the 301st was dropped";
}

// A block larger than the window is not played (one error for a run of them): nothing is
// written past the window, and the reader still gets its send-done.
TEST_F(AudioSoundOutputTest, ABlockLargerThanTheWindowIsNotPlayed)
{
    m_Output.ReceiveSound(Block(48000));
    LogCapture log("qvl.AudioSoundOutput");
    m_Regs.ClearWrites();
    const size_t tooMany = AudioSoundOutput::AUDIO_PCM_DDR_SIZE / 8 + 1;
    for (int n = 0; n < 2; ++n)
    {
        m_Output.SetSendDoneFlag(false);
        m_Output.ReceiveSound(Block(48000, tooMany));
        EXPECT_TRUE(m_Output.GetSendDoneFlag());
    }
    EXPECT_EQ(log.Count("does not fit"), 1u);
    for (const Write_t& write : m_Regs.Writes())
    {
        EXPECT_NE(write.first, AudioSoundOutput::REG_BLOCK_READY);
    }
}

// The dump holds the words as written to the window; a link at its path is never followed.
TEST_F(AudioSoundOutputTest, DumpRecordsThePlayedWordsAndNeverFollowsALink)
{
    const TestBoardRoot& root = m_Board.Root();
    m_Output.ReceiveSound(Block(48000));
    EXPECT_FALSE(std::filesystem::exists(root.Host(AudioSoundOutput::DUMP_FILE))) << "no switch, no dump";
    root.Write(AudioSoundOutput::DUMP_SWITCH, "");
    m_Output.ReceiveSound(Block(48000, 1024, 0, 0.25f));
    const std::string window(reinterpret_cast<const char*>(Window()), 8192);
    m_Output.ReceiveSound(Block(48000, 1024, 0, 0.5f));
    const std::string second(reinterpret_cast<const char*>(Window()), 8192);
    EXPECT_EQ(root.Read(AudioSoundOutput::DUMP_FILE), window + second);

    const std::string dump = root.Host(AudioSoundOutput::DUMP_FILE);
    std::filesystem::remove(dump);
    root.Write("/etc/precious", "keep");
    std::filesystem::create_symlink(root.Host("/etc/precious"), dump);
    m_Output.ReceiveSound(Block(48000));
    EXPECT_TRUE(std::filesystem::is_symlink(dump));
    EXPECT_EQ(root.Read("/etc/precious"), "keep");
}

}  // namespace
