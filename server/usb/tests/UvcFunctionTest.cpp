/*
 * Runs a UvcFunction against simulated video nodes: frames the camera node produces must come out
 * of the gadget node, which stands for the USB host's side. The tests steer the relay from
 * outside, by injecting UVC events on the gadget node, by changing the nodes' behaviour or by
 * flipping the global g_usbConnectStatus, and then read the nodes' state and the log. The relay
 * works concurrently with the test body, so results are awaited with Eventually rather than read
 * at once. Each test builds its function with Started, which initializes before it enables the
 * stream; frames flow only once a STREAMON event follows.
 */
#include "usb/UvcFunction.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "testing/Eventually.h"
#include "testing/LogCapture.h"
#include "testing/TempFolder.h"
#include "usb/tests/UvcVideoBoard.h"
#include "video/HdmiInputSource.h"
#include "xp/CRootDir.h"

namespace
{
namespace fs = std::filesystem;

const std::string CAMERA_PATH = "/dev/video0";
const std::string GADGET_PATH = "/dev/video2";
const std::string FUNCTION_ID = "uvc.046d_0825_1";
// YUYV takes two bytes a pixel, so a 64x48 picture is 6144 bytes.
constexpr uint32_t FRAME_BYTES = 64 * 48 * 2;  // the camera's current YUYV picture

// The relay between the simulated camera and gadget nodes, with the function's configfs tree
// under a board root of its own.
class UvcFunctionTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(XP::CRootDir::Set(m_root.Path()));
        const std::string function =
            m_root.Path() + "/sys/kernel/config/usb_gadget/g1/functions/" + FUNCTION_ID;
        // An ofstream does not create directories, so each attribute's parent is made first.
        const auto write = [&](const std::string& path, const std::string& text)
        {
            fs::create_directories(fs::path(function + "/" + path).parent_path());
            std::ofstream(function + "/" + path) << text;
        };
        write("control/bInterfaceNumber", "0\n");
        write("streaming/bInterfaceNumber", "1\n");
        write("streaming/mjpeg/m/1/wWidth", "1280\n");
        write("streaming/mjpeg/m/1/wHeight", "720\n");
        // Frame intervals are in units of 100 ns: 10000000 / 333333 gives about 30 frames a
        // second.
        write("streaming/mjpeg/m/1/dwFrameInterval", "333333\n");
        // The header directory has to exist before the link can be made in it. The link ties the
        // MJPEG format to the streaming header, as in a real UVC gadget's configfs tree.
        fs::create_directories(function + "/streaming/header/h");
        fs::create_directory_symlink(function + "/streaming/mjpeg/m", function + "/streaming/header/h/m");

        board.nodes.AddNode(CAMERA_PATH, SimVideoNodes::Kind_e::Capture);
        board.nodes.AddNode(GADGET_PATH, SimVideoNodes::Kind_e::Output);
        g_usbConnectStatus = true;
    }
    void TearDown() override
    {
        // The flag is global and outlives the fixture. TearDown also runs after a fatal assertion,
        // so a test that stopped with the cable "out" does not pass that on to the next one.
        g_usbConnectStatus = true;
        ASSERT_TRUE(XP::CRootDir::Set("/"));
    }

    std::unique_ptr<UvcFunction> Started()
    {
        // The checks here are EXPECT, since gtest's ASSERT macros need a function that returns
        // void. The caller owns the function as a local of the test body, so it is destroyed
        // before TearDown puts the root back and before the board goes.
        auto function = std::make_unique<UvcFunction>(UsbFunctionPath_t{CAMERA_PATH, GADGET_PATH});
        EXPECT_TRUE(function->Initialize(FUNCTION_ID));
        EXPECT_TRUE(function->EnableStream());
        return function;
    }
    bool CameraStreaming() const { return board.nodes.Camera(CAMERA_PATH).streaming; }
    bool WaitForSent(size_t count) const
    {
        return Eventually([&] { return board.nodes.Gadget(GADGET_PATH).sent.size() >= count; });
    }
    // Stopped means more than the streams being off: the camera's buffers must also be unmapped
    // and freed, which are counted separately.
    bool WaitForStopped() const
    {
        return Eventually(
            [&]
            {
                const auto camera = board.nodes.Camera(CAMERA_PATH);
                return !camera.streaming && camera.buffersMapped == 0 && camera.buffersAllocated == 0 &&
                       !board.nodes.Gadget(GADGET_PATH).streaming;
            });
    }

    TempFolder m_root;
    UvcVideoBoard board;
};

TEST_F(UvcFunctionTest, EveryFrameReachesTheHostUncopiedAndStreamOffReleases)
{
    // More frames than buffers, so that buffers have to come round again: with ten of them, 25
    // frames make two full rounds and five more. The limit is set before the start, which lets the
    // counts below be compared exactly.
    constexpr uint32_t FRAMES = 25;
    board.nodes.SetFrameLimit(CAMERA_PATH, FRAMES);
    auto function = Started();
    board.nodes.InjectEvent(GADGET_PATH, UVC_EVENT_STREAMON);  // before any commit
    // Both counts are awaited, because the last frame is produced before it is sent.
    ASSERT_TRUE(Eventually(
        [&]
        {
            const auto camera = board.nodes.Camera(CAMERA_PATH);
            return camera.framesProduced == FRAMES && board.nodes.Gadget(GADGET_PATH).sent.size() == FRAMES;
        }));
    // Taken while the stream is still on, when the full set of buffers must be mapped.
    const auto camera = board.nodes.Camera(CAMERA_PATH);
    EXPECT_EQ(camera.format.pixelformat, uint32_t(V4L2_PIX_FMT_YUYV)) << "the camera's current format";
    EXPECT_EQ(camera.buffersMapped, UvcStream::NUM_BUFFERS);
    const auto gadget = board.nodes.Gadget(GADGET_PATH);
    EXPECT_TRUE(gadget.streaming);
    // The expected bytes follow from the frame's number, so a lost, repeated or reordered frame
    // shows up as a mismatch.
    for (uint32_t n = 0; n < FRAMES; ++n)
        EXPECT_EQ(gadget.sent[n], SimVideoNodes::FrameBytes(n, FRAME_BYTES)) << "frame " << n;
    // Zero copy: the gadget sent straight from the camera's ten mapped buffers, reused in turn.
    const std::set<unsigned long> addresses(gadget.sentAddresses.begin(), gadget.sentAddresses.end());
    // The set drops repeated addresses: 25 sends must leave just one entry for each camera buffer.
    EXPECT_EQ(addresses.size(), UvcStream::NUM_BUFFERS);

    board.nodes.InjectEvent(GADGET_PATH, UVC_EVENT_STREAMOFF);
    EXPECT_TRUE(WaitForStopped());
    EXPECT_TRUE(function->DisableStream());
    EXPECT_TRUE(function->Uninitialize());
    EXPECT_TRUE(board.nodes.Gadget(GADGET_PATH).subscribed.empty());
}

TEST_F(UvcFunctionTest, CameraVanishingStopsTheStream)
{
    LogCapture log("qvl.usbuvcfunction");
    auto function = Started();
    board.nodes.InjectEvent(GADGET_PATH, UVC_EVENT_STREAMON);
    // Frames must be flowing before the camera goes, or the test would only show a stream that
    // failed to start.
    ASSERT_TRUE(WaitForSent(5));
    board.nodes.SetGone(CAMERA_PATH);
    EXPECT_TRUE(Eventually([&] { return log.Contains("capture uvc device state invalid"); }));
    EXPECT_TRUE(Eventually([&] { return !board.nodes.Gadget(GADGET_PATH).streaming; }));
    EXPECT_TRUE(function->DisableStream());
}

TEST_F(UvcFunctionTest, CableDisconnectionStopsUntilTheNextStreamOn)
{
    auto function = Started();
    board.nodes.InjectEvent(GADGET_PATH, UVC_EVENT_STREAMON);
    ASSERT_TRUE(WaitForSent(3));
    // No event is injected here: the relay has to notice the flag by itself.
    g_usbConnectStatus = false;
    ASSERT_TRUE(WaitForStopped());
    g_usbConnectStatus = true;
    // A pass with the cable back (an event wakes it) does not restart the stream.
    board.nodes.InjectEvent(GADGET_PATH, UVC_EVENT_CONNECT);
    // An empty event queue shows that the relay has woken since the cable came back. Without this
    // wait the next check could pass merely because nothing had run yet.
    ASSERT_TRUE(Eventually([&] { return board.nodes.Gadget(GADGET_PATH).pendingEvents == 0; }));
    EXPECT_FALSE(CameraStreaming());
    // The baseline for the restart: if 5 frames had gone out so far, the wait below needs 8.
    const size_t sent = board.nodes.Gadget(GADGET_PATH).sent.size();
    board.nodes.InjectEvent(GADGET_PATH, UVC_EVENT_STREAMON);
    EXPECT_TRUE(WaitForSent(sent + 3));
    EXPECT_TRUE(function->DisableStream());
    EXPECT_TRUE(WaitForStopped()) << "DisableStream releases everything";
}

TEST_F(UvcFunctionTest, FourFailedWaitsInARowStopTheStream)
{
    LogCapture log("qvl.usbuvcfunction");
    auto function = Started();
    board.nodes.InjectEvent(GADGET_PATH, UVC_EVENT_STREAMON);
    ASSERT_TRUE(WaitForSent(3));
    // EBADF is 9 on Linux, the number expected in the log text below.
    board.nodes.SetSelectError(EBADF);
    ASSERT_TRUE(WaitForStopped());
    // A lower bound, as the error stays set until after these checks and further waits may fail
    // meanwhile.
    EXPECT_GE(log.Count("select error ret -1, err: 9"), 4u);
    EXPECT_TRUE(log.Contains("Unrecoverable failure"));
    board.nodes.SetSelectError(0);
    EXPECT_TRUE(function->DisableStream());
}

// While nothing streams, a wait that ends with no node ready is the function's idle state: no
// error (and no stale errno) every 2 s, and no count towards the failed waits.
TEST_F(UvcFunctionTest, IdleWaitsAreNoErrors)
{
    LogCapture log("qvl.usbuvcfunction");
    auto function = Started();
    // No STREAMON was injected, so the relay has nothing to send. Two idle waits of 2 s take about
    // 4 s, well within the 20 s allowed.
    ASSERT_TRUE(Eventually([&] { return log.Count("no node ready within 2 s") >= 2; }, std::chrono::seconds(20)));
    EXPECT_FALSE(log.Contains("select error"));
    EXPECT_FALSE(log.Contains("Unrecoverable failure"));
    EXPECT_TRUE(function->DisableStream());
}

// A failed Initialize must leave a function that answers false to the later steps instead of
// acting on half a setup.
TEST_F(UvcFunctionTest, FailedFunctionsRefuseEveryStep)
{
    UvcFunction noNodes(UsbFunctionPath_t{"", GADGET_PATH});
    EXPECT_FALSE(noNodes.Initialize(FUNCTION_ID));
    EXPECT_FALSE(noNodes.EnableStream());
    EXPECT_FALSE(noNodes.DisableStream());
    EXPECT_FALSE(noNodes.Uninitialize());

    LogCapture log("qvl.usbuvcfunction");
    UvcFunction unknown(UsbFunctionPath_t{CAMERA_PATH, GADGET_PATH});
    // SetUp wrote a configfs tree for FUNCTION_ID alone, so this id has nothing to parse although
    // both nodes exist.
    EXPECT_FALSE(unknown.Initialize("uvc.ffff_ffff_9"));
    EXPECT_TRUE(log.Contains("Failed to parse function of uvc.ffff_ffff_9"));
    EXPECT_FALSE(unknown.EnableStream());
}

}  // namespace
