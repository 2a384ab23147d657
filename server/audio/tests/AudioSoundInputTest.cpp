#include "audio/AudioSoundInput.h"

#include <gtest/gtest.h>

#include <bit>
#include <climits>
#include <cmath>
#include <filesystem>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "audio/tests/AudioRingTestBoard.h"
#include "testing/Eventually.h"
#include "testing/LogCapture.h"
#include "testing/system/LockedMemAdapter.h"

namespace
{

constexpr uint32_t N = 1024;
constexpr uint32_t C = 2;
constexpr uint32_t BLOCK_BYTES = N * C * 4;

// Signed sample words, distinct for every word of the ring, both signs, full scale included.
int32_t RingWord(size_t word)
{
    return static_cast<int32_t>(static_cast<uint32_t>(word * 2654435761U) ^
                                (word % 3 == 0 ? 0x80000000U : 0));
}

class AudioSoundInputTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        int32_t* ring = reinterpret_cast<int32_t*>(
            m_Board.Memory(AudioSoundInput::AUDIO_PCM_DDR_BASE, AudioSoundInput::AUDIO_PCM_DDR_SIZE));
        for (size_t w = 0; w < AudioSoundInput::RING_BYTES / 4; ++w)
        {
            ring[w] = RingWord(w);
        }
        m_Regs.Preset(AudioSoundInput::REG_LEVEL, (N + 32) << 16);
        m_Regs.Preset(AudioSoundInput::REG_TIMESTAMP_1, 0x11111111);
        m_Regs.Preset(AudioSoundInput::REG_TIMESTAMP_2, 0x22222222);
        m_Regs.Preset(AudioSoundInput::REG_TIMESTAMP_3, 0x33333333);
    }

    void Subscribe(AudioSoundInput& input)
    {
        input.SubscribeSound(
            [this](const Cmf::Sound& sound)
            {
                std::lock_guard<std::mutex> lock(m_Mutex);
                m_Sounds.push_back(sound);
            });
        input.SubscribeTimestamp(
            [this](unsigned long pts, unsigned w1, unsigned w2, unsigned w3)
            {
                std::lock_guard<std::mutex> lock(m_Mutex);
                m_Stamps.emplace_back(pts, w1, w2, w3);
            });
    }

    size_t SoundCount()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Sounds.size();
    }
    Cmf::Sound SoundAt(size_t i)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Sounds.at(i);
    }

    // One interrupt, then wait until the capture has looked at the level for it.
    [[nodiscard]] bool Interrupt()
    {
        const size_t reads = m_Regs.ReadCount(AudioSoundInput::REG_LEVEL);
        m_Board.Uio4().Pulse();
        return Eventually([&] { return m_Regs.ReadCount(AudioSoundInput::REG_LEVEL) > reads; });
    }

    // The block the capture reads at a byte position of the ring, as floats.
    static void ExpectBlockAt(const Cmf::Sound& sound, uint32_t position)
    {
        ASSERT_TRUE(sound.IsValid());
        ASSERT_EQ(sound.GetChannelCount(), C);
        ASSERT_EQ(sound.GetSampleCount(), N);
        const size_t first = position / 4;
        for (uint32_t f = 0; f < N; ++f)
        {
            for (uint32_t c = 0; c < C; ++c)
            {
                const float expected = static_cast<float>(std::ldexp(RingWord(first + f * C + c), -31));
                ASSERT_EQ(sound.GetChannel(c)[f], expected)
                    << "position " << position << " frame " << f << " ch " << c;
            }
        }
    }

    AudioRingTestBoard m_Board;
    LockedMemAdapter m_Regs;
    std::mutex m_Mutex;  // guards the two lists below
    std::vector<Cmf::Sound> m_Sounds;
    std::vector<std::tuple<unsigned long, unsigned, unsigned, unsigned>> m_Stamps;
};

// With the defaults the ring is read at 0, 8192, 16384, 24576 and then 0 again; every float is
// the sample x 2^-31; block n has PTS n x 90000 and the time-stamp words in the order 0x908C8,
// 0x908C0, 0x908C4.
TEST_F(AudioSoundInputTest, BlocksFollowTheRingWithTheirTimeStamps)
{
    AudioSoundInput input(m_Regs);
    Subscribe(input);
    ASSERT_TRUE(input.Start());
    const uint32_t positions[] = {0, 8192, 16384, 24576, 0};
    for (size_t n = 0; n < std::size(positions); ++n)
    {
        ASSERT_TRUE(Interrupt());
        ASSERT_TRUE(Eventually([&] { return SoundCount() == n + 1; }));
        ExpectBlockAt(SoundAt(n), positions[n]);
        EXPECT_EQ(SoundAt(n).GetPts(), Cmf::Pcr(n * 90000, 0));
        EXPECT_EQ(SoundAt(n).GetSampleFrequency(), 48000u);
    }
    input.Stop();
    std::lock_guard<std::mutex> lock(m_Mutex);
    ASSERT_EQ(m_Stamps.size(), 5u);
    for (size_t n = 0; n < 5; ++n)
    {
        EXPECT_EQ(m_Stamps[n], std::make_tuple(n * 90000, 0x11111111u, 0x22222222u, 0x33333333u));
    }
}

// A level of N + 31 frames (whatever the low 16 bits hold) reads nothing; N + 32 reads the block
// at the position the skipped interrupt left untouched.
TEST_F(AudioSoundInputTest, ABlockIsReadOnlyWhenTheLevelCoversItAndTheMargin)
{
    AudioSoundInput input(m_Regs);
    Subscribe(input);
    ASSERT_TRUE(input.Start());
    m_Regs.Preset(AudioSoundInput::REG_LEVEL, ((N + 31) << 16) | 0xFFFF);
    ASSERT_TRUE(Interrupt());
    ASSERT_TRUE(Interrupt());
    EXPECT_EQ(SoundCount(), 0u);
    m_Regs.Preset(AudioSoundInput::REG_LEVEL, (N + 32) << 16);
    ASSERT_TRUE(Interrupt());
    ASSERT_TRUE(Eventually([&] { return SoundCount() == 1; }));
    ExpectBlockAt(SoundAt(0), 0);
    EXPECT_EQ(SoundAt(0).GetPts(), Cmf::Pcr(0, 0));
    input.Stop();
}

// Every Start begins a new run: position 0 and PTS 0 again.
TEST_F(AudioSoundInputTest, ARestartBeginsAtTheRingStartWithPtsZero)
{
    AudioSoundInput input(m_Regs);
    Subscribe(input);
    ASSERT_TRUE(input.Start());
    for (size_t n = 0; n < 3; ++n)
    {
        ASSERT_TRUE(Interrupt());
    }
    ASSERT_TRUE(Eventually([&] { return SoundCount() == 3; }));
    input.Stop();
    ASSERT_TRUE(input.Start());
    ASSERT_TRUE(Eventually(
        [&]
        {
            // A drain request left by the Stop may end the first run of the restart at once; the
            // thread then starts another from position 0.
            m_Board.Uio4().Pulse();
            return SoundCount() >= 4;
        }));
    input.Stop();
    ExpectBlockAt(SoundAt(3), 0);
    EXPECT_EQ(SoundAt(3).GetPts(), Cmf::Pcr(0, 0));
}

// A block that would leave the ring, or has nothing in it, is refused and the last good
// configuration stays: the capture still reads blocks of its size.
TEST_F(AudioSoundInputTest, ConfigureRefusesBlocksThatDoNotDivideTheRing)
{
    AudioSoundInput input(m_Regs);
    LogCapture log("qvl.AudioSoundInput");
    ASSERT_TRUE(input.Configure({96000, 2, 512}));
    const AudioSoundInput::Config_t refused[] = {
        {48000, 2, 1000}, {48000, 3, 1024}, {48000, 4, 4096}, {48000, 0, 1024}, {48000, 2, 0}, {0, 2, 1024},
    };
    for (const auto& config : refused)
    {
        EXPECT_FALSE(input.Configure(config)) << config.channels << " x " << config.samples;
    }
    EXPECT_EQ(log.Count("does not fit the 32768-byte ring"), std::size(refused));

    Subscribe(input);
    m_Regs.Preset(AudioSoundInput::REG_LEVEL, (512 + 32) << 16);
    ASSERT_TRUE(input.Start());
    ASSERT_TRUE(Interrupt());
    ASSERT_TRUE(Eventually([&] { return SoundCount() == 1; }));
    input.Stop();
    EXPECT_EQ(SoundAt(0).GetSampleCount(), 512u);
    EXPECT_EQ(SoundAt(0).GetSampleFrequency(), 96000u);
}

// Without a PCM window the capture goes on with silent blocks.
TEST_F(AudioSoundInputTest, AnUnmappedWindowGivesSilentBlocks)
{
    m_Board.Refuse(AudioSoundInput::AUDIO_PCM_DDR_BASE);
    LogCapture log("qvl.AudioSoundInput");
    AudioSoundInput input(m_Regs);
    EXPECT_TRUE(log.Contains("not mapped"));
    Subscribe(input);
    ASSERT_TRUE(input.Start());
    ASSERT_TRUE(Interrupt());
    ASSERT_TRUE(Eventually([&] { return SoundCount() == 1; }));
    input.Stop();
    const Cmf::Sound sound = SoundAt(0);
    for (uint32_t c = 0; c < C; ++c)
    {
        for (float sample : sound.GetChannel(c))
        {
            ASSERT_EQ(sample, 0.0f);
        }
    }
}

// The dump holds exactly what was read from the ring, even with no subscriber; removing it
// starts a new file with the next block; a link planted at the dump path is never followed.
TEST_F(AudioSoundInputTest, DumpRecordsTheRawBlocksAndNeverFollowsALink)
{
    const TestBoardRoot& root = m_Board.Root();
    const std::string dump = root.Host(AudioSoundInput::DUMP_FILE);
    const uint8_t* ring =
        m_Board.Memory(AudioSoundInput::AUDIO_PCM_DDR_BASE, AudioSoundInput::AUDIO_PCM_DDR_SIZE);
    const std::string ringBytes(reinterpret_cast<const char*>(ring), AudioSoundInput::RING_BYTES);

    // Time stamps only: the blocks reach no sound subscriber. A block's time stamps go out after
    // its dump, so they tell when the block before the switch is done with.
    AudioSoundInput input(m_Regs);
    input.SubscribeTimestamp(
        [this](unsigned long pts, unsigned w1, unsigned w2, unsigned w3)
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            m_Stamps.emplace_back(pts, w1, w2, w3);
        });
    auto stamps = [this]
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Stamps.size();
    };
    ASSERT_TRUE(input.Start());
    ASSERT_TRUE(Interrupt());
    ASSERT_TRUE(Eventually([&] { return stamps() == 1; }));
    root.Write(AudioSoundInput::DUMP_SWITCH, "");
    for (int n = 0; n < 2; ++n)
    {
        ASSERT_TRUE(Interrupt());
    }
    ASSERT_TRUE(Eventually([&] { return root.Read(AudioSoundInput::DUMP_FILE).size() == 2 * BLOCK_BYTES; }));
    EXPECT_EQ(root.Read(AudioSoundInput::DUMP_FILE), ringBytes.substr(BLOCK_BYTES, 2 * BLOCK_BYTES));

    std::filesystem::remove(dump);
    ASSERT_TRUE(Interrupt());
    ASSERT_TRUE(Eventually([&] { return root.Read(AudioSoundInput::DUMP_FILE).size() == BLOCK_BYTES; }));
    EXPECT_EQ(root.Read(AudioSoundInput::DUMP_FILE), ringBytes.substr(3 * BLOCK_BYTES, BLOCK_BYTES));

    // A link where the dump was: the held file was removed, so the capture tries to make a new
    // one, and must neither follow nor replace the link.
    std::filesystem::remove(dump);
    root.Write("/etc/precious", "keep");
    std::filesystem::create_symlink(root.Host("/etc/precious"), dump);
    for (int n = 0; n < 2; ++n)
    {
        ASSERT_TRUE(Interrupt());
    }
    input.Stop();
    EXPECT_TRUE(std::filesystem::is_symlink(dump));
    EXPECT_EQ(root.Read("/etc/precious"), "keep");
}

// The conversion is libswresample's: sample x 2^-31. A run of failures logs once; a success
// re-arms the message.
TEST(AudioSoundInputConvertTest, ScalesBy2ToTheMinus31AndLogsARunOfFailuresOnce)
{
    Cmf::Sound raw(Cmf::SoundInfo_t{Cmf::SoundInfo_t::LAYOUT_PLANAR_32, 48000}, 1, 4, Cmf::Pcr(90000, 0));
    const int32_t words[] = {INT32_MIN, -1, 1, INT32_MAX};
    for (size_t i = 0; i < 4; ++i)
    {
        raw.GetChannel(0)[i] = std::bit_cast<float>(words[i]);
    }
    const Cmf::Sound converted = AudioSoundInput::ConvertInt32ToFloat(raw);
    ASSERT_TRUE(converted.IsValid());
    EXPECT_EQ(converted.GetPts(), Cmf::Pcr(90000, 0));
    for (size_t i = 0; i < 4; ++i)
    {
        EXPECT_EQ(converted.GetChannel(0)[i], static_cast<float>(std::ldexp(words[i], -31))) << words[i];
    }
    EXPECT_FALSE(AudioSoundInput::ConvertInt32ToFloat(Cmf::Sound()).IsValid());

    // A rate libswresample refuses (it reads the rate as a signed int).
    Cmf::Sound bad(Cmf::SoundInfo_t{Cmf::SoundInfo_t::LAYOUT_PLANAR_32, 0x80000000U}, 1, 4, Cmf::Pcr(0, 0));
    LogCapture log("qvl.AudioSoundInput");
    EXPECT_FALSE(AudioSoundInput::ConvertInt32ToFloat(bad).IsValid());
    EXPECT_FALSE(AudioSoundInput::ConvertInt32ToFloat(bad).IsValid());
    EXPECT_EQ(log.Count("Failed to initialize swr context"), 1u);
    ASSERT_TRUE(AudioSoundInput::ConvertInt32ToFloat(raw).IsValid());
    EXPECT_FALSE(AudioSoundInput::ConvertInt32ToFloat(bad).IsValid());
    EXPECT_EQ(log.Count("Failed to initialize swr context"), 2u);
}

}  // namespace
