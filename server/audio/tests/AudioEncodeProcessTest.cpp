// quorvaled's compressed-audio encoder on a fresh simulated transmitter, driven with qvlctl and
// the simulation's control socket: the board's capture model plays a 1 kHz stereo tone that
// ffmpeg made, the board's ring reader collects what the encoder wrote into the transmit ring,
// and ffprobe and ffmpeg read it back, as they read the engineering dumps.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "audio/tests/AudioProcessBoard.h"
#include "cmf/tests/AudioProbe.h"
#include "testing/ChildProcess.h"
#include "testing/Eventually.h"

namespace
{

constexpr unsigned REG_SECOND_AUDIO_DISABLE = 0x916A4;
constexpr size_t BLOCK_BYTES = 1024 * 2 * 4;
constexpr int TONE_SECONDS = 6;

class AudioEncodeProcessTest : public ::testing::Test, protected AudioProcessBoard
{
protected:
    void SetUp() override { ASSERT_TRUE(Start(true)); }
};

// HDMI audio, PCM at 48 kHz, auto mode: AAC LC at 48 kHz in the transmit ring and in the output
// dump, the captured blocks in the input dump, the status of an encoder at work; off again, the
// FPGA's second audio output goes off with it.
TEST_F(AudioEncodeProcessTest, TheCapturedToneLeavesAsAac)
{
    // 1 kHz, with a drift far below hearing that makes every block of the file unique.
    ChildProcess ffmpeg;
    ASSERT_EQ(ffmpeg.Run({"ffmpeg", "-v", "error", "-f", "lavfi", "-i",
                          "aevalsrc=0.5*sin(2*PI*1000*t)+0.001*t:s=48000:d=" + std::to_string(TONE_SECONDS),
                          "-ac", "2", "-f", "s32le", Host("/var/sim/tone.s32")}),
              0)
        << ffmpeg.Stderr();
    std::ofstream(Host("/dev/shm/audio_record_input")).flush();
    std::ofstream(Host("/dev/shm/audio_record_output")).flush();
    Model("txaudioring", {{"op", "capture"}, {"file", "/var/sim/audio-out.aac"}});

    ASSERT_TRUE(m_Daemon.Set({"audioencodeState.1=1"}));
    ASSERT_TRUE(ReachesSlowly("audioencodeOutputSampleRate.1", "48000"));
    EXPECT_EQ(Register(REG_SECOND_AUDIO_DISABLE), 0u);
    // The tone plays over and over until the checks are done: a sanitizer build on a loaded
    // machine may take a while to start the encoder and to code its first second.
    Model("pcmcapture", {{"op", "play"}, {"file", "/var/sim/tone.s32"}, {"rate", 48000}, {"loop", true}});

    EXPECT_TRUE(ReachesSlowly("audioencodeStatus.1", "1"));
    EXPECT_EQ(m_Daemon.Get("audioencodeOutputCodecType.1"), "2");
    EXPECT_EQ(m_Daemon.Get("audioencodeOutputProfile.1"), "2");
    EXPECT_EQ(m_Daemon.Get("audioencodeOutputChannelNumber.1"), "2");
    EXPECT_GE(std::stoul(m_Daemon.Get("audioencodeOutputBitrate.1")), 8000u);
    // At least the length of the file, so the dumps hold it all.
    ASSERT_TRUE(EventuallyFromProcess(
        [&] {
            return Model("pcmcapture", {{"op", "status"}})["blocks"] >= TONE_SECONDS * 48000 / 1024;
        }));
    Model("pcmcapture", {{"op", "stop"}});

    ASSERT_TRUE(m_Daemon.Set({"audioencodeState.1=2"}));
    EXPECT_TRUE(ReachesSlowly("audioencodeStatus.1", "2"));
    EXPECT_EQ(Register(REG_SECOND_AUDIO_DISABLE), 1u);
    Model("txaudioring", {{"op", "stop"}});
    EXPECT_EQ(Model("txaudioring", {{"op", "status"}})["bad_slots"], 0);

    for (const std::string file : {"/var/sim/audio-out.aac", "/dev/shm/audio_record_output.aac"})
    {
        SCOPED_TRACE(file);
        EXPECT_EQ(Cmf::Test::ProbeAudio(Host(file)), (Cmf::Test::ProbedAudio_t{"aac", "Main", 48000, 2}));
        EXPECT_NEAR(Cmf::Test::DecodedToneHz(Host(file)), 1000.0, 5.0);
    }

    // The input dump: whole blocks of the played file, one after another from where the capture
    // began (the file starting over after its last block). When the capture thread misses an interrupt on a
    // loaded machine, the model (as the FPGA) overwrites blocks before they are read and the capture reads
    // newer or older blocks for a while; a block is still never torn or misplaced. The tone drifts slowly, so
    // no two blocks of the file are alike.
    const std::string played = Read("/var/sim/tone.s32");
    const std::string dumped = Read("/dev/shm/audio_record_input.pcm");
    ASSERT_GE(dumped.size(), 4 * BLOCK_BYTES);
    EXPECT_EQ(dumped.size() % BLOCK_BYTES, 0u);
    std::map<std::string, size_t> blocks;
    for (size_t b = 0; (b + 1) * BLOCK_BYTES <= played.size(); ++b)
    {
        blocks.emplace(played.substr(b * BLOCK_BYTES, BLOCK_BYTES), b);
    }
    ASSERT_EQ(blocks.size(), played.size() / BLOCK_BYTES) << "the file repeats a block";
    const size_t count = dumped.size() / BLOCK_BYTES;
    size_t successors = 0;
    size_t previous = 0;
    for (size_t d = 0; d < count; ++d)
    {
        const auto found = blocks.find(dumped.substr(d * BLOCK_BYTES, BLOCK_BYTES));
        ASSERT_NE(found, blocks.end()) << "dumped block " << d << " is no block of the file";
        successors += d != 0 && found->second == (previous + 1) % blocks.size();
        previous = found->second;
    }
    EXPECT_GE(2 * successors, count) << successors << " of " << count << " blocks follow the one before";
}

}  // namespace
