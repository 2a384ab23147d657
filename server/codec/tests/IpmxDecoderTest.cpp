// The JPEG XS decoder over the board's JPEG XS decoder core: what a commit programs (register
// trace and the core model's configuration), ResetDecoder's configuration for the native format,
// and the status it derives from the core.
#include "codec/IpmxDecoder.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "codec/tests/JpegXsTestBoard.h"
#include "testing/LogCapture.h"

namespace
{

constexpr unsigned REG_JPEG_TIMING = 0x91A50;  // ten words

DisplayType_e DecoderFormat(uint32_t width, uint32_t height, VideoFrameRate_e rate)
{
    return IpmxCommon::GetTranslateVideoFormat(
        {width, height, static_cast<uint32_t>(rate), VIDEO_SCAN_TYPE_PROGRESSIVE});
}

// The ten-word timing block as the IPMX engine driver writes it.
Writes TimingWrites(const IpmxCommon::VideoTimingInfo_t& timing)
{
    RecordingMemAdapter memory;
    IpmxFpgaHal::WriteTimingBlock(memory, REG_JPEG_TIMING, timing);
    return memory.Writes();
}

class IpmxDecoderTest : public JpegXsTestBoard
{
protected:
    // A 1080p60 4:2:2 10-bit stream followed by the output.
    void Native1080p(IpmxDecoder& decoder)
    {
        decoder.SetNativeFormat(DecoderFormat(1920, 1080, VIDEO_FRAME_RATE_60));
        decoder.SetNativeTimingStd(VIDEO_TIMING_STANDARD_CTA861);
        decoder.SetNativeChromaFormat(VIDEO_CHROMA_FORMAT_422);
        decoder.SetNativeColorDepth(VIDEO_COLOR_DEPTH_10);
        decoder.SetFormatMode(MODE_AUTO);
        decoder.SetColorMode(VIDEO_COLOR_MODE_AUTO);
    }
    bool Ok(const nlohmann::json& reply) { return reply["ok"].get<bool>(); }
};

TEST_F(IpmxDecoderTest, DisabledCommitOnlyResets)
{
    IpmxDecoder decoder(*m_Hal, *m_Window);
    ASSERT_TRUE(Ok(Control("xsdec", {{"op", "jpegxs.error"}, {"state", 0}, {"count", 0}})));
    Native1080p(decoder);
    decoder.CommitConfig();
    EXPECT_EQ(m_Window->Writes(), DECODER_RESET);
    const nlohmann::json state = State("xsdec");
    EXPECT_EQ(state["configured"], false) << "the library is not called";
    EXPECT_EQ(state["resets"], 1);
}

TEST_F(IpmxDecoderTest, EnabledCommitWritesTimingResetsAndConfigures)
{
    IpmxDecoder decoder(*m_Hal, *m_Window);
    Native1080p(decoder);
    decoder.SetState(true);
    EXPECT_TRUE(decoder.GetState());
    EXPECT_TRUE(m_Window->Trace().empty()) << "setters touch no hardware";
    decoder.CommitConfig();

    // The timing record with its first word the transport sampling: 4:2:2 (code 1) in 12 bits.
    IpmxCommon::VideoTimingInfo_t timing = IpmxCommon::GetVideoTimingInfo(
        DecoderFormat(1920, 1080, VIDEO_FRAME_RATE_60), VIDEO_TIMING_STANDARD_CTA861);
    timing.pixelFormat = 1 + 12 * 16;
    Writes writes = TimingWrites(timing);
    writes.insert(writes.end(), DECODER_RESET.begin(), DECODER_RESET.end());
    EXPECT_EQ(m_Window->Writes(), writes);

    // Then stop, configure, start: the core model takes a configuration only while stopped and
    // out of reset, and starts only once configured.
    const nlohmann::json expected = {{"running", true},     {"width", 1920},       {"height", 1080},
                                     {"lineTime200", 3086}, {"lineTime250", 3858}, {"settings", {0, 0, 11}}};
    EXPECT_EQ(StateLike("xsdec", expected), expected);

    // Nothing changed: nothing happens, even after the core was reset meanwhile.
    decoder.Stop();
    m_Window->Clear();
    decoder.SetState(true);
    decoder.SetNativeFormat(DecoderFormat(1920, 1080, VIDEO_FRAME_RATE_60));
    decoder.CommitConfig();
    EXPECT_TRUE(m_Window->Trace().empty());
}

// The core is configured for the native format in whole frames per second; a format the tables do
// not know gives 3840 x 2160 at 60.
TEST_F(IpmxDecoderTest, ResetDecoderConfiguresTheNativeFormat)
{
    struct Case
    {
        DisplayType_e format;
        unsigned width, height, lineTime200;
    };
    const Case cases[] = {
        {DecoderFormat(1920, 1080, VIDEO_FRAME_RATE_60), 1920, 1080, 200000000 / (1080 * 60)},
        {DecoderFormat(1920, 1080, VIDEO_FRAME_RATE_59_94), 1920, 1080, 200000000 / (1080 * 60)},
        {DecoderFormat(1280, 720, VIDEO_FRAME_RATE_50), 1280, 720, 200000000 / (720 * 50)},
        {static_cast<DisplayType_e>(0), 3840, 2160, 1543},
        {static_cast<DisplayType_e>(99), 3840, 2160, 1543},
    };
    LogCapture log("qvl.IpmxDecoder");
    IpmxDecoder decoder(*m_Hal, *m_Window);
    for (const Case& c : cases)
    {
        SCOPED_TRACE(static_cast<int>(c.format));
        decoder.SetNativeFormat(c.format);
        m_Window->Clear();
        decoder.ResetDecoder();
        EXPECT_EQ(m_Window->Writes(), DECODER_RESET);
        const nlohmann::json expected = {
            {"running", true}, {"width", c.width}, {"height", c.height}, {"lineTime200", c.lineTime200}};
        EXPECT_EQ(StateLike("xsdec", expected), expected);
    }
    EXPECT_EQ(log.Count("ResetDecoder()"), std::size(cases));
}

// The first word of the JPEG XS timing record: the transport's chroma code + bits x 16.
TEST_F(IpmxDecoderTest, TimingRecordCarriesTheTransportSampling)
{
    struct Case
    {
        VideoChromaFormat_e chroma;
        VideoColorDepth_e depth;
        unsigned word;
    };
    const Case cases[] = {
        {VIDEO_CHROMA_FORMAT_420, VIDEO_COLOR_DEPTH_10, 1 + 10 * 16},  // carried as 4:2:2
        {VIDEO_CHROMA_FORMAT_420, VIDEO_COLOR_DEPTH_12, 1 + 10 * 16},
        {VIDEO_CHROMA_FORMAT_422, VIDEO_COLOR_DEPTH_8, 1 + 12 * 16},  // always in 12 bits
        {VIDEO_CHROMA_FORMAT_RGB, VIDEO_COLOR_DEPTH_8, 3 + 8 * 16},
        {VIDEO_CHROMA_FORMAT_444, VIDEO_COLOR_DEPTH_12, 2 + 10 * 16},
    };
    IpmxDecoder decoder(*m_Hal, *m_Window);
    Native1080p(decoder);
    decoder.SetState(true);
    for (const Case& c : cases)
    {
        decoder.SetNativeChromaFormat(c.chroma);
        decoder.SetNativeColorDepth(c.depth);
        m_Window->Clear();
        decoder.CommitConfig();
        const Writes writes = m_Window->Writes();
        ASSERT_FALSE(writes.empty());
        EXPECT_EQ(writes.front(), (std::pair<unsigned, unsigned>{REG_JPEG_TIMING, c.word}))
            << c.chroma << "/" << c.depth;
    }
}

TEST_F(IpmxDecoderTest, StatusFromTheRunningCore)
{
    IpmxDecoder decoder(*m_Hal, *m_Window);
    Native1080p(decoder);
    decoder.SetState(true);
    decoder.CommitConfig();

    VideoDecoder::Status_t status;
    decoder.GetStatus(status);
    VideoDecoder::Status_t expected;
    expected.width = 1920;
    expected.height = 1080;
    expected.scanType = VIDEO_SCAN_TYPE_PROGRESSIVE;
    expected.frameRate = VIDEO_FRAME_RATE_60;
    expected.chromaFormat = VIDEO_CHROMA_FORMAT_422;  // the model's stream: colour mode 1, 10 bits
    expected.colorDepth = VIDEO_COLOR_DEPTH_10;
    expected.status = 1;
    expected.outputFormat = DecoderFormat(1920, 1080, VIDEO_FRAME_RATE_60);
    expected.outputTimingStd = VIDEO_TIMING_STANDARD_CTA861;
    expected.outputChromaFormat = VIDEO_CHROMA_FORMAT_422;
    expected.outputColorDepth = VIDEO_COLOR_DEPTH_10;
    expected.convertOutputChromaFormat = VIDEO_CHROMA_FORMAT_422;
    expected.convertOutputColorDepth = VIDEO_COLOR_DEPTH_12;
    expected.codec = VIDEO_CODEC_JPEG_XS_FIP;  // profile 0x4A50
    expected.inBitrate = 1920u * 1080 * 60 * 4;
    expected.outBitrate =
        IpmxCommon::GetTranslateBitrate(1920 * 1080 * 60, VIDEO_COLOR_DEPTH_10, VIDEO_CHROMA_FORMAT_422);
    EXPECT_EQ(status, expected);
    EXPECT_EQ(status.outBitrate, 1920u * 1080 * 60 * 20);

    // The stream's colour-mode code counts by its low 4 bits; the high-profile codestream.
    ASSERT_TRUE(Ok(Control(
        "xsdec", {{"op", "jpegxs.stream"}, {"colorMode", "0x12"}, {"bitDepth", 8}, {"profile", "0x4240"}})));
    status = {};
    decoder.GetStatus(status);
    EXPECT_EQ(status.chromaFormat, VIDEO_CHROMA_FORMAT_420);
    EXPECT_EQ(status.colorDepth, VIDEO_COLOR_DEPTH_8);
    EXPECT_EQ(status.codec, VIDEO_CODEC_JPEG_XS_HIGH);
    EXPECT_EQ(status.outBitrate, 1920u * 1080 * 60 * 12);
    // A profile register of 0 counts as the FIP codestream.
    ASSERT_TRUE(
        Ok(Control("xsdec", {{"op", "jpegxs.stream"}, {"colorMode", 1}, {"bitDepth", 10}, {"profile", 0}})));
    status = {};
    decoder.GetStatus(status);
    EXPECT_EQ(status.codec, VIDEO_CODEC_JPEG_XS_FIP);
}

// Decoding needs no error, the same error count as the previous read, lock and an input rate.
TEST_F(IpmxDecoderTest, StatusFollowsErrorsLockAndRate)
{
    IpmxDecoder decoder(*m_Hal, *m_Window);
    Native1080p(decoder);
    decoder.SetState(true);
    decoder.CommitConfig();
    const uint32_t rate = 1920u * 1080 * 60 * 4;
    struct Step
    {
        const char* name;
        nlohmann::json control;  // applied before the read; null: none
        int32_t status;
        uint32_t inBitrate;
    };
    const Step steps[] = {
        {"running and locked", nullptr, 1, rate},
        {"the count moved", {{"op", "jpegxs.error"}, {"state", 0}, {"count", 4}}, 2, 0},
        {"the same count again", nullptr, 1, rate},
        {"an error", {{"op", "jpegxs.error"}, {"state", 1}, {"count", 5}}, 2, 0},
        {"error gone, count as remembered", {{"op", "jpegxs.error"}, {"state", 0}, {"count", 5}}, 1, rate},
        {"unlocked", {{"op", "jpegxs.lock"}, {"locked", false}}, 2, 0},
        {"locked again", {{"op", "jpegxs.lock"}, {"locked", true}}, 1, rate},
        {"no input", {{"op", "jpegxs.rates"}, {"input", 0}, {"output", 0}}, 2, 0},
    };
    for (const Step& step : steps)
    {
        if (!step.control.is_null())
        {
            ASSERT_TRUE(Ok(Control("xsdec", step.control))) << step.name;
        }
        VideoDecoder::Status_t status;
        decoder.GetStatus(status);
        EXPECT_EQ(status.status, step.status) << step.name;
        EXPECT_EQ(status.inBitrate, step.inBitrate) << step.name;
    }
}

// The output choice applied to the stream and to its transport form.
TEST_F(IpmxDecoderTest, ConvertedOutputFollowsTheTransportForm)
{
    struct Case
    {
        VideoChromaFormat_e chroma;
        VideoColorDepth_e depth;
        VideoColorMode_e mode;
        VideoChromaFormat_e output, converted;
        VideoColorDepth_e outputDepth, convertedDepth;
    };
    const Case cases[] = {
        {VIDEO_CHROMA_FORMAT_420, VIDEO_COLOR_DEPTH_10, VIDEO_COLOR_MODE_AUTO, VIDEO_CHROMA_FORMAT_420,
         VIDEO_CHROMA_FORMAT_422, VIDEO_COLOR_DEPTH_10, VIDEO_COLOR_DEPTH_10},
        {VIDEO_CHROMA_FORMAT_422, VIDEO_COLOR_DEPTH_8, VIDEO_COLOR_MODE_AUTO, VIDEO_CHROMA_FORMAT_422,
         VIDEO_CHROMA_FORMAT_422, VIDEO_COLOR_DEPTH_8, VIDEO_COLOR_DEPTH_12},
        {VIDEO_CHROMA_FORMAT_RGB, VIDEO_COLOR_DEPTH_12, VIDEO_COLOR_MODE_AUTO, VIDEO_CHROMA_FORMAT_RGB,
         VIDEO_CHROMA_FORMAT_RGB, VIDEO_COLOR_DEPTH_12, VIDEO_COLOR_DEPTH_10},
        // Manual: the chosen 4:4:4 8-bit whatever the stream.
        {VIDEO_CHROMA_FORMAT_420, VIDEO_COLOR_DEPTH_10, VIDEO_COLOR_MODE_MANUAL, VIDEO_CHROMA_FORMAT_444,
         VIDEO_CHROMA_FORMAT_444, VIDEO_COLOR_DEPTH_8, VIDEO_COLOR_DEPTH_8},
    };
    IpmxDecoder decoder(*m_Hal, *m_Window);
    decoder.SetChromaFormat(VIDEO_CHROMA_FORMAT_444);
    decoder.SetColorDepth(VIDEO_COLOR_DEPTH_8);
    decoder.SetFormatMode(MODE_MANUAL);
    decoder.SetManualFormat(DecoderFormat(1280, 720, VIDEO_FRAME_RATE_50));
    decoder.SetNativeTimingStd(VIDEO_TIMING_STANDARD_CVT);
    for (const Case& c : cases)
    {
        SCOPED_TRACE(::testing::Message() << c.chroma << "/" << c.depth << " mode " << c.mode);
        decoder.SetNativeChromaFormat(c.chroma);
        decoder.SetNativeColorDepth(c.depth);
        decoder.SetColorMode(c.mode);
        VideoDecoder::Status_t status;
        decoder.GetStatus(status);
        EXPECT_EQ(status.outputChromaFormat, c.output);
        EXPECT_EQ(status.outputColorDepth, c.outputDepth);
        EXPECT_EQ(status.convertOutputChromaFormat, c.converted);
        EXPECT_EQ(status.convertOutputColorDepth, c.convertedDepth);
        EXPECT_EQ(status.outputFormat, DecoderFormat(1280, 720, VIDEO_FRAME_RATE_50));
        EXPECT_EQ(status.outputTimingStd, VIDEO_TIMING_STANDARD_CTA861);
    }
}

}  // namespace
