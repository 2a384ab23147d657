// The video nodes as a model of the shipped board: made and taken away by the USB bus and the
// device controllers as the kernel's drivers make them, driven through the control socket as
// qvlsim drives it.
#include "sim/models/SimVideoNodes.h"

#include <fcntl.h>
#include <linux/videodev2.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "sim/SimControlClient.h"
#include "sim/tests/SimBoardFixture.h"

namespace
{
// The exact device/modalias text expected on both webcam nodes. It is compared as a whole, so
// letter case and field order count.
const std::string kWebcamModalias = "usb:v046Dp0825d0012dcEFdsc02dp01ic0Eisc01ip00in00";
// The path as the board sees it. Bind and Unbind take it as it stands, while direct file access in
// these tests puts m_root in front.
const std::string kGadget = "/sys/kernel/config/usb_gadget/g1";

// Every test begins with the shipped board running and a control client connected to it. Requests
// travel through the client and direct calls go to m_board, so a change made on one side can be
// checked from the other.
class SimVideoNodesTest : public SimBoardFixture
{
protected:
    void SetUp() override
    {
        SimBoardFixture::SetUp();
        // A failed ASSERT in SetUp also keeps gtest from running the test body, so the tests can
        // use m_board and m_client without checking them again.
        ASSERT_TRUE(StartShippedBoard());
        ASSERT_TRUE(m_client.ConnectRoot(m_root, 5000));
    }

    // The body is taken by value so that the model name can be added to it. The expectation here
    // covers only the exchange itself: a request the model refuses still counts as answered, and
    // callers read "ok" in the reply for that.
    nlohmann::json Request(const std::string& model, nlohmann::json body)
    {
        body["model"] = model;
        nlohmann::json reply;
        EXPECT_TRUE(m_client.Request(body, reply));
        return reply;
    }
    nlohmann::json Nodes() { return Request("video", {{"op", "video.state"}})["nodes"]; }
    // Asks for the attributes of camera nodes and of gadget nodes in one call. The tests expect
    // each node to carry only the one it has, not an empty entry for the other.
    std::vector<HW::UdevNode> Udev()
    {
        std::vector<HW::UdevNode> nodes;
        EXPECT_EQ(m_board->UsbHostBus()->EnumerateSubsystem("video4linux",
                                                            {"function_name", "device/modalias"}, nodes),
                  0);
        return nodes;
    }
    HW::IVideoNodes& Video() { return *m_board->VideoNodes(); }

    // A gadget folder with one configuration linking the given functions, as the gadget layer
    // leaves it before the bind.
    void MakeGadget(const std::vector<std::string>& functions)
    {
        const std::string host = m_root + kGadget;
        std::filesystem::create_directories(host + "/configs/c.1");
        for (const auto& function : functions)
        {
            std::filesystem::create_directories(host + "/functions/" + function + "/control");
            std::filesystem::create_directories(host + "/functions/" + function + "/streaming");
            // The target is relative to the link's own folder: from configs/c.1,
            // "../../functions/x" leads to g1/functions/x. The link therefore resolves the same
            // way whether or not the path is seen through m_root.
            std::filesystem::create_directory_symlink("../../functions/" + function,
                                                      host + "/configs/c.1/" + function);
        }
    }

    SimControlClient m_client;
};

TEST_F(SimVideoNodesTest, PluggingTheWebcamMakesItsNodesAndUnpluggingTakesThemAway)
{
    EXPECT_TRUE(Nodes().empty()) << "the shipped bus holds no camera";
    ASSERT_TRUE(Request("usb", {{"op", "usb.plug"}, {"busid", "1-1.3"}, {"fixture", "webcam"}})["ok"]);

    const nlohmann::json nodes = Nodes();
    ASSERT_EQ(nodes.size(), 2u) << nodes.dump();
    EXPECT_EQ(nodes[0]["path"], "/dev/video0");
    EXPECT_EQ(nodes[0]["kind"], "capture");
    EXPECT_EQ(nodes[0]["busid"], "1-1.3");
    // No format has been set at this point, so these values are what the model reports on its own
    // after the plug.
    EXPECT_EQ(nodes[0]["pixelformat"], V4L2_PIX_FMT_YUYV) << "the first format's default frame";
    EXPECT_EQ(nodes[0]["width"], 640);
    EXPECT_EQ(nodes[0]["height"], 480);
    EXPECT_EQ(nodes[1]["path"], "/dev/video1");
    EXPECT_EQ(nodes[1]["kind"], "metadata");

    // udev sees both below the camera's video control interface, and nothing of the keyboard.
    const std::vector<HW::UdevNode> udev = Udev();
    ASSERT_EQ(udev.size(), 2u);
    for (size_t i = 0; i < udev.size(); ++i)
    {
        EXPECT_EQ(udev[i].devNode, "/dev/video" + std::to_string(i));
        EXPECT_EQ(udev[i].attributes,
                  (std::map<std::string, std::string>{{"device/modalias", kWebcamModalias}}));
    }
    std::vector<HW::UdevNode> other;
    // A subsystem without devices is an empty list with result 0, not an error.
    EXPECT_EQ(m_board->UsbHostBus()->EnumerateSubsystem("sound", {"id"}, other), 0);
    EXPECT_TRUE(other.empty());

    // Opened before the unplug and kept open across it, so the later checks see what a user
    // holding the node goes through.
    const int fd = Video().Open("/dev/video0", O_RDWR);
    ASSERT_GE(fd, 0);
    v4l2_capability caps{};
    ASSERT_EQ(Video().Ioctl(fd, VIDIOC_QUERYCAP, &caps), 0);
    // In V4L2, device_caps describes the opened node, while capabilities covers the whole device.
    // With a capture and a metadata node on one camera, only the former tells them apart.
    EXPECT_TRUE(caps.device_caps & V4L2_CAP_VIDEO_CAPTURE);

    ASSERT_TRUE(Request("usb", {{"op", "usb.unplug"}, {"busid", "1-1.3"}})["ok"]);
    EXPECT_TRUE(Nodes().empty());
    EXPECT_TRUE(Udev().empty());
    // Cleared first so that the value checked below comes from this call and not from an earlier
    // one.
    errno = 0;
    EXPECT_EQ(Video().Ioctl(fd, VIDIOC_QUERYCAP, &caps), -1);
    EXPECT_EQ(errno, ENODEV) << "the user holding it open learns the camera is gone";
    fd_set read;
    FD_ZERO(&read);
    FD_SET(fd, &read);
    // A zero timeout makes Select a plain poll: 1 means the descriptor is ready now, without any
    // waiting.
    timeval none{0, 0};
    EXPECT_EQ(Video().Select(fd + 1, &read, nullptr, nullptr, &none), 1) << "a hung-up node polls ready";
    // The descriptor outlives the device and still has to be closed. Afterwards a fresh open finds
    // no path and gets ENOENT, unlike the ENODEV seen through the old descriptor.
    EXPECT_EQ(Video().Close(fd), 0);
    errno = 0;
    EXPECT_EQ(Video().Open("/dev/video0", O_RDWR), -1);
    EXPECT_EQ(errno, ENOENT);

    // Devices without a camera the UVC driver takes get no node.
    ASSERT_TRUE(Request("usb", {{"op", "usb.plug"}, {"busid", "1-2"}, {"fixture", "headset"}})["ok"]);
    EXPECT_TRUE(Nodes().empty());
}

// A format set is fitted to what the camera offers, as its driver does.
TEST_F(SimVideoNodesTest, FormatsAreFittedToTheCamerasOwn)
{
    ASSERT_TRUE(Request("usb", {{"op", "usb.plug"}, {"busid", "1-2"}, {"fixture", "camera"}})["ok"]);
    // Each row holds the format asked for, then the one expected back. An unknown frame size moves
    // to an offered one with the pixel format kept, while an unknown pixel format becomes YUYV
    // with the frame size kept.
    const struct
    {
        uint32_t fourcc, width, height;
        uint32_t fitFourcc, fitWidth, fitHeight, sizeimage;
    } cases[] = {
        {V4L2_PIX_FMT_MJPEG, 1280, 720, V4L2_PIX_FMT_MJPEG, 1280, 720, 1843200},  // offered: kept
        {V4L2_PIX_FMT_MJPEG, 1900, 1000, V4L2_PIX_FMT_MJPEG, 1920, 1080, 1920 * 1080 * 2},
        {V4L2_PIX_FMT_YUYV, 600, 400, V4L2_PIX_FMT_YUYV, 640, 480, 640 * 480 * 2},
        {V4L2_PIX_FMT_NV12, 1280, 720, V4L2_PIX_FMT_YUYV, 1280, 720, 1280 * 720 * 2},  // not offered
    };
    const int fd = Video().Open("/dev/video0", O_RDWR);
    ASSERT_GE(fd, 0);
    for (const auto& c : cases)
    {
        v4l2_format format{};
        format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        format.fmt.pix.pixelformat = c.fourcc;
        format.fmt.pix.width = c.width;
        format.fmt.pix.height = c.height;
        // The size passed in must not survive the fitting: 1900x1000 MJPEG asks for 3800000 bytes
        // and has to come back as 1920 * 1080 * 2 = 4147200. The other formats pass 0 and still
        // get a size filled in.
        format.fmt.pix.sizeimage = c.fourcc == V4L2_PIX_FMT_MJPEG ? c.width * c.height * 2 : 0;
        // V4L2 adjusts an unsupported format instead of refusing it, so the call succeeds for the
        // NV12 row too.
        ASSERT_EQ(Video().Ioctl(fd, VIDIOC_S_FMT, &format), 0);
        EXPECT_EQ(format.fmt.pix.pixelformat, c.fitFourcc) << c.width << "x" << c.height;
        EXPECT_EQ(format.fmt.pix.width, c.fitWidth);
        EXPECT_EQ(format.fmt.pix.height, c.fitHeight);
        EXPECT_EQ(format.fmt.pix.sizeimage, c.sizeimage);
    }
    EXPECT_EQ(Video().Close(fd), 0);
}

TEST_F(SimVideoNodesTest, BindingAGadgetWithAUvcFunctionMakesItsOutputNode)
{
    // The camera takes video0 and video1 first, which is why the gadget's node is expected as
    // video2.
    ASSERT_TRUE(Request("usb", {{"op", "usb.plug"}, {"busid", "1-2"}, {"fixture", "camera"}})["ok"]);
    // The order matters to the interface numbers checked below: the HID function takes 0, leaving
    // 1 for UVC control and 2 for UVC streaming.
    MakeGadget({"hid.046d_c31c_0", "uvc.0c45_6366_1"});
    HW::IUsbDeviceControllers& udc = *m_board->UsbDeviceControllers();
    ASSERT_EQ(udc.Bind(kGadget, "fe200000.usb"), 0);

    const std::vector<HW::UdevNode> udev = Udev();
    ASSERT_EQ(udev.size(), 3u);
    EXPECT_EQ(udev[2].devNode, "/dev/video2");
    EXPECT_EQ(udev[2].attributes, (std::map<std::string, std::string>{{"function_name", "uvc.0c45_6366_1"}}));
    const nlohmann::json nodes = Nodes();
    EXPECT_EQ(nodes[2]["kind"], "output");
    // The kernel numbered the interfaces: the HID function's first, then the UVC function's two.
    const auto read = [&](const std::string& file)
    {
        std::ifstream in(m_root + kGadget + "/functions/uvc.0c45_6366_1/" + file);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    EXPECT_EQ(read("control/bInterfaceNumber"), "1\n");
    EXPECT_EQ(read("streaming/bInterfaceNumber"), "2\n");

    // The host's events reach the relay through the node.
    const int fd = Video().Open("/dev/video2", O_RDWR);
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(Request("video", {{"op", "video.event"}, {"path", "/dev/video0"}, {"type", UVC_EVENT_SETUP}})
                     .value("ok", true))
        << "a camera node takes no host event";
    // The value 300 does not fit in a byte of event data.
    EXPECT_FALSE(
        Request("video", {{"op", "video.event"}, {"path", "/dev/video2"}, {"type", 1}, {"data", {300}}})
            .value("ok", true));
    ASSERT_TRUE(Request("video", {{"op", "video.event"},
                                  {"path", "/dev/video2"},
                                  {"type", UVC_EVENT_SETUP},
                                  {"data", {0xa1, 0x81, 0, 1}}})["ok"]);
    v4l2_event event{};
    // The first event taken out is the accepted one, so neither refused request left anything in
    // the queue before it.
    ASSERT_EQ(Video().Ioctl(fd, VIDIOC_DQEVENT, &event), 0);
    EXPECT_EQ(event.type, uint32_t(UVC_EVENT_SETUP));
    EXPECT_EQ(event.u.data[1], 0x81);

    // Unbinding with the node still open gives its user the same ENODEV as pulling out a camera.
    ASSERT_EQ(udc.Unbind(kGadget), 0);
    EXPECT_EQ(Udev().size(), 2u) << "the camera's nodes stay";
    errno = 0;
    EXPECT_EQ(Video().Ioctl(fd, VIDIOC_DQEVENT, &event), -1);
    EXPECT_EQ(errno, ENODEV);
    EXPECT_EQ(Video().Close(fd), 0);
}

TEST_F(SimVideoNodesTest, ABoardHasOneVideoNodesModel)
{
    // SetUp has already started a board, which has to go before another is started in its place.
    m_board.reset();
    EXPECT_TRUE(StartBoard(nlohmann::json::parse(R"([{"type": "videonodes"}])")))
        << "without a bus it stands alone";
    m_board.reset();
    // The two names differ, so it is the repeated type that has to be refused and not a name
    // clash.
    EXPECT_FALSE(StartBoard(nlohmann::json::parse(
        R"([{"name": "a", "type": "videonodes"}, {"name": "b", "type": "videonodes"}])")));
}

}  // namespace
