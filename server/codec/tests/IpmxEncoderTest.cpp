// The JPEG XS encoder over the board's JPEG XS encoder core: which settings lead to a commit, what
// a commit programs (register trace and the core model's configuration), and the status it reports.
#include "codec/IpmxEncoder.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "codec/TicoxsCommon.h"
#include "codec/tests/JpegXsTestBoard.h"
#include "testing/LogCapture.h"

namespace
{

constexpr unsigned REG_OUTPUT_ENABLE = 0x9A144;
constexpr unsigned REG_PIXELS_PER_LINE = 0x91024;
constexpr unsigned REG_TX_CLOCK = 0x91080;  // in units of 4 Hz

DisplayType_e EncoderFormat(uint32_t width, uint32_t height, VideoFrameRate_e rate)
{
    return IpmxCommon::GetTranslateVideoFormat(
        {width, height, static_cast<uint32_t>(rate), VIDEO_SCAN_TYPE_PROGRESSIVE});
}

// The bytes of the loaded header in the order the core reads them from memory.
std::vector<uint8_t> HeaderBytes(const nlohmann::json& words)
{
    std::vector<uint8_t> bytes;
    for (const uint32_t word : words.get<std::vector<uint32_t>>())
    {
        for (int i = 0; i < 4; ++i)
            bytes.push_back(static_cast<uint8_t>(word >> (8 * i)));
    }
    return bytes;
}

uint32_t BigEndian(const std::vector<uint8_t>& bytes, size_t offset, size_t size)
{
    uint32_t value = 0;
    for (size_t i = 0; i < size; ++i)
        value = value << 8 | bytes.at(offset + i);
    return value;
}

class IpmxEncoderTest : public JpegXsTestBoard
{
protected:
    // 1080p60 4:2:2 10-bit following the input, FIP codestream, 3.0 bits per pixel.
    void Configure1080p(IpmxEncoder& encoder)
    {
        encoder.SetCodec(VIDEO_CODEC_JPEG_XS_FIP);
        encoder.SetInputFormat(EncoderFormat(1920, 1080, VIDEO_FRAME_RATE_60));
        encoder.SetInputTimingStd(VIDEO_TIMING_STANDARD_CTA861);
        encoder.SetInputChromaFormat(VIDEO_CHROMA_FORMAT_422);
        encoder.SetInputColorDepth(VIDEO_COLOR_DEPTH_10);
        encoder.SetInputColorimetery(COLORIMETRY_BT709);
        encoder.SetColorMode(VIDEO_COLOR_MODE_AUTO);
        encoder.SetFormatMode(MODE_AUTO);
        encoder.SetBitrateMode(VIDEO_BITRATE_MODE_BPP);
        encoder.SetBitsPerPixel(VIDEO_BPP_3_0);
    }
    // The process-wide clock memory starts far from every clock the tests measure.
    void ForgetReportedClock(IpmxEncoder& encoder)
    {
        Poke(REG_TX_CLOCK, 0);
        (void)encoder.GetOutputMeasuredClock();
    }
};

// A setter marks the encoder only when its value changes, and only the settings the core depends
// on mark it at all; the same value again is no change.
TEST_F(IpmxEncoderTest, SettersMarkOnlyRealChanges)
{
    struct Case
    {
        const char* name;
        std::function<void(IpmxEncoder&)> set;
        bool commits;
    };
    const Case cases[] = {
        {"codec", [](IpmxEncoder& e) { e.SetCodec(VIDEO_CODEC_JPEG_XS_HIGH); }, true},
        {"input chroma", [](IpmxEncoder& e) { e.SetInputChromaFormat(VIDEO_CHROMA_FORMAT_444); }, true},
        {"input depth", [](IpmxEncoder& e) { e.SetInputColorDepth(VIDEO_COLOR_DEPTH_8); }, true},
        {"colour mode", [](IpmxEncoder& e) { e.SetColorMode(VIDEO_COLOR_MODE_MANUAL); }, true},
        {"chroma", [](IpmxEncoder& e) { e.SetChromaFormat(VIDEO_CHROMA_FORMAT_420); }, true},
        {"depth", [](IpmxEncoder& e) { e.SetColorDepth(VIDEO_COLOR_DEPTH_12); }, true},
        {"bit-rate mode", [](IpmxEncoder& e) { e.SetBitrateMode(VIDEO_BITRATE_MODE_MBPS); }, true},
        {"bits per pixel", [](IpmxEncoder& e) { e.SetBitsPerPixel(VIDEO_BPP_2_0); }, true},
        {"bit rate", [](IpmxEncoder& e) { e.SetBitrate(200); }, true},
        {"input format",
         [](IpmxEncoder& e) { e.SetInputFormat(EncoderFormat(1280, 720, VIDEO_FRAME_RATE_50)); }, true},
        {"colorimetry", [](IpmxEncoder& e) { e.SetInputColorimetery(COLORIMETRY_BT2020); }, true},
        {"format mode", [](IpmxEncoder& e) { e.SetFormatMode(MODE_MANUAL); }, true},
        {"manual format",
         [](IpmxEncoder& e) { e.SetManualFormat(EncoderFormat(1920, 1080, VIDEO_FRAME_RATE_50)); }, true},
        {"timing standard", [](IpmxEncoder& e) { e.SetInputTimingStd(VIDEO_TIMING_STANDARD_DMT); }, false},
        {"profile mode", [](IpmxEncoder& e) { e.SetProfileMode(VIDEO_PROFILE_MODE_MANUAL); }, false},
        {"bit rate as built", [](IpmxEncoder& e) { e.SetBitrate(10); }, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        IpmxEncoder encoder(*m_Hal, *m_Window);
        encoder.CommitConfig();
        EXPECT_TRUE(m_Window->Trace().empty()) << "a new encoder has nothing to commit";
        c.set(encoder);
        EXPECT_TRUE(m_Window->Trace().empty()) << "a setter touches no hardware";
        encoder.CommitConfig();
        EXPECT_EQ(!m_Window->Writes().empty(), c.commits);
        m_Window->Clear();
        c.set(encoder);
        encoder.CommitConfig();
        EXPECT_TRUE(m_Window->Trace().empty()) << "the same value again";
    }
}

TEST_F(IpmxEncoderTest, CommitResetsThenConfiguresTheCore)
{
    LogCapture log("qvl.IpmxEncoder");
    IpmxEncoder encoder(*m_Hal, *m_Window);
    Configure1080p(encoder);
    encoder.CommitConfig();

    // The reset first (the core model forgets its configuration in reset, so a configuration
    // sent before it would be lost), then the line length and the RTP timestamp cadence.
    const Writes writes = m_Window->Writes();
    ASSERT_GE(writes.size(), ENCODER_RESET.size() + 2);
    EXPECT_EQ(Writes(writes.begin(), writes.begin() + ENCODER_RESET.size()), ENCODER_RESET);
    EXPECT_EQ(writes[ENCODER_RESET.size()], (std::pair<unsigned, unsigned>{REG_PIXELS_PER_LINE, 1920}));
    EXPECT_EQ(writes[ENCODER_RESET.size() + 1].first, 0x910ACu);

    // 1920 x 3.0 x 1080 / 8 bytes a frame; the fixed weight is the visual one; the profile follows
    // the manual chroma format, left unset here, not the 4:2:2 output.
    const nlohmann::json expected = {
        {"running", true},
        {"width", 1920},
        {"height", 1080},
        {"colorMode", IPX_ENC_COLORMODE_YUV422},
        {"colorDepth", 10},
        {"budget", 777600},
        {"weightType", 0},
        {"csProfile", IPX_ENC_CS_PROFILE_FIP},
        {"profile", TicoxsCommon::PROFILE_HIGH_444_12},
        {"level", 0x2406},
        {"headerSettings", {1, 26}},
    };
    const nlohmann::json state = State("xsenc");
    EXPECT_EQ(StateLike("xsenc", expected), expected);

    // The loaded header is the video-support box of this configuration.
    XP::CSlice<unsigned> header;
    ASSERT_TRUE(IpmxCommon::ConstructCodeStreamHeaderData(
        373, EncoderFormat(1920, 1080, VIDEO_FRAME_RATE_60), 0, TicoxsCommon::PROFILE_HIGH_444_12, 0x2406,
        VIDEO_CHROMA_FORMAT_422, 10, COLORIMETRY_BT709, header));
    EXPECT_EQ(state["header"], nlohmann::json(std::vector<unsigned>(header.begin(), header.end())));
    EXPECT_EQ(state["headerLength"], 60);
    // Read back as the box it is: 'jpvs', the bit rate 3.0 x 1920 x 1080 x 60 in Mbit/s, the
    // 'jxpl' profile and level.
    const std::vector<uint8_t> box = HeaderBytes(state["header"]);
    EXPECT_EQ(BigEndian(box, 4, 4), 0x6A707673u);
    EXPECT_EQ(BigEndian(box, 16, 4), 373u);
    EXPECT_EQ(BigEndian(box, 34, 4), 0x6A78706Cu);
    EXPECT_EQ(BigEndian(box, 38, 2), TicoxsCommon::PROFILE_HIGH_444_12);
    EXPECT_EQ(BigEndian(box, 40, 2), 0x2406u);
    EXPECT_EQ(log.Count("CommitConfig() bpp:3.000000 budget:777600 bitrate:373Mbps colorimetry:3"), 1u);

    // A manual 4:2:0 choice gives the 4:2:0 profile and core mode.
    encoder.SetColorMode(VIDEO_COLOR_MODE_MANUAL);
    encoder.SetChromaFormat(VIDEO_CHROMA_FORMAT_420);
    encoder.SetColorDepth(VIDEO_COLOR_DEPTH_8);
    encoder.CommitConfig();
    const nlohmann::json manual = {{"profile", TicoxsCommon::PROFILE_HIGH_420_12},
                                   {"colorMode", IPX_ENC_COLORMODE_YUV420},
                                   {"colorDepth", 8},
                                   {"resets", 2}};
    EXPECT_EQ(StateLike("xsenc", manual), manual);
}

TEST_F(IpmxEncoderTest, SetStateSwitchesTheOutputAtOnceAndCommitIgnoresIt)
{
    Poke(REG_OUTPUT_ENABLE, 0x7);
    IpmxEncoder encoder(*m_Hal, *m_Window);
    Configure1080p(encoder);
    encoder.SetState(false);
    EXPECT_EQ(m_Window->Writes(), (Writes{{REG_OUTPUT_ENABLE, 0x6}})) << "bit 0 only, before any commit";
    encoder.CommitConfig();
    EXPECT_EQ(State("xsenc")["running"], true) << "the core is configured whatever the state";
    EXPECT_EQ(m_Fpga->Read(REG_OUTPUT_ENABLE), 0x6u);

    // SetState marks nothing: alone it leads to no commit.
    m_Window->Clear();
    encoder.SetState(true);
    encoder.CommitConfig();
    EXPECT_EQ(m_Window->Writes(), (Writes{{REG_OUTPUT_ENABLE, 0x7}}));
}

TEST_F(IpmxEncoderTest, TwelveBitInputIsEncodedInTenReportedAsTwelve)
{
    IpmxEncoder encoder(*m_Hal, *m_Window);
    Configure1080p(encoder);
    encoder.SetInputColorDepth(VIDEO_COLOR_DEPTH_12);
    encoder.CommitConfig();
    EXPECT_EQ(State("xsenc")["colorDepth"], 10);
    VideoEncoder::Status_t status;
    encoder.GetStatus(status);
    EXPECT_EQ(status.outputColorDepth, VIDEO_COLOR_DEPTH_12);
}

// Values outside the tables: chroma 0 gives the 4:2:2 core mode and the 4:4:4 profile, a display
// type the format model does not know gives 3840 x 2160 at 60 Hz.
TEST_F(IpmxEncoderTest, UnknownValuesConfigureTheDefaults)
{
    IpmxEncoder encoder(*m_Hal, *m_Window);
    encoder.SetInputFormat(static_cast<DisplayType_e>(99));
    encoder.SetColorMode(VIDEO_COLOR_MODE_AUTO);
    encoder.SetBitrateMode(VIDEO_BITRATE_MODE_BPP);
    encoder.SetBitsPerPixel(VIDEO_BPP_1_0);
    encoder.CommitConfig();
    const nlohmann::json expected = {{"running", true}, {"width", 3840},     {"height", 2160},
                                     {"colorMode", 1},  {"profile", 0x4A40}, {"budget", 3840 * 2160 / 8}};
    EXPECT_EQ(StateLike("xsenc", expected), expected);
}

TEST_F(IpmxEncoderTest, StatusReportsRatesNamesAndFormat)
{
    IpmxEncoder encoder(*m_Hal, *m_Window);
    ForgetReportedClock(encoder);
    Configure1080p(encoder);
    encoder.SetFormatMode(MODE_MANUAL);
    encoder.SetManualFormat(EncoderFormat(1280, 720, VIDEO_FRAME_RATE_50));
    encoder.SetColorMode(VIDEO_COLOR_MODE_MANUAL);
    encoder.SetChromaFormat(VIDEO_CHROMA_FORMAT_420);
    encoder.SetColorDepth(VIDEO_COLOR_DEPTH_8);
    encoder.CommitConfig();
    Poke(REG_TX_CLOCK, 74250000 / 4);

    // Output rates on both sides of the idle threshold, as the counter's 64 bit/s steps give them.
    struct Case
    {
        uint32_t output;
        int32_t status;
    };
    for (const Case& c : {Case{399999, 2}, Case{400000, 1}, Case{0, 2}})
    {
        ASSERT_TRUE(
            Control("xsenc", {{"op", "jpegxs.rates"}, {"input", 1440000}, {"output", c.output}})["ok"]);
        VideoEncoder::Status_t status;
        encoder.GetStatus(status);
        VideoEncoder::Status_t expected;
        expected.status = c.status;
        expected.inBitrate = 1440000;
        expected.outBitrate = c.output / 64 * 64;
        expected.outputFormat = EncoderFormat(1280, 720, VIDEO_FRAME_RATE_50);
        expected.outputTimingStd = VIDEO_TIMING_STANDARD_CTA861;
        expected.outputChromaFormat = VIDEO_CHROMA_FORMAT_420;
        expected.outputColorDepth = VIDEO_COLOR_DEPTH_8;
        expected.outputProfile = "High420.12";
        expected.outputLevel = "4k-2";
        expected.outputSublevel = "Sublev4bpp";
        expected.outputMeasuredClock = 74250000;
        EXPECT_EQ(status, expected) << c.output;
    }

    // The profile name follows the output chroma: 4:4:4 and RGB share one, no chroma has none.
    for (const auto& [chroma, name] :
         std::vector<std::pair<VideoChromaFormat_e, std::string>>{{VIDEO_CHROMA_FORMAT_444, "High444.12"},
                                                                  {VIDEO_CHROMA_FORMAT_RGB, "High444.12"},
                                                                  {VIDEO_CHROMA_FORMAT_NONE, ""}})
    {
        encoder.SetChromaFormat(chroma);
        VideoEncoder::Status_t status;
        encoder.GetStatus(status);
        EXPECT_EQ(status.outputProfile, name) << chroma;
    }
}

// The reported clock moves only when the measured one is more than 4095 Hz away from it, and the
// memory is the transmitter's, shared by every encoder object.
TEST_F(IpmxEncoderTest, MeasuredClockHysteresis)
{
    IpmxEncoder encoder(*m_Hal, *m_Window);
    ForgetReportedClock(encoder);
    const std::pair<uint32_t, uint32_t> steps[] = {
        {148500000, 148500000}, {148502000, 148500000},
        {148505000, 148505000}, {148500908, 148505000},  // 4092 below
        {148500904, 148500904},                          // 4096 below
        {148504996, 148500904},                          // 4092 above
    };
    for (const auto& [measured, reported] : steps)
    {
        Poke(REG_TX_CLOCK, measured / 4);
        VideoEncoder::Status_t status;
        encoder.GetStatus(status);
        EXPECT_EQ(status.outputMeasuredClock, reported) << measured;
    }
    IpmxEncoder other(*m_Hal, *m_Window);
    Poke(REG_TX_CLOCK, 148502000 / 4);
    EXPECT_EQ(other.GetOutputMeasuredClock(), 148500904u);
}

TEST_F(IpmxEncoderTest, StopResetsAndLeavesTheNextCommitToConfigure)
{
    IpmxEncoder encoder(*m_Hal, *m_Window);
    Configure1080p(encoder);
    encoder.CommitConfig();
    EXPECT_TRUE(encoder.Stop());
    EXPECT_EQ(State("xsenc")["running"], false);
    m_Window->Clear();
    encoder.CommitConfig();
    EXPECT_EQ(State("xsenc")["running"], true);
    EXPECT_EQ(State("xsenc")["budget"], 777600);
}

class IpmxEncoderWithoutCore : public IpmxEncoderTest
{
protected:
    nlohmann::json Models() override { return nlohmann::json::array(); }
};

// A core that refuses its configuration keeps the change for the next commit.
TEST_F(IpmxEncoderWithoutCore, RefusedConfigurationIsTriedAgain)
{
    LogCapture log("qvl.IpmxEncoder");
    IpmxEncoder encoder(*m_Hal, *m_Window);
    Configure1080p(encoder);
    encoder.CommitConfig();
    EXPECT_EQ(log.Count("CommitConfig(): the core refused 1920x1080"), 1u);
    m_Window->Clear();
    encoder.CommitConfig();
    const Writes writes = m_Window->Writes();
    ASSERT_GE(writes.size(), ENCODER_RESET.size());
    EXPECT_EQ(Writes(writes.begin(), writes.begin() + ENCODER_RESET.size()), ENCODER_RESET);
    EXPECT_EQ(log.Count("CommitConfig(): the core refused 1920x1080"), 2u);
}

}  // namespace
