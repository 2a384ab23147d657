// quorvaled's compressed-audio decoder on a fresh simulated receiver, driven with qvlctl and the
// simulation's control socket: the board's receive-ring producer plays an ADTS file that ffmpeg
// made (or that a simulated transmitter's encoder wrote), the board's playback model records what
// the decoder plays, and ffmpeg, sox and cmp judge it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "audio/tests/AudioProcessBoard.h"
#include "cmf/tests/MediaClips.h"
#include "testing/ChildProcess.h"
#include "testing/Eventually.h"
#include "testing/SoxTone.h"
#include "testing/TempFolder.h"

namespace
{

std::vector<int32_t> Words(const std::string& bytes)
{
    std::vector<int32_t> words(bytes.size() / 4);
    std::memcpy(words.data(), bytes.data(), words.size() * 4);
    return words;
}

// The pitch of the first channel of a stereo s32le file; 0 when sox cannot read it.
double ToneHz(const std::string& path)
{
    std::string log;
    const std::optional<SoxTone::Result> tone =
        SoxTone::Measure(path, {"-t", "raw", "-r", "48000", "-e", "signed", "-b", "32", "-c", "2"}, &log);
    EXPECT_TRUE(tone.has_value()) << "sox could not read " << path << ": " << log;
    return tone ? tone->hz : 0;
}

class AudioDecodeProcessTest : public ::testing::Test
{
protected:
    // Plays an ADTS file (a host path) into the receiver's ring to its end, the playback and
    // the reader's dump recording; the capture as s32le bytes.
    std::string PlayIntoReceiver(const std::string& adts)
    {
        std::filesystem::copy_file(adts, m_Rx.Host("/var/sim/received.aac"),
                                   std::filesystem::copy_options::overwrite_existing);
        std::ofstream(m_Rx.Host("/dev/shm/audio_record_input")).flush();
        m_Rx.Model("pcmplayback", {{"op", "capture"}, {"file", "/var/sim/playback.s32"}});
        EXPECT_TRUE(m_Rx.m_Daemon.Set({"inputselectionPrimary.0=3", "inputselectionAudioIpGroup.0=2",
                                       "audiodecodeNativeCodecType.1=2"}));
        EXPECT_TRUE(EventuallyFromProcess(
            [&] {
                return m_Rx.Model("rxaudioring", {{"op", "status"}})["enabled"] == true;
            }));
        m_Rx.Model("rxaudioring", {{"op", "play"}, {"file", "/var/sim/received.aac"}});
        EXPECT_TRUE(Eventually(
            [&]
            {
                const nlohmann::json status = m_Rx.Model("rxaudioring", {{"op", "status"}});
                return status["playing"] == false && status["released"] == status["slots"];
            },
            std::chrono::seconds(120), std::chrono::milliseconds(100)));
        // The last frame's block follows its release.
        const uint64_t frames = m_Rx.Model("rxaudioring", {{"op", "status"}})["frames"];
        EXPECT_TRUE(Eventually(
            [&] {
                return m_Rx.Model("pcmplayback", {{"op", "status"}})["blocks"] >= frames;
            },
            std::chrono::seconds(30), std::chrono::milliseconds(50)));
        m_Rx.Model("pcmplayback", {{"op", "stop"}});
        return m_Rx.Read("/var/sim/playback.s32");
    }

    // The capture against ffmpeg's own decode of the file, sample for sample (within 1 LSB),
    // aligned on the first block.
    void ExpectFfmpegsDecode(const std::string& adts, const std::string& capture)
    {
        const std::optional<std::string> decoded =
            Cmf::Test::RunTool({"ffmpeg", "-v", "error", "-i", adts, "-f", "s32le", "-"});
        ASSERT_TRUE(decoded.has_value()) << "ffmpeg could not decode " << adts;
        ASSERT_EQ(capture.size(), decoded->size()) << "one block per frame, no more, no fewer";
        const std::vector<int32_t> played = Words(capture);
        const std::vector<int32_t> reference = Words(*decoded);
        size_t worst = 0;
        int64_t worstDiff = 0;
        for (size_t i = 0; i < played.size(); ++i)
        {
            const int64_t diff = std::llabs(int64_t{played[i]} - reference[i]);
            if (diff > worstDiff)
            {
                worstDiff = diff;
                worst = i;
            }
        }
        EXPECT_LE(worstDiff, 1) << "word " << worst << ": " << played[worst] << " against "
                                << reference[worst];
    }

    AudioProcessBoard m_Rx;
};

// The decoder's status, and the playback equals ffmpeg's decode of the file; sox hears 1 kHz;
// the reader's dump is the source stream byte for byte.
TEST_F(AudioDecodeProcessTest, TheReceivedAacPlaysAsFfmpegDecodesIt)
{
    std::string error;
    const std::string clip = Cmf::Test::AacToneClip(error);
    ASSERT_FALSE(clip.empty()) << error;
    ASSERT_TRUE(m_Rx.Start(false));
    const std::string capture = PlayIntoReceiver(clip);

    EXPECT_TRUE(m_Rx.ReachesSlowly("audiodecodeStatus.1", "1"));
    EXPECT_EQ(m_Rx.m_Daemon.Get("audiodecodeSampleRate.1"), "48000");
    EXPECT_EQ(m_Rx.m_Daemon.Get("audiodecodeChannelNumber.1"), "2");
    EXPECT_GE(std::stoul(m_Rx.m_Daemon.Get("audiodecodeNativeBitrate.1")), 8000u);
    const nlohmann::json playback = m_Rx.Model("pcmplayback", {{"op", "status"}});
    ASSERT_TRUE(playback.contains("mclk") && playback["mclk"].is_array() && !playback["mclk"].empty())
        << playback.dump();
    EXPECT_EQ(playback["mclk"].back(), nlohmann::json({48000 * 512, 148500000}));

    ExpectFfmpegsDecode(clip, capture);
    EXPECT_NEAR(ToneHz(m_Rx.Host("/var/sim/playback.s32")), 1000.0, 5.0);
    ChildProcess cmp;
    EXPECT_EQ(cmp.Run({"cmp", clip, m_Rx.Host("/dev/shm/audio_record_input.aac")}), 0) << cmp.Stdout();

    ASSERT_TRUE(m_Rx.m_Daemon.Set({"inputselectionAudioIpGroup.0=1"}));
    EXPECT_TRUE(m_Rx.ReachesSlowly("audiodecodeStatus.1", "2"));
    EXPECT_EQ(m_Rx.m_Daemon.Get("audiodecodeSampleRate.1"), "0");
}

// Round trip: a simulated transmitter encodes a 1 kHz tone into its ring; what its ring reader
// collected, played into a simulated receiver, decodes to the same tone without a gap: every
// frame gives one block, and the blocks are ffmpeg's decode of the transmitted stream.
TEST_F(AudioDecodeProcessTest, WhatATransmitterSendsPlaysOnAReceiver)
{
    // The capture ring holds 85 ms; like the FPGA's it is overwritten under a reader that falls
    // behind, so a starved daemon loses blocks of the tone: most of it must come through.
    constexpr int TONE_SECONDS = 5;
    const TempFolder folder("qvl-round-trip");
    const std::string sent = folder.Path() + "/sent.aac";
    {
        AudioProcessBoard tx;
        ASSERT_TRUE(tx.Start(true));
        ChildProcess ffmpeg;
        ASSERT_EQ(
            ffmpeg.Run({"ffmpeg", "-v", "error", "-f", "lavfi", "-i",
                        "sine=frequency=1000:sample_rate=48000:duration=" + std::to_string(TONE_SECONDS),
                        "-ac", "2", "-f", "s32le", tx.Host("/var/sim/tone.s32")}),
            0)
            << ffmpeg.Stderr();
        tx.Model("txaudioring", {{"op", "capture"}, {"file", "/var/sim/audio-out.aac"}});
        ASSERT_TRUE(tx.m_Daemon.Set({"audioencodeState.1=1"}));
        ASSERT_TRUE(tx.ReachesSlowly("audioencodeOutputSampleRate.1", "48000"));
        tx.Model("pcmcapture", {{"op", "play"}, {"file", "/var/sim/tone.s32"}, {"rate", 48000}});
        ASSERT_TRUE(Eventually(
            [&] {
                return tx.Model("pcmcapture", {{"op", "status"}})["playing"] == false;
            },
            std::chrono::seconds(120), std::chrono::milliseconds(100)));
        ASSERT_TRUE(tx.m_Daemon.Set({"audioencodeState.1=2"}));
        EXPECT_TRUE(tx.ReachesSlowly("audioencodeStatus.1", "2"));
        tx.Model("txaudioring", {{"op", "stop"}});
        EXPECT_EQ(tx.Model("txaudioring", {{"op", "status"}})["bad_slots"], 0);
        std::filesystem::copy_file(tx.Host("/var/sim/audio-out.aac"), sent,
                                   std::filesystem::copy_options::overwrite_existing);
    }
    ASSERT_GT(std::filesystem::file_size(sent), 0u);

    ASSERT_TRUE(m_Rx.Start(false));
    const std::string capture = PlayIntoReceiver(sent);
    ExpectFfmpegsDecode(sent, capture);
    EXPECT_GE(capture.size(), (TONE_SECONDS - 2) * 48000 * 8u);
    EXPECT_NEAR(ToneHz(m_Rx.Host("/var/sim/playback.s32")), 1000.0, 5.0);
    std::filesystem::remove(sent);
}

}  // namespace
