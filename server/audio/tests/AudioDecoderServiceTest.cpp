// The compressed-audio decoder service in process, on the simulated board under the manual
// clock: the translations, the commit's decisions and status, the second output's mute around a
// rate change, and the road from the receive ring through the decoder to the playback, with the
// board's ring producer playing an ADTS file that ffmpeg made.
#include "audio/AudioDecoderService.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "cmf/tests/MediaClips.h"
#include "drivers/FpgaMemAdapter.h"
#include "sim/SimBoard.h"
#include "sim/SimRegisterSpace.h"
#include "sim/models/SimPcmPlayback.h"
#include "sim/models/SimRxAudioRing.h"
#include "testing/Eventually.h"
#include "testing/HostRoot.h"
#include "testing/LogCapture.h"
#include "testing/system/BenchDrivers.h"
#include "testing/system/ControllerTestBench.h"
#include "xp/CClock.h"

namespace
{

using Info_t = Cmf::AudioCodecInfo_t;

constexpr unsigned REG_SECOND_AUDIO_MUTE = 0x908AC;

TEST(AudioDecoderServiceTranslationTest, CodesAndBitDepths)
{
    const struct
    {
        uint32_t bits;
        uint32_t code;
    } depths[] = {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 0}, {5, 4}, {6, 0}, {16, 0}};
    for (const auto& d : depths)
    {
        EXPECT_EQ(
            AudioDecoderService::GetTranslateBitDepth(static_cast<Info_t::AudioBitsPerSample_e>(d.bits)),
            d.code)
            << d.bits;
    }
    EXPECT_EQ(AudioDecoderService::GetTranslateCodec(AUDIO_CODEC_TYPE_COMPRESSED), Info_t::CODEC_AAC_ADTS);
    for (const auto codec : {AUDIO_CODEC_TYPE_NONE, AUDIO_CODEC_TYPE_PCM, AUDIO_CODEC_TYPE_OTHER})
    {
        EXPECT_EQ(AudioDecoderService::GetTranslateCodec(codec), Info_t::CODEC_AAC) << codec;
        EXPECT_EQ(AudioDecoderService::IsSupportCodec(codec), codec != AUDIO_CODEC_TYPE_PCM) << codec;
    }
}

class AudioDecoderServiceTest : public testing::Test
{
protected:
    void TearDown() override
    {
        if (m_Bench)
        {
            m_Bench->Board().ModelAs<SimRxAudioRing>("rxaudioring")->HandleControl({{"op", "stop"}});
        }
        m_Service.reset();
        m_Bench.reset();
    }

    // A receiver whose active input is an IP stream, with these values stored first.
    void Build(const std::vector<std::vector<std::string>>& stored)
    {
        m_Bench = std::make_unique<ControllerTestBench>(ControllerTestBench::Options{UNIT_MODE_RECEIVER, ""});
        m_Bench->Set("inputselectionActiveSrc", ".0", "3");
        for (const std::vector<std::string>& value : stored)
        {
            m_Bench->Set(value.at(0), value.at(1), value.at(2));
        }
        BenchDrivers();
        m_Bench->StartClock();
        m_Service =
            std::make_unique<AudioDecoderService>(m_Bench->Server(), m_Bench->Schedule(), CSF::COid(".1"));
        ASSERT_TRUE(m_Bench->Settle());
    }

    void Notice(const std::string& name, const std::string& instance, const std::string& value)
    {
        m_Bench->Set(name, instance, value);
        ASSERT_TRUE(m_Bench->Settle());
    }
    std::string Get(const std::string& name) { return m_Bench->Get(name, ".1"); }
    static unsigned Reg(unsigned offset) { return FpgaMemAdapter::Instance().Read(offset); }

    std::unique_ptr<ControllerTestBench> m_Bench;
    std::unique_ptr<AudioDecoderService> m_Service;
};

// Audio from IP group 1 leaves the decoder off (status 2 two seconds after the commit); group 2
// sets it up: the ring reader starts (ring enabled) and the status refreshes every 2000 ms.
TEST_F(AudioDecoderServiceTest, TheDecoderRunsForTheAudioOfIpGroupTwo)
{
    LogCapture log("qvl.decode.audio.1");
    Build({{"inputselectionAudioIpGroup", ".0", "1"}, {"audiodecodeNativeCodecType", ".1", "2"}});
    EXPECT_TRUE(log.Contains("decoder not enabled"));
    EXPECT_FALSE(m_Service->GetState());
    m_Bench->Set("audiodecodeStatus", ".1", "7");
    ASSERT_TRUE(m_Bench->Advance(2000));
    EXPECT_EQ(Get("audiodecodeStatus"), "2");
    EXPECT_EQ(Get("audiodecodeSampleRate"), "0");
    EXPECT_EQ(Get("audiodecodeChannelNumber"), "0");

    Notice("inputselectionAudioIpGroup", ".0", "2");
    EXPECT_TRUE(m_Service->GetState());
    EXPECT_TRUE(log.Contains("Set Up audio decoder"));
    EXPECT_EQ(Reg(AudioFragmentInput::REG_ENABLE), 1u);
    EXPECT_EQ(Get("audiodecodeStatus"), "2") << "nothing decoded yet";
    m_Bench->Set("audiodecodeStatus", ".1", "7");
    ASSERT_TRUE(m_Bench->Advance(2000));
    EXPECT_EQ(Get("audiodecodeStatus"), "2") << "refreshed";

    // What the chain reports: status 1 from 8000 bit/s; the bits-per-sample code translated.
    m_Service->ReceiveAudioInfo(Info_t{Info_t::CODEC_AAC_ADTS, 44100, 1, Info_t::BITS_PER_SAMPLE_32});
    m_Service->ReceiveAudioBitrate(7999);
    ASSERT_TRUE(m_Bench->Advance(2000));
    EXPECT_EQ(Get("audiodecodeStatus"), "2");
    EXPECT_EQ(Get("audiodecodeNativeBitrate"), "7999");
    EXPECT_EQ(Get("audiodecodeSampleRate"), "44100");
    EXPECT_EQ(Get("audiodecodeChannelNumber"), "1");
    EXPECT_EQ(Get("audiodecodeBitsPerSample"), "0");
    m_Service->ReceiveAudioInfo(Info_t{Info_t::CODEC_AAC_ADTS, 48000, 2, Info_t::BITS_PER_SAMPLE_FLOAT});
    m_Service->ReceiveAudioBitrate(8000);
    ASSERT_TRUE(m_Bench->Advance(2000));
    EXPECT_EQ(Get("audiodecodeStatus"), "1");
    EXPECT_EQ(Get("audiodecodeBitsPerSample"), "4");

    Notice("inputselectionAudioIpGroup", ".0", "true");
    EXPECT_TRUE(log.Contains("Tear Down audio decoder"));
    EXPECT_FALSE(m_Service->GetState());
}

// A codec written as 0 is not stored; a stored codec of 1 keeps the decoder down with status 2;
// a codec of 0 from the start is an invalid configuration.
TEST_F(AudioDecoderServiceTest, CodecsZeroAndOneDoNotDecode)
{
    LogCapture log("qvl.decode.audio.1");
    Build({{"inputselectionAudioIpGroup", ".0", "2"}});
    EXPECT_TRUE(log.Contains("Ignore invalid config"));
    EXPECT_FALSE(log.Contains("Set Up audio decoder"));

    Notice("audiodecodeNativeCodecType", ".1", "1");
    EXPECT_TRUE(log.Contains("The codecType(1) is unsupported"));
    EXPECT_FALSE(log.Contains("Set Up audio decoder"));
    EXPECT_EQ(Get("audiodecodeStatus"), "2");
    log.Clear();
    Notice("audiodecodeNativeCodecType", ".1", "0");
    EXPECT_FALSE(log.Contains("codecType")) << "0 is not stored: nothing to commit";

    Notice("audiodecodeNativeCodecType", ".1", "2");
    EXPECT_TRUE(log.Contains("Set Up audio decoder"));
}

// Each rate change mutes the second audio output at once; it comes back 1000 ms after the last.
TEST_F(AudioDecoderServiceTest, ARateChangeMutesTheSecondOutputForASecond)
{
    Build({{"inputselectionAudioIpGroup", ".0", "2"}, {"audiodecodeNativeCodecType", ".1", "2"}});
    m_Service->ProcessAudioSampleRateChanged();
    EXPECT_EQ(Reg(REG_SECOND_AUDIO_MUTE) & 1, 1u);
    ASSERT_TRUE(m_Bench->Advance(500));
    m_Service->ProcessAudioSampleRateChanged();
    ASSERT_TRUE(m_Bench->Advance(900));
    EXPECT_EQ(Reg(REG_SECOND_AUDIO_MUTE) & 1, 1u) << "1400 ms after the first, 900 after the second";
    ASSERT_TRUE(m_Bench->Advance(200));
    EXPECT_EQ(Reg(REG_SECOND_AUDIO_MUTE) & 1, 0u);
}

// The board's producer plays an ffmpeg-made ADTS tone into the ring: the decoder reports AAC at
// 48 kHz in two float channels and its bit rate (status 1), the playback gets one block per frame
// with the master clock set for 48 kHz, and the second output, muted by the
// first block's new rate, is back.
TEST_F(AudioDecoderServiceTest, TheRingsAudioIsDecodedAndPlayed)
{
    std::string error;
    std::string clip;
    {
        HostRoot host;
        clip = Cmf::Test::AacToneClip(error);
    }
    ASSERT_FALSE(clip.empty()) << error;
    Build({{"inputselectionAudioIpGroup", ".0", "2"}, {"audiodecodeNativeCodecType", ".1", "2"}});
    // The board is the program's: a test before may have left the capture level (the same
    // register as the playback FIFO's) high.
    m_Bench->Board().Fpga().Poke(AudioFragmentInput::REG_FIFO_LEVEL, 0);
    SimPcmPlayback* playback = m_Bench->Board().ModelAs<SimPcmPlayback>("pcmplayback");
    SimRxAudioRing* ring = m_Bench->Board().ModelAs<SimRxAudioRing>("rxaudioring");
    ASSERT_TRUE(playback && ring);
    const uint64_t blocksBefore = playback->HandleControl({{"op", "status"}})["blocks"];
    std::filesystem::create_directories(m_Bench->Root() + "/var/sim");
    std::filesystem::copy_file(clip, m_Bench->Root() + "/var/sim/tone.aac",
                               std::filesystem::copy_options::overwrite_existing);
    ASSERT_EQ(ring->HandleControl({{"op", "play"}, {"file", "/var/sim/tone.aac"}})["ok"], true);

    // The reader and the decoder run on their own thread: each step of the clock waits until
    // they have played what the producer wrote in it (nudging the clock for a reader that went
    // to sleep just before the producer wrote). The producer holds back when the reader trails,
    // so the clock runs until two seconds and more of the file are played.
    auto blocks = [&] {
        return playback->HandleControl({{"op", "status"}})["blocks"].get<uint64_t>() - blocksBefore;
    };
    constexpr uint64_t FRAMES_WANTED = 2 * 48000 / 1024 + 10;
    uint64_t frames = 0;
    for (int step = 0; step < 2000 && frames < FRAMES_WANTED; ++step)
    {
        ASSERT_TRUE(m_Bench->Advance(10, 10));
        ASSERT_TRUE(Eventually(
            [&]
            {
                XP::CClock::Advance(1);
                frames = ring->HandleControl({{"op", "status"}})["frames"];
                return blocks() == frames;
            }));
    }
    ASSERT_GE(frames, FRAMES_WANTED);
    ring->HandleControl({{"op", "stop"}});
    // The status runs every 2000 ms: the next one shows the decoder at work.
    ASSERT_TRUE(m_Bench->Advance(2000));
    EXPECT_EQ(Get("audiodecodeStatus"), "1");
    EXPECT_EQ(Get("audiodecodeSampleRate"), "48000");
    EXPECT_EQ(Get("audiodecodeChannelNumber"), "2");
    EXPECT_EQ(Get("audiodecodeBitsPerSample"), "4");
    EXPECT_NEAR(std::stod(Get("audiodecodeNativeBitrate")), 128000.0, 30000.0);

    const nlohmann::json played = playback->HandleControl({{"op", "status"}});
    ASSERT_FALSE(played["mclk"].empty());
    EXPECT_EQ(played["mclk"].back(), nlohmann::json({48000 * 512, 148500000}));
    EXPECT_EQ(Reg(REG_SECOND_AUDIO_MUTE) & 1, 0u) << "unmuted a second after the first block's new rate";
}

}  // namespace
