#include "cmf_ffmpeg/AudioDecodeChain.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "cmf/tests/MediaClips.h"
#include "cmf/tests/Printers.h"
#include "testing/LogCapture.h"

namespace Cmf
{
namespace
{

constexpr size_t FRAME_SAMPLES = 1024;

// The ADTS frames of a stream, cut by the lengths their headers give.
std::vector<std::vector<uint8_t>> AdtsFrames(const std::vector<uint8_t>& stream)
{
    std::vector<std::vector<uint8_t>> frames;
    size_t at = 0;
    while (at + 7 <= stream.size())
    {
        const size_t length =
            size_t(stream[at + 3] & 3) << 11 | size_t(stream[at + 4]) << 3 | stream[at + 5] >> 5;
        if (length < 7 || at + length > stream.size())
        {
            ADD_FAILURE() << "no ADTS frame at " << at;
            break;
        }
        frames.emplace_back(stream.begin() + static_cast<std::ptrdiff_t>(at),
                            stream.begin() + static_cast<std::ptrdiff_t>(at + length));
        at += length;
    }
    return frames;
}

class AudioDecodeChainTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        std::string error;
        m_Clip = Cmf::Test::AacToneClip(error);
        ASSERT_FALSE(m_Clip.empty()) << error;
        m_Stream = Cmf::Test::ReadBytes(m_Clip);
        // The oracle: ffmpeg's own decode of the same file, interleaved floats.
        const std::optional<std::string> pcm =
            Cmf::Test::RunTool({"ffmpeg", "-v", "error", "-i", m_Clip, "-f", "f32le", "-"});
        ASSERT_TRUE(pcm.has_value()) << "ffmpeg could not decode " << m_Clip;
        m_Reference.resize(pcm->size() / sizeof(float));
        std::memcpy(m_Reference.data(), pcm->data(), m_Reference.size() * sizeof(float));

        m_Chain.SubscribeSound([this](const Sound& sound) { m_Sounds.push_back(sound); });
        m_Chain.SubscribeInfo([this](const AudioCodecInfo_t& info) { m_Infos.push_back(info); });
        m_Chain.SubscribeAudioBitrate([this](unsigned long bitrate) { m_Bitrates.push_back(bitrate); });
    }

    void Put(const uint8_t* data, size_t size, uint64_t ptsBase)
    {
        m_Chain.PutFragment(Fragment(XP::CSlice<unsigned char>(data, size), Pcr(ptsBase, 0), false));
    }

    // The largest difference between block `sound` and the reference's frame `frame`.
    double Difference(const Sound& sound, size_t frame) const
    {
        double worst = 0;
        for (size_t i = 0; i < sound.GetSampleCount(); ++i)
        {
            for (size_t c = 0; c < 2; ++c)
            {
                const float expected = m_Reference.at((frame * FRAME_SAMPLES + i) * 2 + c);
                worst = std::max(worst, std::fabs(double(sound.GetChannel(c)[i]) - expected));
            }
        }
        return worst;
    }

    std::string m_Clip;
    std::vector<uint8_t> m_Stream;
    std::vector<float> m_Reference;
    AudioDecodeChain m_Chain;
    std::vector<Sound> m_Sounds;
    std::vector<AudioCodecInfo_t> m_Infos;
    std::vector<unsigned long> m_Bitrates;
};

// The stream cut anywhere (fragments of 333 bytes, none on a frame's border) decodes to what
// ffmpeg decodes from the file, block for block; the description comes once, the bit rate once
// a second.
TEST_F(AudioDecodeChainTest, FragmentsDecodeAsFfmpegDecodesTheFile)
{
    ASSERT_TRUE(m_Chain.SetCodec(AudioCodecInfo_t::CODEC_AAC_ADTS));
    for (size_t at = 0; at < m_Stream.size(); at += 333)
    {
        Put(m_Stream.data() + at, std::min<size_t>(333, m_Stream.size() - at), 0);
    }
    m_Chain.Drain();

    const size_t frames = m_Reference.size() / 2 / FRAME_SAMPLES;
    ASSERT_EQ(m_Sounds.size(), frames);
    for (size_t f = 0; f < frames; ++f)
    {
        const Sound& sound = m_Sounds[f];
        ASSERT_TRUE(sound.IsValid()) << f;
        ASSERT_EQ(sound.GetChannelCount(), 2u);
        ASSERT_EQ(sound.GetSampleCount(), FRAME_SAMPLES);
        ASSERT_EQ(sound.GetInfo(), (SoundInfo_t{SoundInfo_t::LAYOUT_PLANAR_32, 48000}));
        ASSERT_LE(Difference(sound, f), 1e-6) << "frame " << f;
    }
    ASSERT_EQ(m_Infos.size(), 1u);
    EXPECT_EQ(m_Infos[0], (AudioCodecInfo_t{AudioCodecInfo_t::CODEC_AAC_ADTS, 48000, 2,
                                            AudioCodecInfo_t::BITS_PER_SAMPLE_FLOAT}));
    // 142 frames of 1024 samples at 128 kbit/s: three whole seconds, three reports.
    ASSERT_EQ(m_Bitrates.size(), frames * FRAME_SAMPLES / 48000);
    for (unsigned long bitrate : m_Bitrates)
    {
        EXPECT_NEAR(static_cast<double>(bitrate), 128000.0, 30000.0);
    }
}

// Whole frames, one per fragment, keep their fragments' time stamps. A frame whose first element
// names a channel pair the stream lacks is refused by the decoder: dropped with one warning, and
// from the frame after next (the one after it overlaps the lost one) the sound is ffmpeg's again.
TEST_F(AudioDecodeChainTest, ACorruptFrameIsDroppedAndTheNextFramesPlay)
{
    const std::vector<std::vector<uint8_t>> frames = AdtsFrames(m_Stream);
    ASSERT_GT(frames.size(), 20u);
    constexpr size_t BAD = 10;
    LogCapture log("qvl.cmf_ffmpeg.AudioDecodeChain");
    ASSERT_TRUE(m_Chain.SetCodec(AudioCodecInfo_t::CODEC_AAC_ADTS));
    for (size_t f = 0; f < frames.size(); ++f)
    {
        std::vector<uint8_t> frame = frames[f];
        if (f == BAD)
        {
            // id_syn_ele 1 (channel pair), element tag 7.
            frame[7] = 0x2E;
        }
        Put(frame.data(), frame.size(), f * 90000);
    }
    m_Chain.Drain();

    ASSERT_EQ(m_Sounds.size(), frames.size() - 1);
    EXPECT_EQ(log.Count("does not decode"), 1u);
    for (size_t s = 0; s < m_Sounds.size(); ++s)
    {
        const size_t f = s < BAD ? s : s + 1;
        EXPECT_EQ(m_Sounds[s].GetPts(), Pcr(f * 90000, 0)) << s;
        if (f != BAD + 1)
        {
            EXPECT_LE(Difference(m_Sounds[s], f), 1e-6) << "frame " << f;
        }
    }
}

// Codes without a decoder in the table (12 is encoded only) leave the chain without one: fragments
// are dropped, nothing is delivered. Drain closes the decoder for good.
TEST_F(AudioDecodeChainTest, WithoutADecoderNothingIsDelivered)
{
    for (const auto code :
         {AudioCodecInfo_t::CODEC_AAC, AudioCodecInfo_t::CODEC_AAC_RAW, AudioCodecInfo_t::CODEC_AC3})
    {
        LogCapture log("qvl.cmf_ffmpeg.AudioDecodeChain");
        EXPECT_FALSE(m_Chain.SetCodec(code));
        EXPECT_EQ(log.Count("has no decoder"), 1u) << code;
        Put(m_Stream.data(), m_Stream.size(), 0);
    }
    EXPECT_TRUE(m_Sounds.empty());

    ASSERT_TRUE(m_Chain.SetCodec(AudioCodecInfo_t::CODEC_AAC_ADTS));
    m_Chain.Drain();
    Put(m_Stream.data(), m_Stream.size(), 0);
    m_Chain.Drain();
    EXPECT_TRUE(m_Sounds.empty());
    EXPECT_TRUE(m_Infos.empty());
}

// Bytes that hold no frame (no sync word) are skipped: noise before the stream costs nothing.
TEST_F(AudioDecodeChainTest, NoiseBeforeTheStreamIsSkipped)
{
    ASSERT_TRUE(m_Chain.SetCodec(AudioCodecInfo_t::CODEC_AAC_ADTS));
    std::vector<uint8_t> noise(3000);
    for (size_t i = 0; i < noise.size(); ++i)
    {
        noise[i] = static_cast<uint8_t>(((i * 2654435761u) >> 13) & 0x7F);
    }
    Put(noise.data(), noise.size(), 0);
    Put(m_Stream.data(), m_Stream.size(), 0);
    m_Chain.Drain();
    const size_t frames = m_Reference.size() / 2 / FRAME_SAMPLES;
    ASSERT_EQ(m_Sounds.size(), frames);
    for (size_t f = 0; f < frames; ++f)
    {
        ASSERT_LE(Difference(m_Sounds[f], f), 1e-6) << "frame " << f;
    }
}

}  // namespace
}  // namespace Cmf
