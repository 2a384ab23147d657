#include "cmf_ffmpeg/AudioEncodeChain.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <string>
#include <vector>

#include "cmf/tests/AudioProbe.h"
#include "cmf/tests/Printers.h"
#include "testing/TempFolder.h"

namespace Cmf
{
namespace
{

constexpr size_t BLOCK = 1024;

// A stereo block of a 1 kHz tone (right channel at half level) continuing at sample `start`.
Sound Tone(uint32_t rate, size_t start, size_t samples, Pcr pts, double hz = 1000)
{
    Sound sound(SoundInfo_t{SoundInfo_t::LAYOUT_PLANAR_32, rate}, 2, samples, pts);
    for (size_t i = 0; i < samples; ++i)
    {
        const double v = 0.5 * std::sin(2 * std::numbers::pi * hz * static_cast<double>(start + i) / rate);
        sound.GetChannel(0)[i] = static_cast<float>(v);
        sound.GetChannel(1)[i] = static_cast<float>(v / 2);
    }
    return sound;
}

// ISO/IEC 13818-7 ADTS framing, written here from the standard so that ffprobe reads the raw
// units the chain delivers; profile is the AAC object type minus 1 (FFmpeg's numbering).
std::vector<uint8_t> Adts(unsigned profile, uint32_t rate, unsigned channels, const AudioAccessUnit& unit)
{
    static const uint32_t RATES[] = {96000, 88200, 64000, 48000, 44100, 32000,
                                     24000, 22050, 16000, 12000, 11025, 8000};
    unsigned index = 0;
    while (index < 12 && RATES[index] != rate)
    {
        ++index;
    }
    const size_t length = unit.GetSize() + 7;
    std::vector<uint8_t> frame = {0xFF,
                                  0xF1,
                                  static_cast<uint8_t>((profile << 6) | (index << 2) | (channels >> 2)),
                                  static_cast<uint8_t>(((channels & 3) << 6) | (length >> 11)),
                                  static_cast<uint8_t>((length >> 3) & 0xFF),
                                  static_cast<uint8_t>(((length & 7) << 5) | 0x1F),
                                  0xFC};
    frame.insert(frame.end(), unit.GetData(), unit.GetData() + unit.GetSize());
    return frame;
}

class AudioEncodeChainTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_Chain.Subscribe([this](const AudioAccessUnit& unit) { m_Units.push_back(unit); });
        m_Chain.SubscribeBitrate([this](unsigned long bitrate) { m_Bitrates.push_back(bitrate); });
    }

    // Plays `seconds` of the tone at `rate` in blocks of BLOCK samples, PTS n x 90000.
    void Play(uint32_t rate, double seconds)
    {
        const size_t blocks = static_cast<size_t>(seconds * rate / BLOCK);
        for (size_t n = 0; n < blocks; ++n)
        {
            m_Chain.PutSound(Tone(rate, n * BLOCK, BLOCK, Pcr(n * 90000, 0)));
        }
    }

    std::string WriteAdts(unsigned profile)
    {
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::replace(name.begin(), name.end(), '/', '-');
        const std::string path = m_Files.Path() + "/" + name + ".aac";
        std::ofstream out(path, std::ios::binary);
        for (const AudioAccessUnit& unit : m_Units)
        {
            const std::vector<uint8_t> frame =
                Adts(profile, unit.GetCodecInfo().sampleRate, unit.GetCodecInfo().GetChannelCount(), unit);
            out.write(reinterpret_cast<const char*>(frame.data()),
                      static_cast<std::streamsize>(frame.size()));
        }
        return path;
    }

    AudioEncodeChain m_Chain;
    std::vector<AudioAccessUnit> m_Units;
    // The coded files, the test's own (ctest may run another copy of the suite beside it).
    const TempFolder m_Files{"qvl-chain"};
    std::vector<unsigned long> m_Bitrates;
};

struct RateCase_t
{
    uint32_t input;
    uint32_t coded;
};

class AudioEncodeChainRateTest : public AudioEncodeChainTest, public ::testing::WithParamInterface<RateCase_t>
{
};

// ffprobe reads what the chain codes as AAC at the coded rate, and the tone keeps its pitch
// when the input runs at another rate (96 kHz capture into a 48 kHz chain).
TEST_P(AudioEncodeChainRateTest, CodesAacThatFfmpegDecodesToTheSameTone)
{
    const RateCase_t rates = GetParam();
    AudioEncodeChain::Config_t config;
    config.codec = 12;
    config.profile = 1;
    config.sampleRate = rates.coded;
    config.bitRate = 128000;
    ASSERT_TRUE(m_Chain.Configure(config));
    Play(rates.input, 2.0);
    m_Chain.Drain();

    ASSERT_FALSE(m_Units.empty());
    for (const AudioAccessUnit& unit : m_Units)
    {
        ASSERT_EQ(unit.GetCodecInfo(), (AudioCodecInfo_t{AudioCodecInfo_t::CODEC_AAC_RAW, rates.coded, 2,
                                                         AudioCodecInfo_t::BITS_PER_SAMPLE_NONE}));
    }
    const std::string path = WriteAdts(1);
    EXPECT_EQ(Cmf::Test::ProbeAudio(path), (Cmf::Test::ProbedAudio_t{"aac", "LC", rates.coded, 2}));
    EXPECT_NEAR(Cmf::Test::DecodedToneHz(path), 1000.0, 5.0);
    // Two seconds in, two seconds out (give or take the priming and the last short frame).
    const double seconds = static_cast<double>(m_Units.size()) * BLOCK / rates.coded;
    EXPECT_NEAR(seconds, 2.0, 3.0 * BLOCK / rates.coded);
    std::remove(path.c_str());
}

INSTANTIATE_TEST_SUITE_P(Rates, AudioEncodeChainRateTest,
                         ::testing::Values(RateCase_t{48000, 48000}, RateCase_t{96000, 48000},
                                           RateCase_t{44100, 44100}, RateCase_t{32000, 48000}),
                         [](const auto& info) {
                             return std::to_string(info.param.input) + "to" +
                                    std::to_string(info.param.coded);
                         });

// The profile code is FFmpeg's numbering; SSR (2) has no encoder and is coded as LC.
TEST_F(AudioEncodeChainTest, ProfileCodesGiveTheProfileFfprobeReads)
{
    const struct
    {
        uint32_t code;
        unsigned adtsProfile;
        const char* probed;
    } cases[] = {{0, 0, "Main"}, {1, 1, "LC"}, {2, 1, "LC"}, {3, 3, "LTP"}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.code);
        m_Units.clear();
        AudioEncodeChain::Config_t config;
        config.profile = c.code;
        config.bitRate = 128000;
        ASSERT_TRUE(m_Chain.Configure(config));
        Play(48000, 0.5);
        m_Chain.Drain();
        const std::string path = WriteAdts(c.adtsProfile);
        EXPECT_EQ(Cmf::Test::ProbeAudio(path).profile, c.probed);
        std::remove(path.c_str());
    }
}

// The bit rate comes from the coded output, once per second of coded audio.
TEST_F(AudioEncodeChainTest, ReportsTheBitRateOfTheCodedOutput)
{
    AudioEncodeChain::Config_t config;
    config.bitRate = 128000;
    ASSERT_TRUE(m_Chain.Configure(config));
    Play(48000, 0.9);
    EXPECT_TRUE(m_Bitrates.empty());
    Play(48000, 3.2);
    ASSERT_GE(m_Bitrates.size(), 2u);
    size_t bytes = 0;
    for (const AudioAccessUnit& unit : m_Units)
    {
        bytes += unit.GetSize();
    }
    const double measured = 8.0 * bytes * 48000 / (static_cast<double>(m_Units.size()) * BLOCK);
    for (unsigned long bitrate : m_Bitrates)
    {
        EXPECT_NEAR(static_cast<double>(bitrate), measured, 0.25 * measured);
        EXPECT_NEAR(static_cast<double>(bitrate), 128000.0, 0.3 * 128000);
    }
}

// Access unit k carries the time stamp of the block that supplied its first sample, as the
// encoder presents it: with one block per frame, unit k (from 1 on) has the PTS of block
// k - 1, and the priming unit one step before block 0 (wrapped).
TEST_F(AudioEncodeChainTest, UnitsCarryTheTimeStampOfTheirFirstBlock)
{
    AudioEncodeChain::Config_t config;
    ASSERT_TRUE(m_Chain.Configure(config));
    Play(48000, 20 * BLOCK / 48000.0);
    m_Chain.Drain();
    ASSERT_GE(m_Units.size(), 20u);
    EXPECT_EQ(m_Units[0].GetPts(), Pcr(Pcr::BASE_WRAP - 90000, 0));
    for (size_t k = 1; k < m_Units.size(); ++k)
    {
        EXPECT_EQ(m_Units[k].GetPts(), Pcr((k - 1) * 90000, 0)) << k;
    }
}

// Nothing is delivered after Drain, nor before Configure; a new Configure starts afresh.
TEST_F(AudioEncodeChainTest, DeliversOnlyBetweenConfigureAndDrain)
{
    m_Chain.PutSound(Tone(48000, 0, BLOCK, Pcr(0, 0)));
    m_Chain.Drain();
    EXPECT_TRUE(m_Units.empty());

    ASSERT_TRUE(m_Chain.Configure(AudioEncodeChain::Config_t{}));
    Play(48000, 0.2);
    m_Chain.Drain();
    const size_t coded = m_Units.size();
    EXPECT_GT(coded, 0u);
    Play(48000, 0.2);
    EXPECT_EQ(m_Units.size(), coded);

    ASSERT_TRUE(m_Chain.Configure(AudioEncodeChain::Config_t{}));
    Play(48000, 0.2);
    EXPECT_GT(m_Units.size(), coded);
    EXPECT_EQ(m_Units[coded].GetPts(), Pcr(Pcr::BASE_WRAP - 90000, 0));
}

// What the chain cannot encode is refused, and a refused chain delivers nothing.
TEST_F(AudioEncodeChainTest, RefusesWhatItCannotEncode)
{
    const struct
    {
        const char* name;
        void (*change)(AudioEncodeChain::Config_t&);
    } cases[] = {
        {"codec 0", [](AudioEncodeChain::Config_t& c) { c.codec = 0; }},
        {"codec 1", [](AudioEncodeChain::Config_t& c) { c.codec = 1; }},
        {"codec 5", [](AudioEncodeChain::Config_t& c) { c.codec = 5; }},
        {"profile 4", [](AudioEncodeChain::Config_t& c) { c.profile = 4; }},
        {"3 channels", [](AudioEncodeChain::Config_t& c) { c.channels = 3; }},
        {"0 channels", [](AudioEncodeChain::Config_t& c) { c.channels = 0; }},
        {"rate 12345", [](AudioEncodeChain::Config_t& c) { c.sampleRate = 12345; }},
        {"rate 0", [](AudioEncodeChain::Config_t& c) { c.sampleRate = 0; }},
        {"bit rate 0", [](AudioEncodeChain::Config_t& c) { c.bitRate = 0; }},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // A working configuration first: a refusal must also end it.
        ASSERT_TRUE(m_Chain.Configure(AudioEncodeChain::Config_t{}));
        AudioEncodeChain::Config_t config;
        c.change(config);
        EXPECT_FALSE(m_Chain.Configure(config));
        m_Units.clear();
        Play(48000, 0.2);
        m_Chain.Drain();
        EXPECT_TRUE(m_Units.empty());
    }
}

// A mono block feeds both channels; an invalid one is dropped.
TEST_F(AudioEncodeChainTest, TakesMonoAndDropsInvalidSounds)
{
    ASSERT_TRUE(m_Chain.Configure(AudioEncodeChain::Config_t{}));
    m_Chain.PutSound(Sound());
    m_Chain.PutSound(Sound(SoundInfo_t{SoundInfo_t::LAYOUT_PLANAR_32, 0}, 2, BLOCK, Pcr(0, 0)));
    for (size_t n = 0; n < 50; ++n)
    {
        Sound mono(SoundInfo_t{SoundInfo_t::LAYOUT_PLANAR_32, 48000}, 1, BLOCK, Pcr(n * 90000, 0));
        const Sound tone = Tone(48000, n * BLOCK, BLOCK, Pcr());
        std::copy(tone.GetChannel(0).begin(), tone.GetChannel(0).end(), mono.GetChannel(0).begin());
        m_Chain.PutSound(mono);
    }
    m_Chain.Drain();
    EXPECT_NEAR(static_cast<double>(m_Units.size()), 51.0, 1.0);
    const std::string path = WriteAdts(1);
    EXPECT_EQ(Cmf::Test::ProbeAudio(path).channels, 2u);
    EXPECT_NEAR(Cmf::Test::DecodedToneHz(path), 1000.0, 5.0);
    std::remove(path.c_str());
}

}  // namespace
}  // namespace Cmf
