// The codec-unit encoder on the codec unit's stand-in: the translations of the system's modes, the
// settings a configuration turns into (simple preset, expert copy, bad input), the stand-in's
// injected failures, the fragments and access units cut from hand-made stream buffers, and the
// lifecycle rules (nothing queued before Start or after Drain).
#include "codec/VcuEncoder.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "codec/tests/VcuEncoderTestPeer.h"
#include "codecunit/AlAllocator.h"
#include "codecunit/AlBuffer.h"
#include "codecunit/AlMetaData.h"
#include "codecunit/CodecUnitFailures.h"
#include "codecunit/tests/CodecUnitBoard.h"
#include "testing/Eventually.h"
#include "testing/LogCapture.h"

namespace
{
using Cmf::PictureInfo_t;
using Cmf::VideoCodecInfo_t;

// Each codec writes to its own log category, so a capture has to be opened on the category of the
// encoder under test. An H.264 encoder's lines do not show up in a capture on the HEVC name.
constexpr const char* AVC_LOG = "qvl.vcuavcencoder";
constexpr const char* HEVC_LOG = "qvl.vcuhevcencoder";

// The frame rate is passed as a fraction, so 59.94 Hz is written as 60000 over 1001 and whole
// rates have 1 as the denominator.
PictureInfo_t Picture(uint64_t width, uint64_t height, uint64_t num, uint64_t den,
                      PictureInfo_t::PixelFormat_e format = PictureInfo_t::PIXEL_FORMAT_NV12)
{
    PictureInfo_t info;
    info.width = width;
    info.height = height;
    info.frameRateNum = num;
    info.frameRateDen = den;
    info.pixelFormat = {format, true};
    return info;
}

// Expert mode and every other field keep the defaults of a fresh record, so tests change only what
// they examine. The rate is narrowed to 32 bits for the maximum, so it must stay below 2^32.
VcuEncodeConfig_t Simple(const PictureInfo_t& picture, uint64_t bitrate = 20000000)
{
    VcuEncodeConfig_t config;
    config.picture = picture;
    config.bitrate = bitrate;
    config.maxBitrate = static_cast<uint32_t>(bitrate);
    return config;
}

// Configures and waits until the encode thread has acted on the configuration.
void ConfigureAndWait(VcuEncoder& encoder, const Cmf::VideoEncoder::VideoEncoderConfig_t& config)
{
    encoder.Configure(config);
    // A fatal assertion in a helper leaves only the helper. On a timeout the test is marked as
    // failed but its body goes on, which is why a caller may still have to assert what it needs
    // next.
    ASSERT_TRUE(Eventually([&] { return VcuEncoderTestPeer::Ready(encoder); }));
}

TEST(VcuEncodeConfig, ModeTranslations)
{
    // Both arrays are indexed by the mode number, so their order matters. Modes 7 and 8 are
    // expected to give the same value: 65 for the rate control and 33 for the GOP.
    const int32_t rate[] = {0, 1, 2, 3, 4, 63, 64, 65, 65};
    const int32_t gop[] = {2, 8, 9, 4, 16, 3, 5, 33, 33};
    for (uint32_t mode = 0; mode < 9; ++mode)
    {
        SCOPED_TRACE(mode);
        EXPECT_EQ(ConvertRateCtrlMode(static_cast<VcuRateCtrlMode_e>(mode)), rate[mode]);
        EXPECT_EQ(ConvertGopCtrlMode(static_cast<VcuGopCtrlMode_e>(mode)), gop[mode]);
        // Only modes 1 and 2 select a refresh direction; 0 and 3 to 8 must all come out as off.
        EXPECT_EQ(ConvertGdrMode(static_cast<VcuGopGdrMode_e>(mode)),
                  mode == 1 ? AL_GDR_VERTICAL : (mode == 2 ? AL_GDR_HORIZONTAL : AL_GDR_OFF));
    }
    // Each row pairs a mode with the two values it must produce. The modes 4, 6 and 0xFFFFFFFE
    // check the fallback to no control and no table, while 0xFFFFFFFF is a mode of its own that
    // means automatic control.
    struct Qp_t
    {
        uint32_t mode;
        e_QpCtrlMode ctrl;
        e_QpTableMode table;
    } const qp[] = {
        {0xFFFFFFFF, AL_QP_CTRL_AUTO, AL_QP_TABLE_NONE}, {0, AL_QP_CTRL_NONE, AL_QP_TABLE_NONE},
        {1, AL_QP_CTRL_AUTO, AL_QP_TABLE_NONE},          {2, AL_QP_CTRL_NONE, AL_QP_TABLE_ABSOLUTE},
        {3, AL_QP_CTRL_ADAPTIVE_AUTO, AL_QP_TABLE_NONE}, {4, AL_QP_CTRL_NONE, AL_QP_TABLE_NONE},
        {5, AL_QP_CTRL_NONE, AL_QP_TABLE_RELATIVE},      {6, AL_QP_CTRL_NONE, AL_QP_TABLE_NONE},
        {0xFFFFFFFE, AL_QP_CTRL_NONE, AL_QP_TABLE_NONE},
    };
    for (const Qp_t& c : qp)
    {
        // The outputs start at values that differ from the fallback pair, so a mode for which the
        // function wrote nothing would fail instead of passing by luck.
        e_QpCtrlMode ctrl = AL_QP_CTRL_ADAPTIVE_AUTO;
        e_QpTableMode table = AL_QP_TABLE_ABSOLUTE;
        GetQpCtrlMode(static_cast<VcuCodecUnitQpMode_e>(c.mode), ctrl, table);
        EXPECT_EQ(ctrl, c.ctrl) << c.mode;
        EXPECT_EQ(table, c.table) << c.mode;
    }
}

TEST(VcuEncoderSettings, SimplePresetGivesTheChannelSettings)
{
    CodecUnitBoard board;
    // The capture is opened before the encoder is built, so that lines from the configuration and
    // the encode thread are caught from the start.
    LogCapture log(AVC_LOG);
    VcuEncoder encoder(Vcu::CODEC_AVC);
    ConfigureAndWait(encoder, Simple(Picture(1920, 1080, 60, 1)));
    // The settings below are worth reading only if a channel exists, so a missing handle ends the
    // test here.
    ASSERT_TRUE(VcuEncoderTestPeer::HasHandle(encoder)) << "the channel was not created";
    const AL_TEncChanParam& c = VcuEncoderTestPeer::Settings(encoder).tChParam[0];
    EXPECT_EQ(c.uEncWidth, 1920);
    EXPECT_EQ(c.uEncHeight, 1080);
    EXPECT_EQ(c.ePicFormat, static_cast<uint32_t>(AL_420_8BITS));
    // The simple preset derives the GOP from the frame rate: 120 pictures at 60 per second are two
    // seconds. The IDR period is expected to be the same length.
    EXPECT_EQ(c.tGopParam.uGopLength, 120);
    EXPECT_EQ(c.tGopParam.uFreqIDR, 120u);
    EXPECT_EQ(c.tGopParam.uFreqRP, 120u);
    EXPECT_EQ(c.uNumSlices, 8);
    EXPECT_TRUE(c.bSubframeLatency);
    EXPECT_EQ(c.tRCParam.eRCMode, AL_RC_LOW_LATENCY);
    // The initial delay is half of the buffer size checked in the next line, 45000 of 90000.
    EXPECT_EQ(c.tRCParam.uInitialRemDelay, 45000u);
    EXPECT_EQ(c.tRCParam.uCPBSize, 90000u);
    EXPECT_EQ(c.tRCParam.uTargetBitRate, 20000000u);
    // The real rate is uFrameRate times 1000 divided by uClkRatio, so 60 with 1000 is exactly 60
    // pictures per second.
    EXPECT_EQ(c.tRCParam.uFrameRate, 60);
    EXPECT_EQ(c.tRCParam.uClkRatio, 1000);
    EXPECT_EQ(c.tRCParam.iInitialQP, 30);
    for (int type : {AL_SLICE_I, AL_SLICE_P, AL_SLICE_B})
    {
        EXPECT_EQ(c.tRCParam.iMinQP[type], 0) << type;
        EXPECT_EQ(c.tRCParam.iMaxQP[type], type == AL_SLICE_I ? 51 : 35) << type;
        // The limit equals the target rate divided by 8: 20000000 / 8 = 2500000. It is the same
        // for the three slice types.
        EXPECT_EQ(c.tRCParam.uMaxPictureSize[type], 2500000u) << type;
    }
    EXPECT_EQ(c.tGopParam.eMode, AL_GOP_MODE_LOW_DELAY_P);
    EXPECT_EQ(c.tGopParam.eGdrMode, AL_GDR_HORIZONTAL);
    EXPECT_EQ(c.eQpCtrlMode, AL_QP_CTRL_AUTO);
    EXPECT_EQ(c.eQpTableMode, AL_QP_TABLE_NONE);
    EXPECT_EQ(c.uSrcPrefetch, 1u);
    // H.264 with no profile or level given: High 4:2:2 at level 5.2.
    EXPECT_TRUE(log.Contains("Profile 0 not valid. Set profile to 13"));
    EXPECT_TRUE(log.Contains("Level 0 not valid. Set level to 21"));
    EXPECT_TRUE(log.Contains("chan: 392 8 122 52 8"));
    EXPECT_TRUE(log.Contains("gop: 120 120 0 8 3"));
    // The line repeats values checked above: buffer size, initial delay, the target and maximum
    // rate, both 20000000, then the frame rate and its clock ratio.
    EXPECT_TRUE(log.Contains("rc: 90000 45000 3 20000000 20000000 60 1000"));
    EXPECT_TRUE(log.Contains("rc: minqp 0 0 0, maxqp 51 35 35, picsize 2500000 2500000 2500000"));
    EXPECT_TRUE(log.Contains("Allocate VCU encoder context success"));
}

TEST(VcuEncoderSettings, FrameRatesQpModesAndHdr10)
{
    CodecUnitBoard board;
    struct Rate_t
    {
        // 60000/1001 is stored as the rounded-up rate 60 with ratio 1001, and 60 * 1000 / 1001
        // gives back 59.94. The whole rate 50/1 keeps the neutral ratio 1000.
        uint64_t num, den;
        uint16_t rate, ratio;
    } const rates[] = {{60000, 1001, 60, 1001}, {50, 1, 50, 1000}};
    for (const Rate_t& r : rates)
    {
        SCOPED_TRACE(r.num);
        // A new encoder for each rate is destroyed at the end of the pass, so no setting carries
        // over to the next one.
        VcuEncoder encoder(Vcu::CODEC_AVC);
        ConfigureAndWait(encoder, Simple(Picture(640, 360, r.num, r.den)));
        const AL_TRCParam& rc = VcuEncoderTestPeer::Settings(encoder).tChParam[0].tRCParam;
        EXPECT_EQ(rc.uFrameRate, r.rate);
        EXPECT_EQ(rc.uClkRatio, r.ratio);
    }

    // Expert mode: QP mode 6 has no row; another rate control than low latency gives 2 stream
    // buffers without per-slice output.
    {
        VcuEncoder encoder(Vcu::CODEC_AVC);
        VcuEncodeConfig_t config = Simple(Picture(640, 360, 30, 1));
        // In expert mode the record is copied rather than replaced by the preset, so profile,
        // level and GOP length have to be filled in here.
        config.expertModeState = true;
        config.profile = VideoCodecInfo_t::PROFILE_M4_HIGH;
        config.level = VideoCodecInfo_t::LEVEL_4_1;
        config.gopLength = 30;
        config.codecUnitQpMode = static_cast<VcuCodecUnitQpMode_e>(6);
        config.rateCtrlMode = VCU_RATE_CTRL_CBR;
        ConfigureAndWait(encoder, config);
        const AL_TEncChanParam& c = VcuEncoderTestPeer::Settings(encoder).tChParam[0];
        EXPECT_EQ(c.eQpCtrlMode, AL_QP_CTRL_NONE);
        EXPECT_EQ(c.eQpTableMode, AL_QP_TABLE_NONE);
        EXPECT_FALSE(c.bSubframeLatency);
        EXPECT_EQ(c.eProfile, AL_PROFILE_AVC_HIGH);
        EXPECT_EQ(c.uLevel, 41);
        // The test does not set this QP, so 30 is what a fresh record carries. Simple mode would
        // have replaced it with 51.
        EXPECT_EQ(c.tRCParam.iMaxQP[AL_SLICE_I], 30) << "expert mode takes the record's QP as it is";
    }

    // HDR10 with only the content light level still turns on both SEI messages and BT.2020 PQ.
    LogCapture log(HEVC_LOG);
    VcuEncoder encoder(Vcu::CODEC_HEVC);
    VcuEncodeConfig_t config = Simple(Picture(640, 360, 30, 1, PictureInfo_t::PIXEL_FORMAT_P010));
    // Only this validity flag is set and the mastering display data is left out, which shows that
    // one half of the metadata is enough.
    config.hdr10Meta.contentLightLevelValid = true;
    config.hdr10Meta.maxContentLightLevel = 1000;
    ConfigureAndWait(encoder, config);
    const AL_TEncSettings& s = VcuEncoderTestPeer::Settings(encoder);
    // 0x18 has two bits set, 0x08 and 0x10, one for each of the two SEI messages. The log line
    // checked at the end prints the same value in hexadecimal.
    EXPECT_EQ(s.uEnableSEI, 0x18u);
    EXPECT_EQ(s.eColourDescription, AL_COLOUR_DESC_BT_2020);
    EXPECT_EQ(s.eTransferCharacteristics, AL_TRANSFER_CHARAC_BT_2100_PQ);
    EXPECT_EQ(s.eColourMatrixCoeffs, AL_COLOUR_MAT_COEFF_BT_2100_YCBCR);
    EXPECT_TRUE(log.Contains("Enable HDR10 with SEI flag: 18"));
}

TEST(VcuEncoderSettings, StreamBuffersFollowPerSliceOutput)
{
    CodecUnitBoard board;
    // With per-slice output every slice comes in a stream buffer of its own.
    for (const bool lowLatency : {true, false})
    {
        SCOPED_TRACE(lowLatency);
        // A capture for each pass keeps the buffer count logged in the first pass from satisfying
        // the check in the second.
        LogCapture log(AVC_LOG);
        VcuEncoder encoder(Vcu::CODEC_AVC);
        VcuEncodeConfig_t config = Simple(Picture(640, 360, 30, 1));
        config.encodeMode = lowLatency ? 1 : 2;
        ConfigureAndWait(encoder, config);
        const AL_TEncChanParam& c = VcuEncoderTestPeer::Settings(encoder).tChParam[0];
        EXPECT_EQ(c.bSubframeLatency, lowLatency);
        // The number of slices follows the encode mode: 8 in mode 1 and 2 in mode 2.
        EXPECT_EQ(c.uNumSlices, lowLatency ? 8 : 2);
        // Mode 1 needs 16 buffers, two for each of its 8 slices, while mode 2 gets by with 2. The
        // leading blank in the second text stops it from matching a longer number that ends in 2.
        EXPECT_TRUE(log.Contains(lowLatency ? "16 stream buffers" : " 2 stream buffers"));
    }

    // A pool that gives no buffer is logged; the context is ready all the same.
    CodecUnitFailures::Set(CodecUnitFailures::POOL_EMPTY);
    LogCapture log(AVC_LOG);
    VcuEncoder encoder(Vcu::CODEC_AVC);
    // Passing the wait is itself part of the check: the encoder has to report ready although the
    // pool handed out nothing.
    ConfigureAndWait(encoder, Simple(Picture(640, 360, 30, 1)));
    EXPECT_TRUE(log.Contains("Get null stream buffer"));
}

TEST(VcuEncoderConfigure, PrefetchAndBaseRecord)
{
    CodecUnitBoard board;
    // Context creation is refused at once: only what Configure stores is looked at.
    CodecUnitFailures::Set(CodecUnitFailures::SETTINGS_VALIDITY);
    // Neither size nor frame rate decides alone. 2160p loses the prefetch at 30 Hz and keeps it at
    // 50 Hz, and 1080p loses it even at 60 Hz.
    struct Case_t
    {
        uint64_t width, height, num;
        bool prefetch;
    } const cases[] = {
        {1920, 1080, 60, false},
        {3840, 2160, 30, false},
        {3840, 2160, 50, true},
    };
    for (const Case_t& c : cases)
    {
        SCOPED_TRACE(::testing::Message() << c.width << "x" << c.height << "@" << c.num);
        LogCapture log(HEVC_LOG);
        VcuEncoder encoder(Vcu::CODEC_HEVC);
        // Configure is called directly, because waiting for readiness would time out while
        // creation is refused. The stored record and the log lines are read straight afterwards,
        // so Configure has to produce them before it returns.
        encoder.Configure(Simple(Picture(c.width, c.height, c.num, 1, PictureInfo_t::PIXEL_FORMAT_P210)));
        EXPECT_EQ(VcuEncoderTestPeer::Stored(encoder).prefetchState, c.prefetch);
        // The notice must appear exactly when the prefetch was turned off, so both its presence
        // and its absence are checked.
        EXPECT_EQ(log.Contains("diable frame buffer to avoid error."), !c.prefetch);
        EXPECT_TRUE(log.Contains("Profile 0 not valid. Set profile to 20"));
        EXPECT_TRUE(log.Contains("Level 0 not valid. Set level to 20"));
    }
    {
        // H.264 keeps the prefetch at any size.
        VcuEncoder encoder(Vcu::CODEC_AVC);
        // The same size and pixel format as the first HEVC case, at an even lower rate; only the
        // codec makes the difference.
        encoder.Configure(Simple(Picture(1920, 1080, 30, 1, PictureInfo_t::PIXEL_FORMAT_P210)));
        EXPECT_TRUE(VcuEncoderTestPeer::Stored(encoder).prefetchState);
    }

    // A record of the base type: simple mode with encode mode 1, automatic bit rate, no HDR10.
    LogCapture log(AVC_LOG);
    VcuEncoder encoder(Vcu::CODEC_AVC);
    // Configure takes a reference to the base type and must notice that no codec-unit record
    // stands behind it. The fields missing from the base type then have to come from the preset.
    Cmf::VideoEncoder::VideoEncoderConfig_t base;
    base.picture = Picture(1280, 720, 30, 1);
    base.bitrate = 10000000;
    // A length the preset would not choose, so that the 60 expected below (two seconds at 30 Hz)
    // proves it was replaced.
    base.gopLength = 7;
    encoder.Configure(base);
    // Taken as a copy, because the same encoder is configured again further down.
    const VcuEncodeConfig_t stored = VcuEncoderTestPeer::Stored(encoder);
    EXPECT_TRUE(log.Contains("simple mode config"));
    EXPECT_EQ(stored.encodeMode, 1u);
    EXPECT_TRUE(stored.autoBitrate);
    EXPECT_EQ(stored.maxQpI, 51);
    EXPECT_EQ(stored.maxQpP, 35);
    EXPECT_EQ(stored.gopLength, 60u) << "the caller's GOP length is not used in simple mode";
    EXPECT_EQ(stored.numSlices, 8u);
    EXPECT_EQ(stored.hdr10Meta, Hdr10Meta_t());
    EXPECT_FALSE(stored.syncIpState);
    EXPECT_EQ(stored.picture, base.picture);
    // Encode mode 2 with a manual rate at or below 25 Mbit/s: P and B may use every QP.
    VcuEncodeConfig_t cbr = Simple(Picture(1280, 720, 30, 1), 25000000);
    // The rate is exactly 25 Mbit/s, the upper end of the range in which P and B slices get the
    // full QP range. Mode 2 and the manual rate are both part of the condition.
    cbr.encodeMode = 2;
    cbr.autoBitrate = false;
    encoder.Configure(cbr);
    const VcuEncodeConfig_t stored2 = VcuEncoderTestPeer::Stored(encoder);
    EXPECT_EQ(stored2.maxQpI, 40);
    EXPECT_EQ(stored2.maxQpP, 51);
    // One second at 30 Hz, half of what mode 1 gives for the same picture.
    EXPECT_EQ(stored2.gopLength, 30u);
    EXPECT_EQ(stored2.rateCtrlMode, VCU_RATE_CTRL_CBR);
    // The rate in thousands: 25000000 / 1000 = 25000.
    EXPECT_EQ(stored2.maxPictureSizeKbI, 25000u);
}

TEST(VcuEncoderConfigure, BadInputAndInjectedFailures)
{
    CodecUnitBoard board;
    // Each row pairs one injected failure with the log line that names its cause.
    struct Case_t
    {
        const char* what;
        CodecUnitFailures::Switch_e failure;
        const char* line;
    } const cases[] = {
        {"validity", CodecUnitFailures::SETTINGS_VALIDITY, "Invalid settings"},
        {"coherency", CodecUnitFailures::SETTINGS_COHERENCY, "Fatal coherency error in settings"},
        {"create", CodecUnitFailures::ENCODER_CREATE, "Create encoder failed: "},
    };
    for (const Case_t& c : cases)
    {
        SCOPED_TRACE(c.what);
        CodecUnitFailures::Set(c.failure);
        LogCapture log(AVC_LOG);
        VcuEncoder encoder(Vcu::CODEC_AVC);
        encoder.Configure(Simple(Picture(640, 360, 30, 1)));
        // The encoder never becomes ready here, so the closing failure line is what the test waits
        // for. The cause must have been logged before it, as it is checked right after without a
        // wait.
        ASSERT_TRUE(Eventually([&] { return log.Contains("Allocate VCU encoder context failed"); }));
        EXPECT_TRUE(log.Contains(c.line));
        EXPECT_FALSE(VcuEncoderTestPeer::Ready(encoder));
        EXPECT_TRUE(encoder.RequestPicture().IsEmpty());
        // Clears the switch so that the next row meets its own failure only.
        CodecUnitFailures::ClearAll();
    }
    LogCapture create(AVC_LOG);
    {
        CodecUnitFailures::Set(CodecUnitFailures::ENCODER_CREATE);
        VcuEncoder encoder(Vcu::CODEC_AVC);
        encoder.Configure(Simple(Picture(640, 360, 30, 1)));
        ASSERT_TRUE(Eventually([&] { return create.Contains("Allocate VCU encoder context failed"); }));
        EXPECT_TRUE(create.Contains("error code: 0x8E"));
        CodecUnitFailures::ClearAll();
    }

    // No pixel format: refused before the codec unit is asked.
    LogCapture log(AVC_LOG);
    VcuEncoder encoder(Vcu::CODEC_AVC);
    // No failure is injected at this point, so the refusal comes from the encoder's own check of
    // the pixel format.
    encoder.Configure(Simple(Picture(640, 360, 30, 1, PictureInfo_t::PIXEL_FORMAT_NONE)));
    ASSERT_TRUE(Eventually([&] { return log.Contains("Allocate VCU encoder context failed"); }));
    EXPECT_TRUE(log.Contains("VcuEncoder:: Invalid frame! This should never happen"));
    EXPECT_TRUE(encoder.RequestPicture().IsEmpty());

    // Expert mode with a profile of the other codec: stored as given, the settings keep the codec
    // unit's defaults for profile, level and tier.
    VcuEncoder expert(Vcu::CODEC_AVC);
    VcuEncodeConfig_t config = Simple(Picture(640, 360, 30, 1));
    config.expertModeState = true;
    config.gopLength = 30;
    // A main profile of HEVC given to an H.264 encoder. The wait below must still succeed, so the
    // mismatch does not prevent the context from being created.
    config.profile = VideoCodecInfo_t::PROFILE_MH_MAIN;
    config.level = VideoCodecInfo_t::LEVEL_4_1;
    ConfigureAndWait(expert, config);
    EXPECT_EQ(VcuEncoderTestPeer::Stored(expert).profile, VideoCodecInfo_t::PROFILE_MH_MAIN);
    // The expected values are asked from the library instead of being written down, so the test
    // holds if the defaults change.
    AL_TEncSettings defaults;
    AL_Settings_SetDefaults(&defaults);
    const AL_TEncChanParam& c = VcuEncoderTestPeer::Settings(expert).tChParam[0];
    EXPECT_EQ(c.eProfile, defaults.tChParam[0].eProfile);
    EXPECT_EQ(c.uLevel, defaults.tChParam[0].uLevel);
    EXPECT_EQ(c.uTier, defaults.tChParam[0].uTier);
}

// A stream buffer with hand-made sections, and a source with a presentation-time record, for the
// output steps.
class VcuEncoderOutputSteps : public ::testing::Test
{
protected:
    static constexpr size_t STREAM_SIZE = 64;
    // The bytes of these three stamps all differ, so a swapped field or a wrong byte order shows
    // in the timestamp record.
    static constexpr uint32_t SECONDS = 0x01020304;
    static constexpr uint32_t NANOSECONDS = 0x0A0B0C0D;
    static constexpr uint32_t STAMP_90K = 0x11223344;
    static constexpr uint64_t PTS_27M = 123456789;

    // The bytes are copied in the callback, so the checks do not depend on how long the delivered
    // memory stays valid.
    struct Got_t
    {
        std::vector<uint8_t> bytes;
        Cmf::Pcr pts;
    };

    void SetUp() override
    {
        m_Stream = AL_Buffer_Create_And_Allocate(AL_GetDefaultAllocator(), STREAM_SIZE, nullptr);
        m_Source = AL_Buffer_Create_And_Allocate(AL_GetDefaultAllocator(), 16, nullptr);
        // A fatal failure in SetUp makes the framework skip the test body, so no test runs with a
        // missing buffer.
        ASSERT_TRUE(m_Stream && m_Source);
        m_Sections = AL_StreamMetaData_Create(VcuEncoder::STREAM_SECTIONS);
        // The buffer takes over the metadata and releases it when destroyed. m_Sections only
        // points into it, which is why TearDown does not free it.
        ASSERT_TRUE(AL_Buffer_AddMetaData(m_Stream, m_Sections));
        ASSERT_TRUE(
            AL_Buffer_AddMetaData(m_Source, AL_PtsMetaData_Create(SECONDS, NANOSECONDS, STAMP_90K, PTS_27M)));
        for (size_t i = 0; i < STREAM_SIZE; ++i)
        {
            // Every byte holds its own offset, so a piece cut from the wrong place is recognised
            // by its content.
            AL_Buffer_GetData(m_Stream)[i] = static_cast<uint8_t>(i);
        }
        m_Encoder.SubscribeFragment(XP::MakeFunctor(&VcuEncoderOutputSteps::OnFragment, this));
        m_Encoder.Subscribe(XP::MakeFunctor(&VcuEncoderOutputSteps::OnUnit, this));
    }

    // Runs before the members are destroyed, so the buffers are released while the board and the
    // encoder still exist.
    void TearDown() override
    {
        AL_Buffer_Destroy(m_Stream);
        AL_Buffer_Destroy(m_Source);
    }

    void Section(uint32_t offset, uint32_t length, uint32_t flags)
    {
        // A negative result means the section was not added; the offset and length are not checked
        // here, which lets tests add sections outside the buffer.
        ASSERT_GE(AL_StreamMetaData_AddSection(m_Sections, offset, length, flags), 0);
    }
    void Bytes(uint32_t offset, const std::vector<uint8_t>& bytes)
    {
        // There is no bounds check: offset plus size must stay within STREAM_SIZE. Calls belong
        // before Output, which reads the buffer.
        std::copy(bytes.begin(), bytes.end(), AL_Buffer_GetData(m_Stream) + offset);
    }
    // Reads the buffer as it is at the time of the call, so after Output the result includes what
    // the encoder changed in place.
    std::vector<uint8_t> Range(uint32_t offset, uint32_t length) const
    {
        const uint8_t* data = AL_Buffer_GetData(m_Stream);
        return {data + offset, data + offset + length};
    }
    void Output()
    {
        // Both output paths walk the same section list, the fragments first. A complaint about a
        // bad section is therefore logged twice for each call.
        VcuEncoderTestPeer::PutFragment(m_Encoder, m_Stream, m_Source);
        VcuEncoderTestPeer::PutAccessUnit(m_Encoder, m_Stream, m_Source);
    }

    void OnFragment(const Cmf::Fragment& fragment)
    {
        m_Fragments.push_back(
            {{fragment.GetData(), fragment.GetData() + fragment.GetSize()}, fragment.GetPts()});
    }
    void OnUnit(const Cmf::VideoAccessUnit& unit)
    {
        m_Units.push_back({{unit.GetData(), unit.GetData() + unit.GetSize()}, unit.GetPts()});
        EXPECT_FALSE(unit.GetDts().IsValid());
        EXPECT_EQ(unit.GetCodecInfo().kind, VideoCodecInfo_t::KIND_AVC_HEVC);
    }

    // Declared before the encoder, so it is built first and destroyed last; the encoder always has
    // its board.
    CodecUnitBoard m_Board;
    VcuEncoder m_Encoder{Vcu::CODEC_AVC};
    AL_TBuffer* m_Stream = nullptr;
    AL_TBuffer* m_Source = nullptr;
    AL_TStreamMetaData* m_Sections = nullptr;
    std::vector<Got_t> m_Fragments;
    std::vector<Got_t> m_Units;
};

TEST_F(VcuEncoderOutputSteps, TimestampRecordSectionsFillerAndEndOfFrame)
{
    // Written in the layout of a filler unit: start code 00 00 01, type byte 0x0C, payload,
    // closing 0x80. The payload bytes 0x11 and 0x22 are wrong on purpose and must both become
    // 0xFF.
    Bytes(18, {0x00, 0x00, 0x01, 0x0C, 0xFF, 0x11, 0x22, 0x80});
    // A configuration section at the head of the list is what makes the encoder send a timestamp
    // record first.
    Section(0, 8, AL_SECTION_CONFIG_FLAG);
    Section(8, 10, 0);
    Section(18, 8, AL_SECTION_APP_FILLER_FLAG);
    Section(26, 0, AL_SECTION_END_FRAME_FLAG);
    Output();

    const Cmf::Pcr pts(static_cast<int64_t>(PTS_27M));
    // One timestamp record, three data sections and the empty end-of-frame section.
    ASSERT_EQ(m_Fragments.size(), 5u);
    // 32 bytes: an 8-byte head, then nanoseconds, seconds and the 90 kHz stamp, each with the high
    // byte first, and 12 zero bytes.
    const std::vector<uint8_t> record = {0x00, 0x00, 0x01, 0x0C, 0xAB, 0xCD, 0xEF, 0x80, 0x0A, 0x0B, 0x0C,
                                         0x0D, 0x01, 0x02, 0x03, 0x04, 0x11, 0x22, 0x33, 0x44, 0,    0,
                                         0,    0,    0,    0,    0,    0,    0,    0,    0,    0};
    EXPECT_EQ(m_Fragments[0].bytes, record);
    EXPECT_EQ(m_Fragments[0].pts, pts);
    const std::vector<uint8_t> filler = {0x00, 0x00, 0x01, 0x0C, 0xFF, 0xFF, 0xFF, 0x80};
    EXPECT_EQ(Range(18, 8), filler) << "the filler is completed in place";
    const std::vector<std::vector<uint8_t>> data = {Range(0, 8), Range(8, 10), filler};
    for (size_t i = 0; i < data.size(); ++i)
    {
        EXPECT_EQ(m_Fragments[i + 1].bytes, data[i]) << i;
        EXPECT_FALSE(m_Fragments[i + 1].pts.IsValid()) << i;
    }
    EXPECT_TRUE(m_Fragments[4].bytes.empty());
    EXPECT_EQ(m_Fragments[4].pts, pts) << "the end of the frame carries the time";
    EXPECT_EQ(VcuEncoderTestPeer::Frames(m_Encoder), 1u);

    ASSERT_EQ(m_Units.size(), 1u);
    // The three data sections cover 8 + 10 + 8 = 26 bytes. The timestamp record goes out as a
    // fragment only and is not part of the unit.
    std::vector<uint8_t> unit = Range(0, 26);
    EXPECT_EQ(m_Units[0].bytes, unit);
    EXPECT_EQ(m_Units[0].pts, pts);
}

TEST_F(VcuEncoderOutputSteps, WrappingSectionGivesTwoPiecesOnlyTheSecondTimed)
{
    Section(0, 8, 0);
    Section(60, 10, 0);  // 4 bytes to the end, 6 from the start
    Output();
    ASSERT_EQ(m_Fragments.size(), 3u) << "no record without a configuration section first";
    EXPECT_EQ(m_Fragments[1].bytes, Range(60, 4));
    EXPECT_FALSE(m_Fragments[1].pts.IsValid());
    EXPECT_EQ(m_Fragments[2].bytes, Range(0, 6));
    EXPECT_TRUE(m_Fragments[2].pts.IsValid()) << "the last section of the list carries the time";
    ASSERT_EQ(m_Units.size(), 1u);
    // The access unit joins the wrapped section again: 8 + 4 + 6 = 18 bytes in stream order.
    std::vector<uint8_t> expected = Range(0, 8);
    for (const auto& piece : {Range(60, 4), Range(0, 6)})
    {
        expected.insert(expected.end(), piece.begin(), piece.end());
    }
    EXPECT_EQ(m_Units[0].bytes, expected);
}

TEST_F(VcuEncoderOutputSteps, BadFillerAndOutsideSectionsAreSkippedAndTheUnitShrinks)
{
    LogCapture log(AVC_LOG);
    // This one ends in 0x80 as it should, but 4 bytes leave no room for a payload. The next one is
    // long enough and ends in 0x33 instead.
    Bytes(8, {0, 0, 1, 0x80});
    Bytes(12, {0x00, 0x00, 0x01, 0x0C, 0xFF, 0x11, 0x22, 0x33});
    Section(0, 8, 0);
    Section(8, 4, AL_SECTION_APP_FILLER_FLAG);
    Section(12, 8, AL_SECTION_APP_FILLER_FLAG);
    Section(60, 8, AL_SECTION_APP_FILLER_FLAG);  // a filler section may not wrap
    Section(64, 2, 0);                           // starts past the end
    // A good section after the bad ones shows that the walk goes on instead of stopping at the
    // first refusal.
    Section(20, 4, 0);
    Output();
    EXPECT_EQ(log.Count("section length 4 must be higher than 4"), 2u);
    EXPECT_EQ(log.Count(" secotion must end with 0x80"), 2u);
    // Two sections lie outside, and each is reported by both output paths.
    EXPECT_EQ(log.Count("lies outside the 64-byte stream buffer"), 4u);
    ASSERT_EQ(m_Fragments.size(), 2u);
    EXPECT_EQ(m_Fragments[0].bytes, Range(0, 8));
    EXPECT_EQ(m_Fragments[1].bytes, Range(20, 4));
    ASSERT_EQ(m_Units.size(), 1u);
    // The six lengths add up to 34 bytes, but only 8 + 4 = 12 are written, so the unit's size must
    // follow the bytes copied.
    std::vector<uint8_t> expected = Range(0, 8);
    const std::vector<uint8_t> tail = Range(20, 4);
    expected.insert(expected.end(), tail.begin(), tail.end());
    EXPECT_EQ(m_Units[0].bytes, expected) << "no unwritten byte at the end of the unit";
}

TEST_F(VcuEncoderOutputSteps, MissingPresentationTimeUsesTheClock)
{
    LogCapture log(AVC_LOG);
    AL_Buffer_Destroy(m_Source);
    // The replacement carries no presentation-time metadata. It is stored in the member again so
    // that TearDown releases it.
    m_Source = AL_Buffer_Create_And_Allocate(AL_GetDefaultAllocator(), 16, nullptr);
    Section(0, 8, AL_SECTION_CONFIG_FLAG);
    Section(8, 0, AL_SECTION_END_FRAME_FLAG);
    Output();
    EXPECT_TRUE(log.Contains("Get PTS meta data failed"));
    ASSERT_EQ(m_Fragments.size(), 2u) << "no timestamp record";
    EXPECT_TRUE(m_Fragments[1].pts.IsValid());
    ASSERT_EQ(m_Units.size(), 1u);
    // The clock stands in for the missing time in the fragments only; the access unit is delivered
    // without one.
    EXPECT_FALSE(m_Units[0].pts.IsValid());
}

TEST(VcuEncoderLifecycle, PicturesOnlyBetweenStartAndDrain)
{
    CodecUnitBoard board;
    LogCapture log(AVC_LOG);
    VcuEncoder encoder(Vcu::CODEC_AVC);
    std::vector<Vcu::Codec_e> codecs;
    encoder.SubscribeCodec(
        XP::CFunctor<void(const Vcu::Codec_e&)>([&](const Vcu::Codec_e& codec) { codecs.push_back(codec); }));
    // Without a context there is nothing to restart, and asking for it must not be reported as a
    // refusal.
    encoder.RestartGop();
    EXPECT_FALSE(log.Contains("refused to restart"));
    ConfigureAndWait(encoder, Simple(Picture(640, 360, 30, 1)));
    // Source buffers come with the context, so a picture can be requested before Start; only
    // queuing it depends on Start.
    const Cmf::Picture picture = encoder.RequestPicture();
    ASSERT_FALSE(picture.IsEmpty());
    encoder.PutPicture(picture);
    EXPECT_EQ(VcuEncoderTestPeer::Queued(encoder), 0u) << "queued before Start";
    encoder.Start();
    // Start announces the codec to its subscribers, exactly once.
    EXPECT_EQ(codecs, std::vector<Vcu::Codec_e>{Vcu::CODEC_AVC});
    encoder.Drain();
    // Drain gives up the context along with the channel, so a further use would need a new
    // Configure.
    EXPECT_FALSE(VcuEncoderTestPeer::Ready(encoder));
    EXPECT_FALSE(VcuEncoderTestPeer::HasHandle(encoder));
    encoder.PutPicture(picture);
    EXPECT_EQ(VcuEncoderTestPeer::Queued(encoder), 0u) << "queued after Drain";
    // The second call must return without doing the work again, which the single log line below
    // shows.
    encoder.Drain();
    EXPECT_EQ(log.Count("VcuEncoder::Drain Requested"), 1u);
    EXPECT_TRUE(encoder.RequestPicture().IsEmpty());
}

// The capture input asks for buffers right after Configure, while the encode thread still creates
// the context: that wait is no fault and logs nothing above DEBUG, nor does the configuration
// picture itself. A context that could not be created is still reported to the asking capture.
TEST(VcuEncoderLifecycle, RequestsWaitQuietlyForAContextBeingMadeAndReportAFailedOne)
{
    CodecUnitBoard board;
    LogCapture faults(AVC_LOG, log4cpp::Priority::WARN);
    VcuEncoder encoder(Vcu::CODEC_AVC);
    ConfigureAndWait(encoder, Simple(Picture(640, 360, 30, 1)));
    EXPECT_FALSE(encoder.RequestPicture().IsEmpty());
    // A second configuration destroys the context and pauses before the next one: the requests
    // meanwhile find none.
    encoder.Configure(Simple(Picture(640, 360, 30, 1)));
    // Asked straight after Configure and without a wait, because the context is missing only
    // during the pause.
    EXPECT_TRUE(encoder.RequestPicture().IsEmpty());
    ASSERT_TRUE(Eventually([&] { return VcuEncoderTestPeer::Ready(encoder); }));
    EXPECT_FALSE(encoder.RequestPicture().IsEmpty());
    // Comparing with an empty list, rather than checking a count, prints the unexpected lines when
    // the test fails.
    EXPECT_EQ(faults.Lines(), std::vector<std::string>{});

    CodecUnitFailures::Set(CodecUnitFailures::ENCODER_CREATE);
    encoder.Configure(Simple(Picture(640, 360, 30, 1)));
    ASSERT_TRUE(Eventually([&] { return faults.Contains("Allocate VCU encoder context failed"); }));
    // Clearing the failure does not revive the context: the request below still has to come back
    // empty and be reported.
    CodecUnitFailures::ClearAll();
    EXPECT_TRUE(encoder.RequestPicture().IsEmpty());
    EXPECT_TRUE(faults.Contains("source buffers not ready"));
}

TEST(VcuEncoderLifecycle, ConfiguredButNeverStartedReleasesItsChannel)
{
    CodecUnitBoard board;
    LogCapture log(AVC_LOG);
    {
        // The inner block ends the encoder's life before the check, while the capture outside it
        // is still there to receive what the destructor logs.
        VcuEncoder encoder(Vcu::CODEC_AVC);
        ConfigureAndWait(encoder, Simple(Picture(640, 360, 30, 1)));
    }
    EXPECT_TRUE(log.Contains("Destory VCU encoder contex"));
}
}  // namespace
