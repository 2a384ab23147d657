// A UVC function written by the gadget layer reads back through the support library, and the
// gadget's removal takes its whole tree with it.
#include "usbgadget/UvcFunctionAttrs.h"

#include <gtest/gtest.h>
#include <linux/videodev2.h>

#include <memory>

#include "testing/TestBoardRoot.h"
#include "usbgadget/CGadget.h"
#include "usbgadget/CGadgetState.h"
#include "usbgadget/GadgetError.h"
#include "uvcgadget/UvcGadgetConfig.h"

namespace
{
using namespace UsbGadget;

const std::string kGadget = "/sys/kernel/config/usb_gadget/g";

// Needs at least one interval, since the first becomes the default. The buffer size allows two
// bytes per pixel: 640 x 480 gives 614400.
UvcFrameAttrs Frame(uint32_t index, uint32_t w, uint32_t h, std::vector<uint32_t> intervals)
{
    UvcFrameAttrs frame;
    frame.bFrameIndex = index;
    frame.wWidth = w;
    frame.wHeight = h;
    // Read before the next line moves the vector away.
    frame.dwDefaultFrameInterval = intervals.front();
    frame.dwFrameInterval = std::move(intervals);
    frame.dwMaxVideoFrameBufferSize = w * h * 2;
    return frame;
}
}  // namespace

TEST(UvcFunctionTreeTest, WrittenFormatsReadBackAndRemovalTakesTheTree)
{
    TestBoardRoot root(TestBoardRoot::Tree_e::Empty);
    // Makes the usb_gadget folder exist in the otherwise empty root before the state is set up on
    // it.
    root.Write("/sys/kernel/config/usb_gadget/.keep", "");
    std::unique_ptr<CGadgetState> state;
    ASSERT_EQ(CGadgetState::Init("/sys/kernel/config", state), USBG_SUCCESS);
    CGadget* gadget = nullptr;
    ASSERT_EQ(state->CreateGadget("g", nullptr, nullptr, gadget), USBG_SUCCESS);

    UvcFunctionAttrs attrs;
    attrs.streaming_maxburst = 10;
    attrs.streaming_maxpacket = 3072;
    attrs.streaming_interval = 1;
    UvcFormatAttrs yuy2{1, 1, 0, 0, 0, "uncompressed/u", "", {}};
    yuy2.frames = {Frame(1, 640, 480, {333333, 666666}), Frame(2, 1280, 720, {1000000})};
    UvcFormatAttrs mjpeg{2, 1, 0, 0, 0, "mjpeg/m", "", {}};
    // Sizes grow with the number, from 160 x 90 to 1760 x 990, so a frame in the wrong place shows
    // by its width.
    for (uint32_t i = 1; i <= 11; ++i)  // more than nine frames: their order must survive
        mjpeg.frames.push_back(Frame(i, 160 * i, 90 * i, {333333}));
    // Deliberately uses the same "mjpeg/m" name as the format above, to see that the two are kept
    // apart.
    UvcFormatAttrs h264{3, 1, 0, 0, 0, "mjpeg/m", "", {Frame(1, 1920, 1080, {333333})}};
    // The indexes read back follow this list and not the leading numbers 2, 1, 3: mjpeg becomes 1,
    // yuy2 2 and h264 3.
    attrs.formats = {mjpeg, yuy2, h264};  // the camera's order, whatever the kinds
    CGadgetFunction* function = nullptr;
    ASSERT_EQ(gadget->CreateFunction(USBG_F_UVC, "046d_0825_0", &attrs, function), USBG_SUCCESS);
    const std::string path = kGadget + "/functions/uvc.046d_0825_0";
    EXPECT_EQ(root.Read(path + "/streaming_maxpacket"), "3072\n");
    EXPECT_TRUE(root.Exists(path + "/streaming/class/hs/h"));
    // The kernel numbers the interfaces when it binds the function.
    root.Write(path + "/control/bInterfaceNumber", "2\n");
    root.Write(path + "/streaming/bInterfaceNumber", "3\n");

    UvcGadget::uvc_function_config* config = UvcGadget::configfs_parse_uvc_function("uvc.046d_0825_0");
    ASSERT_NE(config, nullptr);
    EXPECT_EQ(config->control_interface, 2u);
    EXPECT_EQ(config->streaming_interface, 3u);
    ASSERT_EQ(config->formats.size(), 3u) << "a second mjpeg/m gets a folder of its own";
    // The parser visits uncompressed formats first, so finding YUYV in second place shows that the
    // formats were sorted by index.
    EXPECT_EQ(config->formats[1].fcc, uint32_t(V4L2_PIX_FMT_YUYV));
    EXPECT_EQ(config->formats[0].fcc, uint32_t(V4L2_PIX_FMT_MJPEG));
    ASSERT_EQ(config->formats[1].frames.size(), 2u);
    EXPECT_EQ(config->formats[1].frames[0].intervals, (std::vector<unsigned>{333333, 666666}));
    EXPECT_EQ(config->formats[1].frames[1].height, 720u);
    ASSERT_EQ(config->formats[0].frames.size(), 11u);
    for (unsigned i = 0; i < 11; ++i)
    {
        EXPECT_EQ(config->formats[0].frames[i].index, i + 1);
        EXPECT_EQ(config->formats[0].frames[i].width, 160 * (i + 1));
    }
    for (unsigned i = 0; i < 3; ++i)
        EXPECT_EQ(config->formats[i].index, i + 1);
    // The 1920 wide frame belongs to the second "mjpeg/m", so its frames were not mixed with the
    // eleven of the first.
    EXPECT_EQ(config->formats[2].frames[0].width, 1920u);
    // The configuration is a copy in memory and does not depend on the tree that is removed next.
    UvcGadget::configfs_free_uvc_function(config);

    ASSERT_EQ(state->RemoveGadget(gadget), USBG_SUCCESS);
    // The whole gadget folder has to go, including the interface number files this test added
    // itself.
    EXPECT_FALSE(root.Exists(kGadget));
}
