// The decoded-picture output against the board's frame-reader model: the reader's strobe log
// (address pair, 90 kHz stamp and output enable as they stood) and its companion words show what
// the output set up and when the output came on.
#include "codec/VcuDecoderOutput.h"

#include <gtest/gtest.h>

#include <memory>
#include <utility>

#include "cmf/Pcr.h"
#include "codec/VcuPictureInfo.h"
#include "codec/tests/CodecFpgaBoard.h"
#include "sim/SimRegisterSpace.h"
#include "sim/models/SimFrameBufferReader.h"
#include "testing/LogCapture.h"

namespace
{
// The reader companion's 4:2:0 to 4:2:2 conversion word and bit, its read delay words and its
// 90 kHz stamp.
constexpr uint64_t CONVERT = 0x14;
constexpr uint32_t READER_CONVERT_BIT = 1U << 4;
constexpr uint64_t READ_DELAY_1 = 0x60;
constexpr uint64_t READ_DELAY_2 = 0x64;
constexpr uint64_t PTS_90K = 0x98;

using Format_e = Cmf::PictureInfo_t::PixelFormat_e;

// The last strobe the reader saw, to tell whether a picture reached it (the log is capped).
std::pair<uint64_t, uint32_t> LastShown()
{
    const SimFrameBufferReader::Shown_t shown = CodecFpgaBoard::Reader().Shown().back();
    return {shown.luma, shown.pts90k};
}

uint32_t Companion(uint64_t offset)
{
    return CodecFpgaBoard::Fpga().Peek(CodecFpgaBoard::Reader().CompanionBase() + offset);
}

class VcuDecoderOutputTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_Output.Configure(VcuDecodeOutputConfig_t());
        m_Output.Start();
    }

    // A decoded picture in the codec unit's memory; each gets addresses of its own.
    Cmf::Picture Picture(uint64_t width = 1280, Format_e format = Cmf::PictureInfo_t::PIXEL_FORMAT_NV12)
    {
        auto info = std::make_shared<VcuPictureInfo_t>();
        info->width = width;
        info->height = 720;
        info->frameRateNum = 60;
        info->pixelFormat.format = format;
        const uint32_t luma = CodecFpgaBoard::CMA_BASE + 0x400000 * (m_Sent % 16);
        info->planeAddress = {luma, luma + 0x200000, 0};
        info->planePitch = {static_cast<uint32_t>(width), static_cast<uint32_t>(width), 0};
        return Cmf::Picture(info, Cmf::Pcr(uint64_t{1000 + m_Sent++}, 0), false);
    }

    // Sends pictures of one format until the reader's output is on (at most `limit`); the
    // number of pictures after which it came on (the strobe after it shows it), or 0.
    uint32_t PicturesUntilOutputOn(uint32_t limit, uint64_t width = 1280)
    {
        for (uint32_t i = 1; i <= limit + 1; ++i)
        {
            m_Output.ReceivePicture(Picture(width));
            if (CodecFpgaBoard::Reader().Shown().back().outputEnabled)
            {
                return i - 1;
            }
        }
        return 0;
    }

    uint32_t m_Sent = 0;
    LogCapture m_Log{"qvl.vcudecout"};
    VcuDecoderOutput m_Output;
};

TEST_F(VcuDecoderOutputTest, ConfigureDerivesDelaysAndHiddenPictures)
{
    struct Case_t
    {
        uint64_t num;
        uint64_t den;
        uint32_t hidden;
    };
    for (const Case_t& c : {Case_t{60, 1, 78}, Case_t{30000, 1001, 37}, Case_t{0, 1, 78}})
    {
        VcuDecodeOutputConfig_t config;
        config.ignoreByFrameRate = true;
        config.frameRateNum = c.num;
        config.frameRateDen = c.den;
        m_Output.Configure(config);
        EXPECT_EQ(m_Output.GetIgnoreFrameNumber(), c.hidden) << c.num << "/" << c.den;
    }
    m_Output.Start();
    EXPECT_EQ(m_Output.GetIgnoreFrameNumber(), VcuDecoderOutput::START_HIDDEN_PICTURES);
    // -1 delays are 10000 and 2000 us: 900 and 180 reader ticks once a picture sets it up.
    m_Output.ReceivePicture(Picture());
    EXPECT_EQ(Companion(READ_DELAY_1), 900u);
    EXPECT_EQ(Companion(READ_DELAY_2), 180u);
}

TEST_F(VcuDecoderOutputTest, OutputComesOnAtTheHiddenNumberAndSurvivesASizeChange)
{
    // The set-up picture is not counted.
    m_Output.ReceivePicture(Picture());
    EXPECT_EQ(PicturesUntilOutputOn(200), VcuDecoderOutput::START_HIDDEN_PICTURES);
    EXPECT_TRUE(m_Log.Contains("Start to enable output, m_IgnoreCnt = 135"));

    // A new size sets the reader up again; the output stays on.
    const size_t setups = m_Log.Count("Setup VCU frame writer");
    m_Output.ReceivePicture(Picture(1920));
    m_Output.ReceivePicture(Picture(1920));
    EXPECT_EQ(m_Log.Count("Setup VCU frame writer"), setups + 1);
    EXPECT_TRUE(CodecFpgaBoard::Reader().Shown().back().outputEnabled);

    // A stop disables it and ignores pictures; a new start hides 135 again.
    m_Output.Stop();
    const auto shown = LastShown();
    m_Output.ReceivePicture(Picture());
    EXPECT_EQ(LastShown(), shown);
    m_Output.Start();
    m_Output.ReceivePicture(Picture());
    EXPECT_FALSE(CodecFpgaBoard::Reader().Shown().back().outputEnabled);
}

TEST_F(VcuDecoderOutputTest, SetIgnoreFrameNumberRestartsTheCount)
{
    m_Output.ReceivePicture(Picture());
    EXPECT_EQ(PicturesUntilOutputOn(100), 0u);  // 100 of 135 shown, output still off
    m_Output.SetIgnoreFrameNumber(480);
    EXPECT_EQ(PicturesUntilOutputOn(600), 480u);
    // On stays on when a later count starts.
    m_Output.SetIgnoreFrameNumber(10);
    m_Output.ReceivePicture(Picture());
    EXPECT_TRUE(CodecFpgaBoard::Reader().Shown().back().outputEnabled);
}

TEST_F(VcuDecoderOutputTest, FourTwoZeroFormatsAreConvertedForTheReader)
{
    struct Case_t
    {
        Format_e format;
        bool convert;
    };
    for (const Case_t& c : {Case_t{Cmf::PictureInfo_t::PIXEL_FORMAT_NV12, true},
                            Case_t{Cmf::PictureInfo_t::PIXEL_FORMAT_NV16, false}})
    {
        SCOPED_TRACE(c.format);
        m_Output.Start();
        m_Output.ReceivePicture(Picture(1280, c.format));
        EXPECT_EQ((Companion(CONVERT) & READER_CONVERT_BIT) != 0, c.convert);
    }
}

TEST_F(VcuDecoderOutputTest, TimeStampsAndDelayWarnings)
{
    VcuDecodeOutputConfig_t config;
    config.logLocalTimestampEnable = 1;
    config.logDelayTarget = 5000;
    config.logDelayTolerance = 0;
    m_Output.Configure(config);
    m_Output.Start();
    m_Output.ReceivePicture(Picture());
    // The set-up picture leaves its own stamp for the reader (after its addresses), later ones
    // the local 90 kHz time.
    EXPECT_EQ(Companion(PTS_90K), 1000u + m_Sent - 1);
    for (int i = 0; i < 5; ++i)
    {
        m_Output.ReceivePicture(Picture());
        EXPECT_NE(CodecFpgaBoard::Reader().Shown().back().pts90k, 1000u + m_Sent - 1);
    }
    // A zero tolerance around the target warns for every picture after the set-up one.
    EXPECT_EQ(m_Log.Count("Frame cur90kTs"), 5u);

    // A picture that is not a codec-unit picture never reaches the reader.
    const auto shown = LastShown();
    auto plain = std::make_shared<Cmf::PictureInfo_t>();
    plain->width = 1280;
    plain->height = 720;
    m_Output.ReceivePicture(Cmf::Picture(plain, Cmf::Pcr(uint64_t{1}, 0), false));
    EXPECT_EQ(LastShown(), shown);
}
}  // namespace
