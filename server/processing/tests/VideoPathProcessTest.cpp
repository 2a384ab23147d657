// quorvaled on a fresh simulated board, driven with qvlctl and the simulation's control socket:
// a receiver's test mode reaches the video-processing block's registers, and a transmitter's
// HDMI source with a PQ InfoFrame is published as HDR and reaches the HDMI output chip only
// while the HDMI output is enabled; a receiver's HDMI output shows its local input, and qvlsim
// saves what it shows as PNG.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/SimControlClient.h"
#include "testing/ChildProcess.h"
#include "testing/Eventually.h"
#include "testing/PicturePsnr.h"
#include "testing/TempFolder.h"
#include "testing/TestPaths.h"
#include "testing/system/CDaemonHarness.h"
#include "testing/system/SimHdmiSource.h"
#include "testing/system/SimRegister.h"

using CSF::CDaemonHarness;

namespace
{
constexpr unsigned REG_TPG = 0x9A00C;
constexpr unsigned REG_MAIN = 0x9A014;
constexpr unsigned REG_CLOCK_MODE = 0x9A03C;
constexpr int HDR_ON = 55;

// A PQ Dynamic Range and Mastering InfoFrame with its content light level.
std::vector<int> PqInfoFrame(int maxCll)
{
    return {0x87, 1,    26,   0,    2,    0,    0x34,          0x21,        0xAA, 0x9B,
            0x96, 0x19, 0xFC, 0x08, 0x48, 0x8A, 0x08,          0x39,        0x13, 0x3D,
            0x42, 0x40, 0xE8, 0x03, 0x32, 0x00, maxCll & 0xFF, maxCll >> 8, 0x90, 0x01};
}

class VideoPathProcessTest : public ::testing::Test
{
protected:
    void Start(bool transmitter)
    {
        CDaemonHarness::Options options;
        options.daemonPath = QVL_DAEMON_PATH;
        ASSERT_TRUE(m_Daemon.Start(options)) << m_Daemon.Log();
        if (transmitter)
        {
            ASSERT_TRUE(m_Daemon.BecomeTransmitter()) << m_Daemon.Log();
        }
        ASSERT_TRUE(m_Sim.ConnectRoot(m_Daemon.Root(), 30000));
    }
    // The HDMI output chip's commands so far, oldest first.
    std::vector<int> OutputChipCommands()
    {
        nlohmann::json reply;
        EXPECT_TRUE(m_Sim.Call({{"model", "lt86121ex"}, {"op", "commands"}}, &reply)) << reply.dump();
        std::vector<int> codes;
        for (const auto& command : reply.value("commands", nlohmann::json::array()))
        {
            codes.push_back(command.value("code", 0));
        }
        return codes;
    }
    void SendHdr(int maxCll)
    {
        ASSERT_TRUE(m_Sim.Call({{"model", "lt8668sx"}, {"op", "hdr"}, {"data", PqInfoFrame(maxCll)}}));
    }

    CDaemonHarness m_Daemon;
    SimControlClient m_Sim;
};

TEST_F(VideoPathProcessTest, ReceiverTestModeShowsTheTestPattern)
{
    Start(false);
    ASSERT_TRUE(m_Daemon.Set({"testmodedecodeEnable.1=1"}));
    EXPECT_TRUE(EventuallyFromProcess([&] { return SimRegister(m_Sim, REG_MAIN) == 2; }))
        << SimRegister(m_Sim, REG_MAIN);
    EXPECT_EQ(SimRegister(m_Sim, REG_TPG), 0U);
    EXPECT_EQ(SimRegister(m_Sim, REG_CLOCK_MODE), 2U);

    ASSERT_TRUE(m_Daemon.Set({"testmodedecodeEnable.1=2"}));
    EXPECT_TRUE(EventuallyFromProcess([&] { return SimRegister(m_Sim, REG_MAIN) != 2; }))
        << SimRegister(m_Sim, REG_MAIN);
    EXPECT_EQ(m_Daemon.Stop(), 0) << m_Daemon.Log();
}

TEST_F(VideoPathProcessTest, TransmitterHdrReachesTheOutputChipOnlyWhileEnabled)
{
    Start(true);
    ASSERT_TRUE(m_Daemon.Set({"hdmioutputEnable.1=2", "inputselectionPrimary.0=1"}));
    // A 1080p60 picture with a PQ InfoFrame on the HDMI input.
    ASSERT_TRUE(SimHdmiSource(m_Sim, SIM_HDMI_1080P60));
    ASSERT_TRUE(
        m_Sim.Call({{"model", "lt8668sx"}, {"op", "i2c.write"}, {"register", 0xE0A1}, {"data", {2, 1}}}));
    SendHdr(1000);
    EXPECT_TRUE(m_Daemon.Reaches("hdmiinputConnectionStatus.1", "1"));
    EXPECT_TRUE(m_Daemon.Reaches("hdrStatus.0", "1")) << m_Daemon.Log();
    const std::vector<int> before = OutputChipCommands();
    EXPECT_EQ(std::count(before.begin(), before.end(), HDR_ON), 0);

    ASSERT_TRUE(m_Daemon.Set({"hdmioutputEnable.1=1"}));
    SendHdr(1200);
    EXPECT_TRUE(EventuallyFromProcess(
        [&]
        {
            const std::vector<int> codes = OutputChipCommands();
            return std::count(codes.begin(), codes.end(), HDR_ON) == 1;
        }));
    EXPECT_EQ(m_Daemon.Get("hdrStatus.0"), "1");
    EXPECT_EQ(m_Daemon.Stop(), 0) << m_Daemon.Log();
}
// The local HDMI input selected on a receiver reaches its HDMI output: `qvlsim snapshot`, run
// from a folder of the user's with a relative file name, saves the output frame there as PNG;
// ffmpeg reads it back as the same pixels the model draws and at 35 dB or more against the
// input's picture. The frame reader, with no IP stream, has no picture to save and says so.
TEST_F(VideoPathProcessTest, ReceiverOutputShowsTheLocalInputAndSavesItAsPng)
{
    Start(false);
    const std::string input = m_Daemon.Root() + "/tmp/input.yuyv";
    ASSERT_TRUE(ChildProcess::RunTool({"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                       "testsrc2=size=640x360", "-frames:v", "1", "-vf",
                                       "scale=out_color_matrix=bt709:out_range=tv", "-pix_fmt", "yuyv422",
                                       "-f", "rawvideo", input}));
    ASSERT_TRUE(m_Sim.Call(
        {{"model", "previewcapture"}, {"op", "set_source"}, {"file", "/tmp/input.yuyv"}, {"width", 640}, {"height", 360}}));
    ASSERT_TRUE(m_Daemon.Set({"testmodedecodeEnable.1=2", "inputselectionPrimary.0=1"}));
    ASSERT_TRUE(SimHdmiSource(m_Sim, SIM_HDMI_1080P60));
    ASSERT_TRUE(m_Daemon.Reaches("inputselectionActiveInputStatus.0", "1")) << m_Daemon.Log();

    TempFolder folder("qvl-snapshot");
    const auto qvlsim = [&](const std::string& model, const std::string& file, std::string& output)
    {
        ChildProcess tool;
        const int status = tool.Run({"env", "-C", folder.Path(), QVLSIM_PATH, "--root", m_Daemon.Root(),
                                     "--timeout", "30000", "snapshot", "model=" + model, "file=" + file},
                                    std::chrono::milliseconds(60000));
        output = tool.Stdout() + tool.Stderr();
        return status;
    };
    // The frame the model draws (PPM) and the snapshot, until both were taken of the same
    // picture: the daemon may still be switching when the first is taken.
    const std::string ppmPath = m_Daemon.Root() + "/tmp/shown.ppm";
    const std::string png = folder.Path() + "/shot.png";
    std::string output;
    std::string drawn;
    std::string saved;
    unsigned width = 0, height = 0;
    ASSERT_TRUE(EventuallyFromProcess(
        [&]
        {
            nlohmann::json reply;
            if (!m_Sim.Call({{"model", "outputframe"}, {"op", "frame"}, {"path", "/tmp/shown.ppm"}}, &reply, 30000) ||
                reply.value("background", "") != "input" || qvlsim("outputframe", "shot.png", output) != 0)
            {
                return false;
            }
            std::ifstream in(ppmPath, std::ios::binary);
            std::string magic;
            unsigned max = 0;
            in >> magic >> width >> height >> max;
            in.get();
            drawn.assign(std::istreambuf_iterator<char>(in), {});
            return ChildProcess::RunTool({"ffmpeg", "-hide_banner", "-loglevel", "error", "-i", png, "-f",
                                          "rawvideo", "-pix_fmt", "rgb24", "-"},
                                         &saved) &&
                   saved == drawn;
        }))
        << output << " PNG " << saved.size() << " bytes, model's frame " << drawn.size() << m_Daemon.Log();

    std::string log;
    const std::optional<double> db =
        PicturePsnr::Measure(png, {"-f", "rawvideo", "-pix_fmt", "yuyv422", "-s", "640x360", "-i", input}, width, height, &log);
    ASSERT_TRUE(db.has_value()) << log;
    std::cout << "output frame against the local input's picture: PSNR " << *db << " dB" << std::endl;
    EXPECT_GE(*db, 35.0) << log;

    // No stream: the frame reader has no picture; nothing is made.
    EXPECT_EQ(qvlsim("framebufreader", "reader.png", output), 1) << output;
    EXPECT_FALSE(std::filesystem::exists(folder.Path() + "/reader.png"));
    EXPECT_EQ(m_Daemon.Stop(), 0) << m_Daemon.Log();
}
}  // namespace
