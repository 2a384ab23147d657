/*
 * Checks the UvcV4l2Ops helpers one call at a time against simulated nodes, without the relay
 * around them. Each test opens a descriptor, passes it to the calls under test and closes it at
 * the end. Results are checked from three sides: the return value, the state the node recorded and
 * the log text. Failures are provoked through the board's switches, such as a grant limit or a
 * query error, which stay in force until they are set again.
 */
#include "usb/UvcV4l2Ops.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "testing/LogCapture.h"
#include "usb/tests/UvcVideoBoard.h"

namespace
{
const std::string CAMERA = "/dev/video0";
// A camera can expose a second node that carries metadata instead of pictures, so a /dev/video
// path alone does not prove that a node captures.
const std::string META = "/dev/video1";
const std::string GADGET = "/dev/video2";

class UvcV4l2OpsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        board.nodes.AddNode(CAMERA, SimVideoNodes::Kind_e::Capture);
        board.nodes.AddNode(META, SimVideoNodes::Kind_e::Metadata);
        board.nodes.AddNode(GADGET, SimVideoNodes::Kind_e::Output);
    }

    // Constructing the board installs it in the hardware seam, which happens before SetUp adds the
    // nodes.
    UvcVideoBoard board;
    LogCapture log{"qvl.usbuvcv4l2ops"};
};

TEST_F(UvcV4l2OpsTest, NodesAreTakenOnlyForWhatTheyDo)
{
    EXPECT_TRUE(UvcV4l2Ops::IsCaptureVideoDevice(CAMERA));
    EXPECT_FALSE(UvcV4l2Ops::IsCaptureVideoDevice(META)) << "a metadata node";
    EXPECT_FALSE(UvcV4l2Ops::IsCaptureVideoDevice(GADGET));
    // This path was never added, so a missing node must give false as well.
    EXPECT_FALSE(UvcV4l2Ops::IsCaptureVideoDevice("/dev/video9"));

    // Both descriptors stay open for the checks at the end of the test.
    const int capture = UvcV4l2Ops::OpenCaptureVideoDevice(CAMERA);
    EXPECT_GE(capture, 0);
    EXPECT_EQ(UvcV4l2Ops::OpenCaptureVideoDevice(GADGET), -1);
    EXPECT_TRUE(log.Contains("/dev/video2 can't capture"));
    const int output = UvcV4l2Ops::OpenOutputVideoDevice(GADGET);
    EXPECT_GE(output, 0);
    // The two spaces are part of the logged text and must match exactly.
    EXPECT_TRUE(log.Contains("Open output  device /dev/video2 successful"));
    EXPECT_EQ(UvcV4l2Ops::OpenOutputVideoDevice(CAMERA), -1);
    EXPECT_TRUE(log.Contains("/dev/video0 can't output"));
    EXPECT_EQ(UvcV4l2Ops::OpenOutputVideoDevice("/dev/video9"), -1);
    EXPECT_TRUE(log.Contains("Open output  device /dev/video9 failed"));

    // Being able to capture is not enough: a node without streaming support is refused too, with a
    // message of its own.
    board.nodes.AddNode("/dev/video5", SimVideoNodes::Kind_e::Capture);
    board.nodes.SetNoStreaming("/dev/video5");
    EXPECT_EQ(UvcV4l2Ops::OpenCaptureVideoDevice("/dev/video5"), -1);
    EXPECT_TRUE(log.Contains("/dev/video5 can't streaming"));

    // Checking: only a gone device (EIO, ENODEV) counts as broken; an interrupted query does not.
    EXPECT_TRUE(UvcV4l2Ops::CheckUvcDevice(capture));
    board.nodes.SetQueryError(CAMERA, EINTR);
    EXPECT_TRUE(UvcV4l2Ops::CheckUvcDevice(capture));
    board.nodes.SetQueryError(CAMERA, EIO);
    EXPECT_FALSE(UvcV4l2Ops::CheckUvcDevice(capture));
    // The query error is cleared first, so that the next failure can only come from the node being
    // gone.
    board.nodes.SetQueryError(CAMERA, 0);
    board.nodes.SetGone(CAMERA);
    EXPECT_FALSE(UvcV4l2Ops::CheckUvcDevice(capture));
    UvcV4l2Ops::CloseVideoDevice(capture);
    UvcV4l2Ops::CloseVideoDevice(output);
}

TEST_F(UvcV4l2OpsTest, CameraSettings)
{
    const int fd = UvcV4l2Ops::OpenCaptureVideoDevice(CAMERA);
    ASSERT_GE(fd, 0);
    // Failures come back as a negative errno: -22 is -EINVAL.
    EXPECT_EQ(UvcV4l2Ops::SetControl(fd, 90, V4L2_CID_CONTRAST), -22);
    EXPECT_EQ(UvcV4l2Ops::SetControl(fd, 90, V4L2_CID_BRIGHTNESS), 0);
    EXPECT_EQ(board.nodes.Camera(CAMERA).brightness, 90);
    // The log prints the value in hex: 90 is 5 * 16 + 10, or 0x5a.
    EXPECT_TRUE(log.Contains("Brightness control changed to value = 0x5a"));
    board.nodes.SetBrightnessDisabled(CAMERA);
    EXPECT_EQ(UvcV4l2Ops::SetControl(fd, 20, V4L2_CID_BRIGHTNESS), -22);
    EXPECT_EQ(board.nodes.Camera(CAMERA).brightness, 90) << "a disabled control is not set";

    // The argument is a rate, 10000000/333333 or about 30 frames a second, while the node keeps
    // the time per frame. Numerator and denominator therefore arrive swapped: 333333/10000000 s,
    // about 33 ms.
    EXPECT_EQ(UvcV4l2Ops::SetFrameRate(fd, v4l2_fract{10000000, 333333}), 0);
    EXPECT_EQ(board.nodes.Camera(CAMERA).timePerFrame.numerator, 333333u);
    EXPECT_EQ(board.nodes.Camera(CAMERA).timePerFrame.denominator, 10000000u);
    EXPECT_TRUE(log.Contains("Setting current framerate: 10000000/333333"));

    v4l2_format format{};
    // The type tells V4L2 which member of the fmt union is in use; for video capture that is pix.
    format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    format.fmt.pix.width = 320;
    format.fmt.pix.height = 240;
    format.fmt.pix.pixelformat = V4L2_PIX_FMT_MJPEG;
    EXPECT_EQ(UvcV4l2Ops::SetFormat(fd, format), 0);
    EXPECT_TRUE(log.Contains("Setting current format: MJPG 320x240"));
    UvcV4l2Ops::CloseVideoDevice(fd);
}

TEST_F(UvcV4l2OpsTest, CaptureBufferSetsAreMappedQueuedAndReleased)
{
    const int fd = UvcV4l2Ops::OpenCaptureVideoDevice(CAMERA);
    ASSERT_GE(fd, 0);
    // A V4L2 driver may grant fewer buffers than requested. Here 10 are asked for and 4 granted,
    // and the list must follow the grant.
    board.nodes.SetGrantLimit(CAMERA, 4);
    UvcFrameBufList_t buffers;
    ASSERT_EQ(UvcV4l2Ops::InitCaptureVideoBuffers(fd, buffers, 10), 0);
    ASSERT_EQ(buffers.size(), 4u) << "exactly the granted number";
    EXPECT_EQ(board.nodes.Camera(CAMERA).buffersMapped, 4u);
    for (size_t i = 0; i < buffers.size(); ++i)
    {
        // The position in the list equals the driver's index, so the index of a dequeued buffer
        // finds its mapping directly.
        EXPECT_EQ(buffers[i]->buffer.index, i);
        EXPECT_NE(buffers[i]->start, nullptr);
        EXPECT_EQ(buffers[i]->length, 64u * 48 * 2);
    }
    ASSERT_EQ(UvcV4l2Ops::EnableCaptureStreaming(fd, true), 0);
    // V4L2 needs the type and memory kind filled in before a dequeue; the index is what comes
    // back.
    v4l2_buffer filled{};
    filled.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    filled.memory = V4L2_MEMORY_MMAP;
    ASSERT_EQ(UvcV4l2Ops::DequeBuffer(fd, filled), 0);
    EXPECT_EQ(filled.index, 0u) << "all four were queued, in order";
    // Streaming is stopped before the buffers are released, the reverse of the setup order.
    EXPECT_EQ(UvcV4l2Ops::EnableCaptureStreaming(fd, false), 0);
    EXPECT_TRUE(log.Contains("Disable capture stream successful"));

    EXPECT_EQ(UvcV4l2Ops::UninitCaptureVideoBuffers(fd, buffers), 0);
    EXPECT_TRUE(buffers.empty());
    EXPECT_EQ(board.nodes.Camera(CAMERA).buffersMapped, 0u);
    EXPECT_EQ(board.nodes.Camera(CAMERA).buffersAllocated, 0u) << "the node's buffers freed";

    // A grant of zero must be reported as a failure, not as a successful but empty set.
    board.nodes.SetGrantLimit(CAMERA, 0);
    EXPECT_EQ(UvcV4l2Ops::InitCaptureVideoBuffers(fd, buffers, 10), -1);
    EXPECT_TRUE(log.Contains("There are no valid buffers"));
    UvcV4l2Ops::CloseVideoDevice(fd);
}

TEST_F(UvcV4l2OpsTest, OutputBufferSetsAndFailuresAreLogged)
{
    const int fd = UvcV4l2Ops::OpenOutputVideoDevice(GADGET);
    ASSERT_GE(fd, 0);
    // Unlike the capture side, the output call takes no buffer list, so the granted number is read
    // from the node and the log.
    board.nodes.SetGrantLimit(GADGET, 3);
    EXPECT_EQ(UvcV4l2Ops::InitOutputVideoBuffers(fd, 10), 0);
    EXPECT_EQ(board.nodes.Gadget(GADGET).buffersAllocated, 3u);
    EXPECT_TRUE(log.Contains("Request 3 output buffers successful"));
    EXPECT_EQ(UvcV4l2Ops::UninitOutputVideoBuffers(fd), 0);
    EXPECT_EQ(board.nodes.Gadget(GADGET).buffersAllocated, 0u);

    // No event was injected, and V4L2 answers a dequeue from an empty event queue with ENOENT (2).
    v4l2_event event{};
    EXPECT_EQ(UvcV4l2Ops::DequeEvent(fd, event), -1);
    EXPECT_TRUE(log.Contains("Deque event failed: No such file or directory (2)"));
    // A negative number is never an open descriptor, which gives EBADF (9).
    EXPECT_EQ(UvcV4l2Ops::EnableOutputStreaming(-5, true), -1);
    EXPECT_TRUE(log.Contains("Enable output stream failed: Bad file descriptor (9)"));
    UvcV4l2Ops::CloseVideoDevice(fd);
}

}  // namespace
