// The compressed-audio encoder service in process, on the simulated board under the manual
// clock: the translations to the encode chain, the commit's decisions and status, and the road
// from the PCM ring through the encoder into the transmit ring, read back with ffprobe and
// ffmpeg. The capture is driven by hand: the test fills the PCM window, sets the fill level and
// raises "/dev/uio4" once per block.
#include "audio/AudioEncoderService.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "cmf/tests/AudioProbe.h"
#include "drivers/FpgaMemAdapter.h"
#include "sim/SimBoard.h"
#include "sim/SimInterruptLine.h"
#include "sim/models/SimTxAudioRing.h"
#include "testing/Eventually.h"
#include "testing/HostRoot.h"
#include "testing/LogCapture.h"
#include "testing/TempFolder.h"
#include "testing/system/BenchDrivers.h"
#include "testing/system/ControllerTestBench.h"

namespace
{

using Config_t = AudioEncoderService::Config_t;
using ChainConfig_t = Cmf::AudioEncodeChain::Config_t;

constexpr unsigned REG_SECOND_AUDIO_DISABLE = 0x916A4;
constexpr uint32_t BLOCK = 1024;
constexpr uint32_t RING_FRAMES = AudioSoundInput::RING_BYTES / 8;  // stereo frames

ChainConfig_t Chain(uint32_t codec, uint32_t profile, uint32_t rate, uint32_t bitrate)
{
    ChainConfig_t config;
    config.codec = codec;
    config.profile = profile;
    config.sampleRate = rate;
    config.bitRate = bitrate;
    return config;
}

Config_t Manual(int32_t codec, int32_t profile, int32_t bitrate, int32_t rate = AUDIO_SAMPLE_RATE_48000)
{
    Config_t config;
    config.mode = MODE_MANUAL;
    config.codec = static_cast<AudioCodecType_e>(codec);
    config.profile = static_cast<AudioProfile_e>(profile);
    config.bitrate = static_cast<AudioBitrate_e>(bitrate);
    config.inputSampleRate = static_cast<AudioSampleRate_e>(rate);
    return config;
}

// The settings reach the chain as its codes; out-of-range values take the defaults with their
// warnings, values past the logged ranges silently.
TEST(AudioEncoderServiceTranslationTest, SettingsBecomeTheChainsCodes)
{
    const struct
    {
        Config_t config;
        ChainConfig_t chain;
        const char* warning;  // nullptr: none
    } cases[] = {
        {Config_t{}, Chain(2, 1, 48000, 128000), nullptr},
        {Manual(2, 1, 10), Chain(4, 0, 48000, 128000), nullptr},
        {Manual(2, 2, 3), Chain(2, 1, 48000, 32000), nullptr},
        {Manual(2, 3, 17), Chain(12, 2, 48000, 448000), nullptr},
        {Manual(2, 4, 12), Chain(12, 3, 48000, 192000), nullptr},
        {Manual(2, 0, 10), Chain(12, 0, 48000, 128000), "The profile is invalid"},
        {Manual(2, 5, 10), Chain(12, 0, 48000, 128000), "The profile is invalid"},
        {Manual(2, 6, 10), Chain(12, 0, 48000, 128000), nullptr},
        {Manual(0, 1, 10), Chain(12, 0, 48000, 128000), "The codecType(0) is unsupported"},
        {Manual(3, 1, 10), Chain(12, 0, 48000, 128000), "The codecType(3) is unsupported"},
        {Manual(2, 1, 0), Chain(4, 0, 48000, 128000), "The bitrate(0) is unsupported"},
        {Manual(2, 1, 2), Chain(4, 0, 48000, 128000), "The bitrate(2) is unsupported"},
        {Manual(2, 1, 18), Chain(4, 0, 48000, 128000), "The bitrate(18) is unsupported"},
        {Manual(2, 1, 19), Chain(4, 0, 48000, 128000), nullptr},
        {Manual(2, 1, 10, 1), Chain(4, 0, 32000, 128000), nullptr},
        {Manual(2, 1, 10, 2), Chain(4, 0, 44100, 128000), nullptr},
        {Manual(2, 1, 10, 5), Chain(4, 0, 48000, 128000),
         "The sampleRate(5) is unsupported, default sample rate"},
        {Manual(2, 1, 10, 0), Chain(4, 0, 48000, 128000),
         "The sampleRate(0) is unsupported, default sample rate"},
        {Manual(2, 1, 10, 9), Chain(4, 0, 48000, 128000), nullptr},
    };
    for (const auto& c : cases)
    {
        LogCapture log("qvl.encode.audio");
        const ChainConfig_t chain = AudioEncoderService::GetTranslateConfig(c.config);
        SCOPED_TRACE(testing::Message() << "mode " << c.config.mode << " codec " << c.config.codec
                                        << " profile " << c.config.profile << " bitrate " << c.config.bitrate
                                        << " rate " << c.config.inputSampleRate);
        EXPECT_EQ(chain, c.chain) << chain.codec << " " << chain.profile << " " << chain.sampleRate << " "
                                  << chain.bitRate;
        EXPECT_EQ(log.Lines().size(), c.warning != nullptr ? 1u : 0u);
        if (c.warning != nullptr)
        {
            EXPECT_TRUE(log.Contains(c.warning));
        }
    }
}

class AudioEncoderServiceTest : public testing::Test
{
protected:
    void TearDown() override
    {
        m_Service.reset();
        m_Bench.reset();
    }

    // A transmitter whose selected input audio is PCM at 48 kHz unless the test says otherwise.
    void Build(const std::vector<std::vector<std::string>>& stored = {})
    {
        m_Bench =
            std::make_unique<ControllerTestBench>(ControllerTestBench::Options{UNIT_MODE_TRANSMITTER, ""});
        m_Bench->Set("inputselectionAudioSourceType", ".0", "3");
        m_Bench->Set("inputselectionAudioSampleRate", ".0", "3");
        for (const std::vector<std::string>& value : stored)
        {
            m_Bench->Set(value.at(0), value.at(1), value.at(2));
        }
        BenchDrivers();
        m_Bench->StartClock();
        m_Service =
            std::make_unique<AudioEncoderService>(m_Bench->Server(), m_Bench->Schedule(), CSF::COid(".1"));
        ASSERT_TRUE(m_Bench->Settle());
    }

    void Client(const std::vector<std::vector<std::string>>& writes)
    {
        ASSERT_TRUE(m_Bench->ClientSet(writes).Success());
        ASSERT_TRUE(m_Bench->Settle());
    }
    void Notice(const std::string& name, const std::string& value)
    {
        m_Bench->Set(name, ".0", value);
        ASSERT_TRUE(m_Bench->Settle());
    }
    std::string Get(const std::string& name) { return m_Bench->Get(name, ".1"); }
    static unsigned Reg(unsigned offset) { return FpgaMemAdapter::Instance().Read(offset); }

    // The PCM ring holds a stereo tone of `hz` at `rate` (a whole number of periods, so the ring
    // plays it seamlessly), and the level lets every interrupt read a block.
    void FillRing(uint32_t rate, double hz)
    {
        m_Pcm = m_Bench->Board().MapWindow("/dev/mem", AudioSoundInput::AUDIO_PCM_DDR_BASE,
                                           AudioSoundInput::AUDIO_PCM_DDR_SIZE);
        ASSERT_TRUE(m_Pcm && m_Pcm->Data());
        int32_t* words = reinterpret_cast<int32_t*>(m_Pcm->Data());
        for (uint32_t f = 0; f < RING_FRAMES; ++f)
        {
            const double v = 0.4 * std::sin(2 * std::numbers::pi * hz * f / rate);
            words[2 * f] = static_cast<int32_t>(v * 2147483647.0);
            words[2 * f + 1] = static_cast<int32_t>(v * 1073741823.0);
        }
        FpgaMemAdapter::Instance().Write(AudioSoundInput::REG_LEVEL, (BLOCK + 32) << 16);
        FpgaMemAdapter::Instance().Write(AudioSoundInput::REG_TIMESTAMP_1, 0x01020304);
    }

    // One interrupt per block, each once the capture has re-armed the line after the last.
    void Play(size_t blocks)
    {
        SimInterruptLine& line = *m_Bench->Board().Interrupt("/dev/uio4");
        for (size_t n = 0; n < blocks; ++n)
        {
            ASSERT_TRUE(Eventually([&] { return line.Armed() && !line.Pending(); }));
            line.Pulse();
        }
        ASSERT_TRUE(Eventually([&] { return line.Armed() && !line.Pending(); }));
    }

    // The coded frames in the transmit ring, joined from the slots up to the write offset; the
    // board's ring reader followed them as they came, with the words of their blocks.
    std::vector<uint8_t> RingFrames()
    {
        auto ring = m_Bench->Board().MapWindow("/dev/mem", AudioFragmentOutput::RBUF_DDR_BASE,
                                               AudioFragmentOutput::RBUF_DDR_SIZE);
        const uint32_t end = Reg(AudioFragmentOutput::REG_WRITE_OFFSET);
        size_t bad = 0;
        std::vector<uint8_t> frames =
            SimTxAudioRing::JoinSlots(ring->Data(), end / AudioFragmentOutput::RBUF_BLK_SIZE, bad);
        EXPECT_EQ(bad, 0u);
        const nlohmann::json status =
            m_Bench->Board().ModelAs<SimTxAudioRing>("txaudioring")->HandleControl({{"op", "status"}});
        EXPECT_EQ(status["bad_slots"], 0);
        EXPECT_EQ(status["words"][0], 0x01020304);
        return frames;
    }

    // The coded frames in a file for ffprobe and ffmpeg (run under a HostRoot), once the
    // service and the bench are gone.
    std::string WriteFileAfterBench(const std::vector<uint8_t>& bytes)
    {
        TearDown();
        std::string name = testing::UnitTest::GetInstance()->current_test_info()->name();
        const std::string path = m_Files.Path() + "/" + name + ".aac";
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return path;
    }

    std::unique_ptr<ControllerTestBench> m_Bench;
    std::unique_ptr<AudioEncoderService> m_Service;
    std::unique_ptr<HW::IRegisterWindow> m_Pcm;
    // The coded files, the test's own (ctest may run another copy of the suite beside it).
    const TempFolder m_Files{"qvl-encoder-service"};
};

// Auto mode with PCM input: the FPGA's second audio output on, AAC LC at 48 kHz in the ring
// (as ffprobe and ffmpeg read it), status 1 once the chain reports its bit rate.
TEST_F(AudioEncoderServiceTest, AutoModeEncodesThePcmInputIntoTheRing)
{
    Build();
    EXPECT_EQ(Reg(REG_SECOND_AUDIO_DISABLE), 1u);
    EXPECT_EQ(Get("audioencodeStatus"), "2");
    FillRing(48000, 750);
    Client({{"audioencodeState", ".1", "1"}});
    EXPECT_EQ(Reg(REG_SECOND_AUDIO_DISABLE), 0u);
    EXPECT_EQ(Get("audioencodeOutputSampleRate"), "48000");
    EXPECT_EQ(Get("audioencodeOutputCodecType"), "2");
    EXPECT_EQ(Get("audioencodeOutputProfile"), "2");
    EXPECT_EQ(Get("audioencodeOutputChannelNumber"), "2");
    EXPECT_EQ(Get("audioencodeInputSourceType"), "3");
    EXPECT_EQ(Get("audioencodeStatus"), "2") << "no bit rate yet";

    Play(100);  // about 2 s of sound
    ASSERT_TRUE(m_Bench->Advance(2000));
    EXPECT_EQ(Get("audioencodeStatus"), "1");
    EXPECT_GE(std::stoul(Get("audioencodeOutputBitrate")), 8000u);

    const std::vector<uint8_t> frames = RingFrames();

    Client({{"audioencodeState", ".1", "2"}});
    EXPECT_EQ(Reg(REG_SECOND_AUDIO_DISABLE), 1u);
    EXPECT_EQ(Get("audioencodeStatus"), "2");
    EXPECT_EQ(Get("audioencodeOutputBitrate"), "0");
    EXPECT_EQ(Get("audioencodeOutputSampleRate"), "0");

    const std::string path = WriteFileAfterBench(frames);
    HostRoot host;
    EXPECT_EQ(Cmf::Test::ProbeAudio(path), (Cmf::Test::ProbedAudio_t{"aac", "Main", 48000, 2}))
        << "ADTS keeps profile 0 whatever the payload's";
    EXPECT_NEAR(Cmf::Test::DecodedToneHz(path), 750.0, 4.0);
    std::remove(path.c_str());
}

// A 96 kHz capture feeds a 48 kHz encoder: the tone keeps its pitch.
TEST_F(AudioEncoderServiceTest, A96kHzInputIsEncodedAt48kHz)
{
    Build({{"inputselectionAudioSampleRate", ".0", "5"}});
    FillRing(96000, 1500);
    LogCapture log("qvl.encode.audio");
    Client({{"audioencodeState", ".1", "1"}});
    EXPECT_TRUE(log.Contains("The sampleRate(5) is unsupported, default sample rate"));
    EXPECT_EQ(Get("audioencodeOutputSampleRate"), "48000");
    Play(100);
    const std::string path = WriteFileAfterBench(RingFrames());
    HostRoot host;
    EXPECT_EQ(Cmf::Test::ProbeAudio(path).sampleRate, 48000u);
    EXPECT_NEAR(Cmf::Test::DecodedToneHz(path), 1500.0, 8.0);
    std::remove(path.c_str());
}

// What cannot be encoded is not: a compressed input in auto mode, PCM asked for in manual mode.
// Invalid input audio stops the status refresh until the next change.
TEST_F(AudioEncoderServiceTest, RefusalsLeaveTheEncoderDown)
{
    Build({{"audioencodeState", ".1", "1"}});
    EXPECT_EQ(Get("audioencodeOutputSampleRate"), "48000");

    LogCapture log("qvl.encode.audio.1");
    Notice("inputselectionAudioSourceType", "2");
    EXPECT_EQ(Get("audioencodeOutputSampleRate"), "0");
    EXPECT_EQ(Get("audioencodeOutputCodecType"), "1");
    EXPECT_EQ(Get("audioencodeOutputProfile"), "0");
    EXPECT_EQ(Get("audioencodeStatus"), "2");
    EXPECT_EQ(log.Count("The codec is unsupported"), 1u);

    Notice("inputselectionAudioSourceType", "1");  // below 2: ignored
    EXPECT_EQ(Get("audioencodeInputSourceType"), "2");

    Client({{"audioencodeMode", ".1", "2"}, {"audioencodeCodec", ".1", "1"}});
    EXPECT_EQ(log.Count("The codec is unsupported"), 2u);
    EXPECT_EQ(Get("audioencodeOutputCodecType"), "1");
    EXPECT_EQ(Get("audioencodeOutputProfile"), "0");

    Client({{"audioencodeCodec", ".1", "2"}, {"audioencodeCodecProfile", ".1", "3"}});
    EXPECT_EQ(Get("audioencodeOutputCodecType"), "2");
    EXPECT_EQ(Get("audioencodeOutputProfile"), "3");
    EXPECT_EQ(Get("audioencodeOutputSampleRate"), "48000");

    Notice("inputselectionAudioSampleRate", "0");
    EXPECT_TRUE(log.Contains("Ignore invalid config"));
    EXPECT_EQ(Get("audioencodeOutputSampleRate"), "48000") << "no status after an invalid input";
    ASSERT_TRUE(m_Bench->Advance(4000));
    EXPECT_EQ(Get("audioencodeOutputSampleRate"), "48000") << "nor a refresh";
    Notice("inputselectionAudioSampleRate", "2");
    EXPECT_EQ(Get("audioencodeOutputSampleRate"), "44100");
}

}  // namespace
