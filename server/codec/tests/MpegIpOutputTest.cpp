// The MPEG-TS output's refusals and its handling of units it must not write: local protocols and
// peers the host policy keeps out fail like an unreachable peer and create nothing, units
// outside an open output are dropped, a unit without a time stamp leaves the unwrapping alone,
// a configuration without frame rate, profile or level still opens, and the packet duration is a
// frame period in the stream's 90 kHz time base.
#include "codec/MpegIpOutput.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "codec/tests/TsOutputSupport.h"
#include "testing/LogCapture.h"
#include "testing/TempFolder.h"
#include "xp/CHostPolicy.h"

namespace
{

class MpegIpOutputTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_Units = TsTest::ClipUnits(false);
        ASSERT_GE(m_Units.size(), 3u);
        m_Output.Configure(TsTest::ClipConfig(false, 25000000), AV_CODEC_ID_H264);
    }

    // Hands the first units over with time stamps from 1 s on.
    void SendUnits(size_t count)
    {
        for (size_t i = 0; i < count; ++i)
        {
            m_Output.ReceiveAccessUnit(TsTest::Stamped(m_Units[i], 90000 + i * TsTest::TICKS_PER_FRAME));
        }
    }

    std::vector<Cmf::VideoAccessUnit> m_Units;
    MpegIpOutput m_Output;
};

TEST_F(MpegIpOutputTest, RefusedUrlsCreateNothingAndLeaveTheOutputClosed)
{
    TempFolder folder("qvl-ts");
    const std::string dir = folder.Path();
    const TsTest::BoundPort tcp(SOCK_STREAM);
    ASSERT_NE(tcp.Port(), 0);
    const std::string refusingPeer = "tcp://127.0.0.1:" + std::to_string(tcp.Port());

    // First a URL that opens, so a refusal below is the URL's doing and not the set-up's.
    {
        LogCapture log(TsTest::OUTPUT_LOG);
        ASSERT_EQ(m_Output.OpenOutput("udp://127.0.0.1:" + std::to_string(TsTest::FreePort(SOCK_DGRAM))), 0);
        SendUnits(3);
        EXPECT_EQ(m_Output.CloseOutput(), 0);
        EXPECT_EQ(log.Count("Could not"), 0u);
        EXPECT_EQ(log.Count("Error muxing packet"), 0u);
    }

    const std::string urls[] = {
        "file:" + dir + "/file.ts",
        dir + "/bare.ts",
        "pipe:1",
        "concat:" + dir + "/one.ts|" + dir + "/two.ts",
        "",
        "nosuchprotocol://127.0.0.1:5000",
        refusingPeer,
    };
    for (const std::string& url : urls)
    {
        LogCapture log(TsTest::OUTPUT_LOG);
        EXPECT_EQ(m_Output.OpenOutput(url), -1) << url;
        EXPECT_EQ(log.Count("OpenOutput(): Could not open output file '" + url + "'"), 1u) << url;
        EXPECT_TRUE(m_Output.GetMuxerOption("muxrate").empty()) << url;
        // Units after a failed open are dropped quietly; closing has nothing to do.
        SendUnits(2);
        EXPECT_EQ(m_Output.CloseOutput(), 0) << url;
        EXPECT_EQ(log.Count("Error muxing packet"), 0u) << url;
        EXPECT_TRUE(std::filesystem::is_empty(dir)) << url;
    }
}

// Under a policy that keeps sends on loopback (a daemon on the simulated board) another host is
// refused before anything is opened; a loopback peer still works.
TEST_F(MpegIpOutputTest, LoopbackOnlyPolicyRefusesOtherHosts)
{
    if (XP::CHostPolicy::InOwnNetworkNamespace())
    {
        GTEST_SKIP() << "in a network namespace of its own every interface is the process's to use";
    }
    XP::CHostPolicy loopbackOnly;
    loopbackOnly.loopbackOnly = true;
    XP::CHostPolicy::Install(loopbackOnly);
    struct Restore_t
    {
        ~Restore_t() { XP::CHostPolicy::Install(XP::CHostPolicy()); }
    } restore;

    for (const std::string url : {"udp://10.1.2.3:5000", "udp://239.1.1.1:5000", "srt://example.com:9000"})
    {
        LogCapture log(TsTest::OUTPUT_LOG);
        EXPECT_EQ(m_Output.OpenOutput(url), -1) << url;
        EXPECT_EQ(log.Count("OpenOutput(): Could not open output file '" + url + "': sends stay on loopback"),
                  1u)
            << url;
        EXPECT_EQ(m_Output.CloseOutput(), 0);
    }
    EXPECT_EQ(m_Output.OpenOutput("udp://127.0.0.1:" + std::to_string(TsTest::FreePort(SOCK_DGRAM))), 0);
    EXPECT_EQ(m_Output.CloseOutput(), 0);
}

TEST_F(MpegIpOutputTest, UnitsOutsideAnOpenOutputAreDroppedWithoutALog)
{
    LogCapture log(TsTest::OUTPUT_LOG);
    SendUnits(3);
    EXPECT_EQ(m_Output.CloseOutput(), 0);
    EXPECT_TRUE(log.Lines().empty());

    ASSERT_EQ(m_Output.OpenOutput("udp://127.0.0.1:" + std::to_string(TsTest::FreePort(SOCK_DGRAM))), 0);
    EXPECT_EQ(m_Output.CloseOutput(), 0);
    log.Clear();
    SendUnits(3);
    EXPECT_EQ(m_Output.CloseOutput(), 0);
    EXPECT_TRUE(log.Lines().empty());
}

// The transport stream needs neither: an unknown frame rate gives packets without a duration and
// an unknown profile or level is left unknown in the stream's description.
TEST_F(MpegIpOutputTest, OpensWithoutFrameRateProfileOrLevel)
{
    Cmf::VideoEncoder::VideoEncoderConfig_t config = TsTest::ClipConfig(false, 25000000);
    config.picture.frameRateNum = 0;
    config.profile = Cmf::VideoCodecInfo_t::PROFILE_NONE;
    config.level = Cmf::VideoCodecInfo_t::LEVEL_NONE;
    m_Output.Configure(config, AV_CODEC_ID_H264);
    LogCapture log(TsTest::OUTPUT_LOG);
    ASSERT_EQ(m_Output.OpenOutput("udp://127.0.0.1:" + std::to_string(TsTest::FreePort(SOCK_DGRAM))), 0);
    SendUnits(3);
    EXPECT_EQ(m_Output.CloseOutput(), 0);
    EXPECT_TRUE(log.Lines().empty());
}

// Units without a time stamp are dropped with one line for the run of them; the stamps around
// them are written as they are, with no wrap made up.
TEST_F(MpegIpOutputTest, UnitsWithoutATimeStampAreDroppedAndDoNotDisturbTheStamps)
{
    LogCapture log(TsTest::OUTPUT_LOG);
    ASSERT_EQ(m_Output.OpenOutput("udp://127.0.0.1:" + std::to_string(TsTest::FreePort(SOCK_DGRAM))), 0);
    m_Output.ReceiveAccessUnit(TsTest::Stamped(m_Units[0], 90000));
    m_Output.ReceiveAccessUnit(m_Units[1]);
    m_Output.ReceiveAccessUnit(m_Units[1]);
    m_Output.ReceiveAccessUnit(TsTest::Stamped(m_Units[1], 90000 + TsTest::TICKS_PER_FRAME));
    m_Output.ReceiveAccessUnit(m_Units[2]);
    m_Output.ReceiveAccessUnit(TsTest::Stamped(m_Units[2], 90000 + 2 * TsTest::TICKS_PER_FRAME));
    EXPECT_EQ(m_Output.CloseOutput(), 0);

    EXPECT_EQ(log.Count("ReceiveAccessUnit(): access unit without a time stamp dropped"), 2u);
    EXPECT_EQ(log.Count("Loop PTS"), 0u);
    EXPECT_EQ(log.Count("Error muxing packet"), 0u);
}

TEST(MpegIpOutput, PacketDurationIsAFramePeriodIn90kHzTicks)
{
    const std::tuple<uint64_t, uint64_t, int64_t> cases[] = {
        {25, 1, 3600}, {50, 1, 1800}, {60000, 1001, 1501}, {30000, 1001, 3003}, {24000, 1001, 3753},
        {120, 1, 750}, {0, 1, 0},     {0, 0, 0},           {1, 0, 0},           {1, 1, 90000},
    };
    for (const auto& [numerator, denominator, ticks] : cases)
    {
        Cmf::PictureInfo_t picture;
        picture.frameRateNum = numerator;
        picture.frameRateDen = denominator;
        EXPECT_EQ(MpegIpOutput::GetFrameDuration(picture), ticks) << numerator << "/" << denominator;
    }
}

}  // namespace
