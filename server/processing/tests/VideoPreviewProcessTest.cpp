// quorvaled on a fresh transmitter board, driven with qvlctl and the simulation's control socket:
// the HDMI input shows a 1080p60 picture, the preview model holds an ffmpeg-made testsrc2 frame,
// and the preview JPEG appears, is replaced about every 3 s, matches ffmpeg's own scaling of the
// frame, reports the input's status and stops when the client says so.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <regex>
#include <string>

#include <nlohmann/json.hpp>

#include "cmf/tests/MediaTools.h"
#include "formats/IpmxCommon.h"
#include "sim/SimControlClient.h"
#include "testing/Eventually.h"
#include "testing/TestPaths.h"
#include "testing/system/CDaemonHarness.h"
#include "testing/system/SimHdmiSource.h"

using CSF::CDaemonHarness;

namespace
{

const char* const SOURCE = "/var/sim/preview-source.yuyv";
const char* const PREVIEW = "/rfs/active/preview/videopreview.jpeg";

class VideoPreviewProcessTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        CDaemonHarness::Options options;
        options.daemonPath = QVL_DAEMON_PATH;
        ASSERT_TRUE(m_Daemon.Start(options)) << m_Daemon.Log();
        ASSERT_TRUE(m_Daemon.BecomeTransmitter()) << m_Daemon.Log();
        ASSERT_TRUE(m_Sim.ConnectRoot(m_Daemon.Root(), 30000));
    }

    // The preview file's inode: a rename over it gives a new one. 0 while there is none.
    ino_t PreviewInode() const
    {
        struct stat status = {};
        return ::stat((m_Daemon.Root() + PREVIEW).c_str(), &status) == 0 ? status.st_ino : 0;
    }

    uint64_t Requests()
    {
        nlohmann::json reply;
        EXPECT_TRUE(m_Sim.Call({{"model", "previewcapture"}, {"op", "status"}}, &reply)) << reply.dump();
        return reply.value("requests", uint64_t{0});
    }

    CDaemonHarness m_Daemon;
    SimControlClient m_Sim;
};

TEST_F(VideoPreviewProcessTest, TheJpegIsRefreshedAndFollowsTheInput)
{
    const std::string frame = m_Daemon.Root() + SOURCE;
    ASSERT_TRUE(Cmf::Test::RunTool({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                                    "testsrc2=size=1920x1080:rate=1", "-frames:v", "1", "-f", "rawvideo",
                                    "-pix_fmt", "yuyv422", frame}))
        << "ffmpeg failed (tools/install-deps installs it)";
    ASSERT_TRUE(m_Sim.Call({{"model", "previewcapture"},
                            {"op", "set_source"},
                            {"file", SOURCE},
                            {"width", 1920},
                            {"height", 1080}}));
    ASSERT_TRUE(m_Daemon.Set({"inputselectionPrimary.0=1"}));
    ASSERT_TRUE(SimHdmiSource(m_Sim, SIM_HDMI_1080P60));
    const DisplayType_e fullHd =
        IpmxCommon::GetTranslateVideoFormat({1920, 1080, VIDEO_FRAME_RATE_60, VIDEO_SCAN_TYPE_PROGRESSIVE});
    EXPECT_TRUE(m_Daemon.Reaches("inputselectionActiveVideoFormat.0", std::to_string(fullHd)));
    EXPECT_TRUE(m_Daemon.Reaches("inputselectionActiveInputStatus.0", "1"));

    ASSERT_TRUE(
        m_Daemon.Set({"videopreviewState.1=1", "videopreviewAspectLock.1=1", "videopreviewWidth.1=640"}));
    EXPECT_TRUE(m_Daemon.Reaches("videopreviewStatus.1", "1"));
    ASSERT_TRUE(EventuallyFromProcess([&] { return PreviewInode() != 0; })) << m_Daemon.Log();

    // Replaced about every 3 s: two more pictures, none sooner than 2 s apart. The 3 s are the
    // pause between two pictures; capturing, scaling and coding one come on top, which a sanitizer
    // build on a loaded machine takes seconds for: the bound only says the refresh goes on.
    ino_t inode = PreviewInode();
    for (int refresh = 0; refresh < 2; ++refresh)
    {
        const auto start = std::chrono::steady_clock::now();
        ASSERT_TRUE(Eventually([&] { return PreviewInode() != inode && PreviewInode() != 0; },
                               std::chrono::seconds(30), std::chrono::milliseconds(20)));
        EXPECT_GE(std::chrono::steady_clock::now() - start,
                  std::chrono::milliseconds(refresh == 0 ? 0 : 2000));
        inode = PreviewInode();
    }

    const std::string preview = m_Daemon.Root() + PREVIEW;
    EXPECT_EQ(Cmf::Test::RunTool({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name,width,height",
                                  "-of", "default=noprint_wrappers=1", preview})
                  .value_or("ffprobe failed (tools/install-deps installs it)"),
              "codec_name=mjpeg\nwidth=640\nheight=360\n");
    const std::optional<std::string> psnr = Cmf::Test::RunTool(
        {"ffmpeg", "-hide_banner", "-nostats", "-i", preview, "-f", "rawvideo", "-pix_fmt", "yuyv422", "-s",
         "1920x1080", "-i", frame, "-lavfi", "[1:v]scale=640:360[ref];[0:v][ref]psnr", "-f", "null", "-"},
        true);
    ASSERT_TRUE(psnr.has_value());
    std::smatch match;
    ASSERT_TRUE(std::regex_search(*psnr, match, std::regex("average:([0-9.]+)"))) << *psnr;
    EXPECT_GT(std::stod(match[1].str()), 30.0) << *psnr;

    // The input goes: the status follows and no frame is asked for.
    ASSERT_TRUE(SimHdmiSource(m_Sim, SIM_HDMI_NO_PICTURE));
    EXPECT_TRUE(m_Daemon.Reaches("inputselectionActiveInputStatus.0", "2"));
    EXPECT_TRUE(m_Daemon.Reaches("videopreviewStatus.1", "2"));
    const uint64_t requests = Requests();
    ASSERT_TRUE(SimHdmiSource(m_Sim, SIM_HDMI_1080P60));
    EXPECT_TRUE(m_Daemon.Reaches("videopreviewStatus.1", "1"));
    EXPECT_TRUE(EventuallyFromProcess([&] { return Requests() > requests; }));

    // State 2: the refresh in progress finishes, then no more frames are asked for.
    ASSERT_TRUE(m_Daemon.Set({"videopreviewState.1=2"}));
    const uint64_t stopped = Requests();
    EXPECT_FALSE(Eventually([&] { return Requests() > stopped + 1; }, std::chrono::milliseconds(7000),
                            std::chrono::milliseconds(100)));
    EXPECT_EQ(m_Daemon.Stop(), 0) << m_Daemon.Log();
}

}  // namespace
