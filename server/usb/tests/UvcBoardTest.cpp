// The camera function on the shipped simulated board: the camera plugged on the USB bus as qvlsim
// plugs it, the gadget bound through the board's device controllers, and the nodes the board's
// models make for both, found by the set-up's udev lookup and joined by the relay.
#include "usb/UvcDevice.h"

#include <linux/usb/g_uvc.h>

#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/Eventually.h"
#include "testing/LogCapture.h"
#include "testing/ManualClockPump.h"
#include "usb/GadgetController.h"
#include "usb/tests/UvcShippedBoard.h"
#include "usbgadget/GadgetError.h"
#include "video/HdmiInputSource.h"

namespace
{
const UsbDeviceId_t PLUGGED_CAMERA_ID{0x0c45, 0x6366};
constexpr uint32_t DEFAULT_FRAME_BYTES = 640 * 480 * 2;  // the camera's first format's default frame

class UvcBoardTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_board.Started());
        g_usbConnectStatus = true;
    }

    UvcShippedBoard m_board;
};

TEST_F(UvcBoardTest, ThePluggedCameraIsRelayedOnceTheOutputNodeAppears)
{
    ASSERT_TRUE(m_board.Usb({{"op", "usb.plug"}, {"busid", "1-1.3"}, {"fixture", "camera"}})["ok"]);
    GadgetController gadget;
    UvcDevice uvc(gadget);
    ASSERT_EQ(gadget.CreateGadget(), UsbGadget::USBG_SUCCESS);
    ASSERT_TRUE(uvc.AddFunctions({PLUGGED_CAMERA_ID}));

    // The gadget is bound just before the third pass: the kernel was slow to make its node.
    int passes = 0;
    int bound = -1;
    m_board.enumerate = [&](const std::string& subsystem, const std::vector<std::string>& attributes,
                            std::vector<HW::UdevNode>& nodes)
    {
        if (++passes == 3)
            bound = gadget.EnableGadget();
        return m_board.BoardEnumerate(subsystem, attributes, nodes);
    };
    LogCapture log("qvl.usbuvccreater");
    {
        ManualClockPump pump;
        ASSERT_TRUE(uvc.EnableFunctions());
    }
    EXPECT_EQ(bound, 0);
    EXPECT_EQ(passes, 3);
    EXPECT_TRUE(log.Contains("Have tried 2 times to lookup the video devices"));
    EXPECT_TRUE(log.Contains("Found output video device /dev/video2 with function uvc.0c45_6366_0"));
    EXPECT_TRUE(log.Contains("Will setup a video stream path from /dev/video0 to /dev/video2"));
    ASSERT_EQ(uvc.FunctionCount(), 1u);

    // The host starts the stream: the camera's frames reach it byte for byte.
    constexpr uint32_t FRAMES = 5;
    m_board.Nodes().SetFrameLimit("/dev/video0", FRAMES);
    m_board.Nodes().InjectEvent("/dev/video2", UVC_EVENT_STREAMON);
    ASSERT_TRUE(Eventually([&] { return m_board.Nodes().Gadget("/dev/video2").sent.size() == FRAMES; }));
    const auto sent = m_board.Nodes().Gadget("/dev/video2").sent;
    for (uint32_t n = 0; n < FRAMES; ++n)
        EXPECT_EQ(sent[n], SimVideoNodes::FrameBytes(n, DEFAULT_FRAME_BYTES)) << "frame " << n;

    // The camera leaves the bus: its nodes go, and the relay stops on the one it holds.
    LogCapture relay("qvl.usbuvcfunction");
    ASSERT_TRUE(m_board.Usb({{"op", "usb.unplug"}, {"busid", "1-1.3"}})["ok"]);
    EXPECT_TRUE(Eventually([&] { return relay.Contains("capture uvc device state invalid"); }));
    EXPECT_TRUE(Eventually([&] { return !m_board.Nodes().Gadget("/dev/video2").streaming; }));

    uvc.ClearFunctions();
    EXPECT_EQ(gadget.RemoveGadget(), UsbGadget::USBG_SUCCESS);
    std::vector<HW::UdevNode> nodes;
    ASSERT_EQ(HW::CHardwareSeam::UsbHostBus().EnumerateSubsystem("video4linux", {"function_name"}, nodes), 0);
    EXPECT_TRUE(nodes.empty()) << "the unbind took the output node";
}

}  // namespace
