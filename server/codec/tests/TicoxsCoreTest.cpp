// The JPEG XS core control: resets pulsed on the XP clock, status registers read in their order
// and scaled, the decoder's line times, and the core control library's calls as the board's core
// models take them.
#include "codec/TicoxsEncoder.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <vector>

#include "codec/TicoxsDecoder.h"
#include "codec/tests/JpegXsTestBoard.h"
#include "testing/LogCapture.h"
#include "testing/SteppedRun.h"

namespace
{

constexpr uint32_t MAX_RATE = std::numeric_limits<uint32_t>::max();

// A reset on its own thread under the manual clock, moved on one millisecond at a time: each
// phase of writes lands exactly when its pause has passed, neither earlier nor later.
TEST(TicoxsCoreReset, PulsesWaitOnTheXpClock)
{
    struct Case
    {
        const char* name;
        std::function<void(IMemAdapter&)> reset;
        Writes expected;
        std::vector<std::pair<int64_t, size_t>> phases;  // ms after the start: writes done by then
    };
    const Case cases[] = {
        {"encoder",
         [](IMemAdapter& w) { TicoxsEncoder(w).Reset(); },
         ENCODER_RESET,
         {{0, 4}, {100, 6}, {300, 9}}},
        {"decoder",
         [](IMemAdapter& w) { TicoxsDecoder(w).Reset(); },
         DECODER_RESET,
         {{0, 2}, {100, 4}, {300, 6}}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        RecordingMemAdapter memory;
        TracingWindow window(memory);
        std::vector<int64_t> expectedTimes;
        {
            SteppedRun run([&] { c.reset(window); });
            size_t phase = 0;
            for (int64_t ms = 0; ms <= c.phases.back().first; ++ms)
            {
                if (phase + 1 < c.phases.size() && ms == c.phases[phase + 1].first)
                    ++phase;
                const size_t writes = c.phases[phase].second;
                ASSERT_TRUE(run.WaitFor([&] { return window.Writes().size() == writes; })) << ms << " ms";
                expectedTimes.resize(writes, ms);
                run.Advance(1);
            }
            ASSERT_TRUE(run.WaitFor([&] { return run.Done(); }));
        }
        EXPECT_EQ(window.Writes(), c.expected);
        std::vector<int64_t> times = window.WriteTimesMs();
        for (int64_t& time : times)
            time -= window.WriteTimesMs().front();
        EXPECT_EQ(times, expectedTimes);
        EXPECT_TRUE(window.ReadOffsets().empty());
    }
}

TEST(TicoxsCoreStatus, EncoderRatesScaledAndSaturated)
{
    RecordingMemAdapter window;
    TicoxsEncoder encoder(window);
    window.Preset(0x91050, 1000);
    window.Preset(0x91054, 7000);
    TicoxsEncoder::Status_t status;
    encoder.GetStatus(status);
    EXPECT_EQ(status.inputRate, 144000u);
    EXPECT_EQ(status.outputRate, 448000u);
    EXPECT_EQ(window.Trace(),
              (std::vector<RecordingMemAdapter::Access>{{false, 0x91050, 1000}, {false, 0x91054, 7000}}));

    // A 2160p60 4:2:2 10-bit input is about 10 Gbit/s: more than 32 bits hold, never a wrapped rate.
    window.Preset(0x91050, static_cast<unsigned>(uint64_t{3840} * 2160 * 60 * 20 / 144));
    window.Preset(0x91054, 0xFFFFFFFF);
    encoder.GetStatus(status);
    EXPECT_EQ(status.inputRate, MAX_RATE);
    EXPECT_EQ(status.outputRate, MAX_RATE);
}

TEST(TicoxsCoreStatus, DecoderReadsElevenRegistersInOrder)
{
    RecordingMemAdapter window;
    TicoxsDecoder decoder(window);
    const std::vector<std::pair<unsigned, unsigned>> registers = {
        {0x95014, 1920}, {0x9501C, 1080},   {0x9502C, 0x12},
        {0x95048, 10},   {0x91838, 0x4A50}, {0x91834, 60u << 24 | 2},
        {0x918A4, 1000}, {0x918A8, 5000},   {0x91890, 3},
        {0x91894, 17},   {0x91898, 1},
    };
    std::vector<unsigned> order;
    for (const auto& [offset, value] : registers)
    {
        window.Preset(offset, value);
        order.push_back(offset);
    }
    TicoxsDecoder::Status_t status;
    EXPECT_TRUE(decoder.GetStatus(status));
    std::vector<unsigned> read;
    for (const auto& access : window.Trace())
    {
        EXPECT_FALSE(access.write);
        read.push_back(access.offset);
    }
    EXPECT_EQ(read, order);
    EXPECT_EQ(status.width, 1920u);
    EXPECT_EQ(status.height, 1080u);
    EXPECT_EQ(status.colorMode, 0x12u);
    EXPECT_EQ(status.bitDepth, 10u);
    EXPECT_EQ(status.profileFlag, 1u);
    EXPECT_EQ(status.frameRateWord, 60u << 24 | 2);
    EXPECT_EQ(status.inputRate, 64000u);
    EXPECT_EQ(status.outputPixelRate, 20000u);
    EXPECT_EQ(status.errorState, 3u);
    EXPECT_EQ(status.errorCount, 17u);

    // The profile flag and the lock read their registers exactly.
    const std::pair<unsigned, uint16_t> profiles[] = {
        {0, 1}, {0x4A50, 1}, {0x4A40, 0}, {0x4240, 0}, {0x14A50, 0}};
    for (const auto& [profile, flag] : profiles)
    {
        window.Preset(0x91838, profile);
        (void)decoder.GetStatus(status);
        EXPECT_EQ(status.profileFlag, flag) << std::hex << profile;
    }
    for (const auto& [word, lock] : std::vector<std::pair<unsigned, bool>>{{1, true}, {0, false}, {3, false}})
    {
        window.Preset(0x91898, word);
        EXPECT_EQ(decoder.GetStatus(status), lock) << word;
        EXPECT_EQ(status.lock, lock);
    }
}

TEST(TicoxsCoreDecoder, LineTimes)
{
    struct Case
    {
        uint32_t height, rate;
        uint16_t cycles200, cycles250;
    };
    const Case cases[] = {
        {2160, 60, 1543, 1929},
        {1080, 60, 3086, 3858},
        {2160, 0, 0, 0},
        {0, 60, 0, 0},
        // 200 000 000 and 250 000 000 cut to 16 bits.
        {1, 1, 200000000 & 0xFFFF, 250000000 & 0xFFFF},
        // The product does not wrap to 0 (and divide by it).
        {65536, 65536, 0, 0},
    };
    for (const Case& c : cases)
    {
        uint16_t cycles200 = 1;
        uint16_t cycles250 = 1;
        TicoxsDecoder::GetLineTimes(c.height, c.rate, cycles200, cycles250);
        EXPECT_EQ(cycles200, c.cycles200) << c.height << "@" << c.rate;
        EXPECT_EQ(cycles250, c.cycles250) << c.height << "@" << c.rate;
    }
}

using TicoxsCoreBoard = JpegXsTestBoard;

TEST_F(TicoxsCoreBoard, EncoderConfigureSendsLoadsAndStarts)
{
    LogCapture log("qvl.ticoxsencoder");
    TicoxsEncoder encoder(*m_Window);
    TicoxsEncoder::Config_t config;
    config.width = 3840;
    config.height = 2160;
    config.colorMode = IPX_ENC_COLORMODE_YUV422;
    config.weightType = 0;
    config.csProfile = IPX_ENC_CS_PROFILE_FIP;
    config.colorDepth = 10;
    config.budget = 1036800;
    config.profile = 0x4A50;
    config.level = 0x2406;
    config.header = XP::CSlice<uint32_t>(70);
    for (uint32_t i = 0; i < 70; ++i)
        config.header[i] = 0xA5000000 + i;
    ASSERT_TRUE(encoder.Configure(config));

    // 70 words go in as (70 mod 64) x 4 bytes, with the settings 1 and 26.
    const nlohmann::json expected = {
        {"running", true},
        {"width", 3840},
        {"height", 2160},
        {"colorMode", 1},
        {"colorDepth", 10},
        {"budget", 1036800},
        {"weightType", 0},
        {"csProfile", 60},
        {"profile", 0x4A50},
        {"level", 0x2406},
        {"headerLength", 24},
        {"headerSettings", {1, 26}},
        {"header", std::vector<uint32_t>(config.header.begin(), config.header.begin() + 6)},
    };
    EXPECT_EQ(StateLike("xsenc", expected), expected);
    EXPECT_TRUE(m_Window->Trace().empty()) << "configuration goes through the library only";

    for (const char* line : {"PrintConfig() image width: 3840", "PrintConfig() image height: 2160",
                             "PrintConfig() The color mode: YUV422", "PrintConfig() The color depth: 10",
                             "PrintConfig() The budget size: 1036800",
                             "PrintConfig() The weight type: VISUAL", "PrintConfig() The cs profile: FIP",
                             "PrintConfig() The profile: 0x4a50", "PrintConfig() The level: 0x2406"})
    {
        EXPECT_EQ(log.Count(line), 1u) << line;
    }

    // The core's counters for this configuration at 60 frames per second, once a frame went out.
    Poke(0x9A144, 1);
    ASSERT_EQ(Control("xsenc", {{"op", "jpegxs.frame"}})["bytes"], 1036800);
    TicoxsEncoder::Status_t status;
    encoder.GetStatus(status);
    EXPECT_EQ(status.inputRate, MAX_RATE);
    EXPECT_EQ(status.outputRate, 1036800u * 8 * 60);
}

TEST_F(TicoxsCoreBoard, DecoderConfigureStopsFirst)
{
    TicoxsDecoder decoder(*m_Window);
    ASSERT_TRUE(decoder.Configure({1920, 1080, 60, 0, 0, 11}));
    nlohmann::json expected = {{"running", true},     {"width", 1920},       {"height", 1080},
                               {"lineTime200", 3086}, {"lineTime250", 3858}, {"settings", {0, 0, 11}}};
    EXPECT_EQ(StateLike("xsdec", expected), expected);

    // The core takes a configuration only while stopped: a second one lands because the call
    // stops the running core first.
    ASSERT_TRUE(decoder.Configure({3840, 2160, 60, 0, 0, 11}));
    expected = {{"running", true}, {"width", 3840}, {"lineTime200", 1543}, {"lineTime250", 1929}};
    EXPECT_EQ(StateLike("xsdec", expected), expected);

    ASSERT_TRUE(decoder.Configure({3840, 2160, 0, 0, 0, 11}));
    expected = {{"running", true}, {"lineTime200", 0}, {"lineTime250", 0}};
    EXPECT_EQ(StateLike("xsdec", expected), expected);
}

class TicoxsCoreWithoutCores : public JpegXsTestBoard
{
protected:
    nlohmann::json Models() override { return nlohmann::json::array(); }
};

// A core that is not there refuses the first call: reported, and no later call is tried.
TEST_F(TicoxsCoreWithoutCores, ConfigureReportsTheRefusal)
{
    LogCapture encoderLog("qvl.ticoxsencoder");
    LogCapture decoderLog("ticoxsdecoder");
    TicoxsEncoder encoder(*m_Window);
    TicoxsDecoder decoder(*m_Window);
    EXPECT_FALSE(encoder.Configure({}));
    EXPECT_FALSE(decoder.Configure({1920, 1080, 60, 0, 0, 11}));
    EXPECT_EQ(encoderLog.Count("Configure(): ipx_enc_send_cfg"), 1u);
    EXPECT_EQ(encoderLog.Count("ipx_enc_start"), 0u);
    EXPECT_EQ(decoderLog.Count("Configure(): ipx_dec_stop"), 1u);
    EXPECT_EQ(decoderLog.Count("ipx_dec_send_cfg"), 0u);
}

}  // namespace
