// quorvaled on a fresh simulated receiver board, its video wall driven with qvlctl: with the
// decoder's variables unset the picture is the format model's 3840 x 2160 at 60 Hz, so the
// bottom-right panel of a 2 x 2 wall crops its quarter, and the settings survive a restart.
#include <gtest/gtest.h>

#include <string>

#include "formats/IpmxCommon.h"
#include "sim/SimControlClient.h"
#include "testing/Eventually.h"
#include "testing/TestPaths.h"
#include "testing/system/CDaemonHarness.h"
#include "testing/system/SimRegister.h"

using CSF::CDaemonHarness;

namespace
{
class VideoWallProcessTest : public ::testing::Test
{
protected:
    // Once the wall's first commit has published the crop height expected.
    void Connect(const std::string& cropHeight)
    {
        ASSERT_TRUE(m_Sim.ConnectRoot(m_Daemon.Root(), 30000));
        ASSERT_TRUE(m_Daemon.Reaches("videowallCropHeight.1", cropHeight)) << m_Daemon.Log();
    }
    void ExpectPanel6()
    {
        EXPECT_TRUE(m_Daemon.Reaches("videowallCropX.1", "1920"));
        EXPECT_TRUE(m_Daemon.Reaches("videowallCropY.1", "1080"));
        EXPECT_TRUE(m_Daemon.Reaches("videowallCropWidth.1", "1920"));
        EXPECT_TRUE(m_Daemon.Reaches("videowallCropHeight.1", "1080"));
        EXPECT_TRUE(m_Daemon.Reaches("videowallVideoOutputFormat.1",
                                     std::to_string(IpmxCommon::GetTranslateVideoFormat(
                                         VIDEO_RESOLUTION_1920X1080, VIDEO_FRAME_RATE_60))));
        EXPECT_EQ(SimRegister(m_Sim, 0x9A040), 1U);
        EXPECT_EQ(SimRegister(m_Sim, 0x9A080), 0U);
        EXPECT_EQ(SimRegister(m_Sim, 0x9A08C), 1U);
        EXPECT_EQ(SimRegister(m_Sim, 0x9A044), 1920U | 1080U << 16);
        EXPECT_EQ(SimRegister(m_Sim, 0x9A048), 1920U | 1080U << 16);
    }

    CDaemonHarness m_Daemon;
    SimControlClient m_Sim;
};

TEST_F(VideoWallProcessTest, WallSettingsCropTheTileAndSurviveARestart)
{
    CDaemonHarness::Options options;
    options.daemonPath = QVL_DAEMON_PATH;
    ASSERT_TRUE(m_Daemon.Start(options)) << m_Daemon.Log();
    Connect("2160");
    EXPECT_EQ(m_Daemon.Get("videowallMatrix.1"), "1");
    ASSERT_TRUE(m_Daemon.Set({"videowallMode.1=1", "videowallMatrix.1=2", "videowallPanelId.1=6",
                              "videowallPanelResolution.1=2", "videowallPanelFrameRate.1=8"}));
    ExpectPanel6();

    // A new daemon on a new board: the registers are written again from the stored settings.
    m_Sim.Close();
    ASSERT_TRUE(m_Daemon.Restart()) << m_Daemon.Log();
    Connect("1080");
    EXPECT_EQ(m_Daemon.Get("videowallPanelId.1"), "6");
    ExpectPanel6();
}
}  // namespace
