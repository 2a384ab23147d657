// quorvaled on a fresh simulated receiver, driven with qvlctl and the simulation's control
// socket: without signal, in the black-frame-with-OSD mode, the on-screen display shows the
// unit's address, name and model in the output frame a display would show, and goes once the
// signal returns.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "processing/tests/OsdOcrText.h"
#include "sim/SimControlClient.h"
#include "testing/ChildProcess.h"
#include "testing/Eventually.h"
#include "testing/TempFolder.h"
#include "testing/TestPaths.h"
#include "testing/system/CDaemonHarness.h"
#include "testing/system/SimHdmiSource.h"
#include "testing/system/SimRegister.h"

using CSF::CDaemonHarness;

namespace
{
constexpr unsigned REG_OSD_ENABLE = 0x9A150;
constexpr unsigned REG_OSD_X = 0x9A160;
constexpr unsigned REG_OSD_Y = 0x9A164;
constexpr unsigned REG_OSD_WIDTH = 0x9A168;
constexpr unsigned REG_OSD_HEIGHT = 0x9A16C;
// outputVideoMode: black frame, with the OSD once the video path opens it.
constexpr const char* BLACK_FRAME_OSD = "5";
// The model's no-signal test pattern: flat dark blue.
constexpr uint8_t NO_SIGNAL_RGB[] = {0, 0, 128};
constexpr const char* FRAME_PATH = "/tmp/output-frame.ppm";

struct Ppm_t
{
    uint32_t width = 0, height = 0;
    std::string rgb;
    const uint8_t* At(uint32_t x, uint32_t y) const
    {
        return reinterpret_cast<const uint8_t*>(rgb.data()) + (size_t{y} * width + x) * 3;
    }
};

// A binary PPM as the frame model writes it.
bool ReadPpm(const std::string& path, Ppm_t& ppm)
{
    std::ifstream in(path, std::ios::binary);
    std::string magic;
    unsigned max = 0;
    in >> magic >> ppm.width >> ppm.height >> max;
    in.get();
    ppm.rgb.assign(std::istreambuf_iterator<char>(in), {});
    return magic == "P6" && max == 255 && ppm.rgb.size() == size_t{ppm.width} * ppm.height * 3;
}

class OsdProcessTest : public ::testing::Test
{
protected:
    // The output frame as the display would show it; the reply of the frame op.
    nlohmann::json DumpFrame(Ppm_t& ppm)
    {
        nlohmann::json reply;
        EXPECT_TRUE(m_Sim.Call({{"model", "outputframe"}, {"op", "frame"}, {"path", FRAME_PATH}}, &reply))
            << reply.dump();
        EXPECT_TRUE(ReadPpm(m_Daemon.Root() + FRAME_PATH, ppm)) << reply.dump();
        return reply;
    }

    CDaemonHarness m_Daemon;
    SimControlClient m_Sim;
};

TEST_F(OsdProcessTest, ReceiverWithoutSignalShowsItsIdentityOverTheNoSignalPattern)
{
    CDaemonHarness::Options options;
    options.daemonPath = QVL_DAEMON_PATH;
    ASSERT_TRUE(m_Daemon.Start(options)) << m_Daemon.Log();
    ASSERT_TRUE(m_Sim.ConnectRoot(m_Daemon.Root(), 30000));
    const std::string adapter = m_Daemon.Get("networkinterfaceRefInst.4.0.0.0.0");
    ASSERT_FALSE(adapter.empty());
    const std::string model = m_Daemon.Get("unitModel.0");
    ASSERT_FALSE(model.empty());
    // The HDMI input as primary, its chip showing no picture; no test pattern.
    ASSERT_TRUE(m_Daemon.Set({"networkadapterIpAddress" + adapter + "=192.168.77.20", "nmosName.0=FoyerWest",
                              "testmodedecodeEnable.1=2", "inputselectionPrimary.0=1",
                              std::string("outputVideoMode.0=") + BLACK_FRAME_OSD}));
    ASSERT_TRUE(m_Daemon.Reaches("inputselectionActiveInputStatus.0", "2")) << m_Daemon.Log();
    // The video path opens the OSD 6 s after the loss.
    ASSERT_TRUE(EventuallyFromProcess([&] { return SimRegister(m_Sim, REG_OSD_ENABLE) == 1; }))
        << m_Daemon.Log();
    const uint32_t width = SimRegister(m_Sim, REG_OSD_WIDTH);
    const uint32_t height = SimRegister(m_Sim, REG_OSD_HEIGHT);
    const uint32_t x = SimRegister(m_Sim, REG_OSD_X);
    const uint32_t y = SimRegister(m_Sim, REG_OSD_Y);

    // The bitmap the daemon rendered: an 8-bit palette image of the registered size.
    std::string identify;
    ASSERT_TRUE(ChildProcess::RunTool(
        {"identify", "-format", "%m %r %z %w %h", m_Daemon.Root() + "/dev/shm/osd_pal8.bmp"}, &identify));
    std::istringstream fields(identify);
    std::string format, klass, colourSpace;
    unsigned depth = 0, bmpWidth = 0, bmpHeight = 0;
    fields >> format >> klass >> colourSpace >> depth >> bmpWidth >> bmpHeight;
    EXPECT_EQ(format.rfind("BMP", 0), 0U) << identify;  // "BMP3": the Windows 3 information header
    EXPECT_EQ(klass, "PseudoClass") << identify;
    EXPECT_EQ(depth, 8U) << identify;
    EXPECT_EQ(bmpWidth, width) << identify;
    EXPECT_EQ(bmpHeight, height) << identify;

    // The frame: the receiver's no-signal pattern (the black frame it sets does not blank the
    // picture), the overlay at 1/16 of the width, its bottom at 15/16 of the height.
    Ppm_t frame;
    nlohmann::json reply = DumpFrame(frame);
    EXPECT_EQ(reply.value("background", ""), "flat") << reply.dump();
    EXPECT_TRUE(reply.value("overlay", false)) << reply.dump();
    ASSERT_GT(frame.width, 0U);
    EXPECT_EQ(x, frame.width / 16);
    EXPECT_EQ(y + height, 15 * frame.height / 16);
    ASSERT_LE(x + width, frame.width);
    ASSERT_LE(y + height, frame.height);
    auto isBackground = [&](uint32_t px, uint32_t py)
    { return std::equal(NO_SIGNAL_RGB, NO_SIGNAL_RGB + 3, frame.At(px, py)); };
    EXPECT_TRUE(isBackground(x - 1, y)) << "left of the overlay";
    EXPECT_TRUE(isBackground(x, y + height)) << "below the overlay";
    EXPECT_TRUE(isBackground(x + width, y + height - 1)) << "right of the overlay";
    EXPECT_FALSE(isBackground(x, y)) << "the overlay's own corner";
    size_t white = 0;
    for (uint32_t py = y; py < y + height; ++py)
        for (uint32_t px = x; px < x + width; ++px)
            white += frame.At(px, py)[0] == 255 && frame.At(px, py)[2] == 255;
    EXPECT_GT(white, 0U) << "white text in the overlay";

    // Line 1, read from the frame by tesseract.
    TempFolder folder("qvl-osd-frame");
    const std::string png = folder.Path() + "/osd.png";
    ASSERT_TRUE(ChildProcess::RunTool({"convert", m_Daemon.Root() + FRAME_PATH, "-crop",
                                       std::to_string(width) + "x" + std::to_string(height) + "+" +
                                           std::to_string(x) + "+" + std::to_string(y),
                                       "-colorspace", "Gray", "-scale", "200%", "-negate", png}));
    std::string ocr;
    ASSERT_TRUE(
        ChildProcess::RunTool({"env", "OMP_THREAD_LIMIT=1", "tesseract", png, "stdout", "--psm", "6"}, &ocr));
    for (const std::string& token :
         {std::string("Decoder:"), std::string("192.168.77.20"), std::string("FoyerWest"), model})
        EXPECT_TRUE(OcrReads(ocr, token));

    // The signal returns: the video path closes the OSD, and the frame shows the input again.
    ASSERT_TRUE(SimHdmiSource(m_Sim, SIM_HDMI_1080P60));
    ASSERT_TRUE(m_Daemon.Reaches("inputselectionActiveInputStatus.0", "1")) << m_Daemon.Log();
    ASSERT_TRUE(EventuallyFromProcess([&] { return SimRegister(m_Sim, REG_OSD_ENABLE) == 0; }));
    reply = DumpFrame(frame);
    EXPECT_FALSE(reply.value("overlay", true)) << reply.dump();
    EXPECT_EQ(reply.value("background", ""), "input") << reply.dump();
    EXPECT_EQ(m_Daemon.Stop(), 0) << m_Daemon.Log();
}
}  // namespace
