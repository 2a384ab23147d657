/*
 * Checks how a USB camera's descriptors become a UVC gadget function and how that function is then
 * tied to its video nodes. The parser test feeds hand-built descriptor bytes straight in. The
 * set-up tests follow the order the code needs: create the gadget, add the camera's function, then
 * enable it, which looks up the camera and output nodes in repeated passes and starts the relay. A
 * fake host bus counts those passes and decides when nodes appear, so a late success and a final
 * failure can both be forced.
 */
#include "usb/UvcCreater.h"

#include <gtest/gtest.h>
#include <linux/videodev2.h>

#include "testing/LogCapture.h"
#include "testing/ManualClockPump.h"
#include "usb/UvcDevice.h"
#include "usb/tests/GadgetSimBoard.h"
#include "usb/tests/UvcVideoBoard.h"
#include "usbgadget/GadgetError.h"
#include "uvcgadget/UvcGadgetConfig.h"

namespace
{
using UsbGadget::USBG_SUCCESS;

// The same pair appears as 0c45_6366 in the function's name and as v0C45p6366 in the fake bus's
// modalias, so a change here must be made there too.
const UsbDeviceId_t CAMERA_ID{0x0c45, 0x6366};

// USB descriptors carry numbers low byte first: 333333 is 0x00051615 and becomes 15 16 05 00.
std::vector<uint8_t> Le32(uint32_t v)
{
    return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
}

// A frame-based format (H.264) with one frame of two intervals.
std::vector<uint8_t> FrameBasedFormat()
{
    // The first byte is the descriptor's own length: these 5 bytes, the 16 of the GUID and the 7
    // after it make 28. The tests below rely on the frame starting at offset 28.
    std::vector<uint8_t> bytes = {28, 0x24, 0x10, 1, 1};
    const uint8_t guid[16] = {'H', '2', '6', '4', 0, 0, 0x10, 0, 0x80, 0, 0, 0xaa, 0, 0x38, 0x9b, 0x71};
    bytes.insert(bytes.end(), guid, guid + 16);
    bytes.insert(bytes.end(), {16, 1, 16, 9, 0, 0, 1});
    // The frame is built without its length byte, which is put in front once the size is known.
    // Width and height are low byte first: 0x0780 is 1920 and 0x0438 is 1080.
    std::vector<uint8_t> frame = {0x24, 0x11, 1, 0, 0x80, 0x07, 0x38, 0x04};  // 1920x1080
    for (const uint32_t v : {1000000u, 8000000u, 333333u})                    // bit rates, default
        for (uint8_t b : Le32(v))
            frame.push_back(b);
    frame.push_back(2);  // two intervals
    // In a frame-based descriptor this field comes after the interval count, so the interval list
    // starts four bytes later than the count suggests.
    for (uint8_t b : Le32(1920 * 2))
        frame.push_back(b);  // bytes per line
    for (const uint32_t v : {333333u, 666666u})
        for (uint8_t b : Le32(v))
            frame.push_back(b);
    // The one added is the length byte itself: 33 bytes collected give a length of 34, and the
    // whole block is 62 bytes.
    bytes.push_back(static_cast<uint8_t>(frame.size() + 1));
    bytes.insert(bytes.end(), frame.begin(), frame.end());
    return bytes;
}
}  // namespace

TEST(UvcCreaterParseTest, FrameBasedFormatsAreOfferedAsMjpegAndCutDescriptorsAddNothing)
{
    std::vector<UsbGadget::UvcFormatAttrs> formats;
    ASSERT_TRUE(UvcCreater::ParseStreamingDescriptors(FrameBasedFormat(), formats));
    ASSERT_EQ(formats.size(), 1u);
    EXPECT_EQ(formats[0].format, "mjpeg/m");
    EXPECT_EQ(formats[0].bAspectRatioX, 16);
    ASSERT_EQ(formats[0].frames.size(), 1u);
    EXPECT_EQ(formats[0].frames[0].wWidth, 1920u);
    EXPECT_EQ(formats[0].frames[0].dwDefaultFrameInterval, 333333u);
    EXPECT_EQ(formats[0].frames[0].dwFrameInterval, (std::vector<uint32_t>{333333, 666666}));

    // Two bytes are taken from the last interval, leaving 60. The length is then patched to 32 so
    // that it agrees with the buffer; what is left wrong is the count of two intervals, which
    // needs 34. The parser has to notice this from the count, not from running off the buffer.
    std::vector<uint8_t> cut = FrameBasedFormat();
    cut.resize(cut.size() - 2);
    cut[28] = static_cast<uint8_t>(cut.size() - 28);  // the frame's length, now too short for its list
    std::vector<UsbGadget::UvcFormatAttrs> none;
    EXPECT_FALSE(UvcCreater::ParseStreamingDescriptors(cut, none));
    EXPECT_TRUE(none.empty());
    const std::vector<uint8_t> past = {30, 0x24, 0x04, 1};  // claims more bytes than there are
    EXPECT_FALSE(UvcCreater::ParseStreamingDescriptors(past, none));
    const std::vector<uint8_t> format = FrameBasedFormat();
    // Skipping the first 28 bytes leaves a well-formed frame with no format to attach it to.
    const std::vector<uint8_t> orphan(format.begin() + 28, format.end());
    EXPECT_FALSE(UvcCreater::ParseStreamingDescriptors(orphan, none)) << "a frame before any format";
}

class UvcSetUpTest : public GadgetSimBoard
{
};

// Follows the camera's formats through both directions: AddFunctions writes them to the configfs
// tree, and the gadget's own parser reads them back from there.
TEST_F(UvcSetUpTest, TheCamerasFormatsFramesAndIntervalsBecomeTheFunction)
{
    Plug("1-1.2", "camera");
    GadgetController gadget;
    UvcDevice uvc(gadget);
    // The gadget has to exist before AddFunctions, which puts the function's directory under it.
    ASSERT_EQ(gadget.CreateGadget(), USBG_SUCCESS);
    ASSERT_TRUE(uvc.AddFunctions({CAMERA_ID}));
    const std::string function = "functions/uvc.0c45_6366_0";
    EXPECT_EQ(Gadget(function + "/streaming_maxburst"), "10\n");
    EXPECT_EQ(Gadget(function + "/streaming_maxpacket"), "3072\n");
    EXPECT_EQ(Gadget(function + "/streaming_interval"), "1\n");
    // Intervals are in units of 100 ns, one to a line: 333333 is about 30 frames a second and
    // 666666 about 15.
    EXPECT_EQ(Gadget(function + "/streaming/uncompressed/u/frame001/dwFrameInterval"), "333333\n666666\n");
    // The kernel numbers the interfaces when it binds the gadget.
    m_root.Write(GadgetController::CONFIGFS_USB_GADGET_PATH + "/" + function + "/control/bInterfaceNumber",
                 "0\n");
    m_root.Write(GadgetController::CONFIGFS_USB_GADGET_PATH + "/" + function + "/streaming/bInterfaceNumber",
                 "1\n");

    // The returned configuration belongs to the caller and is given back with
    // configfs_free_uvc_function below.
    UvcGadget::uvc_function_config* config = UvcGadget::configfs_parse_uvc_function("uvc.0c45_6366_0");
    ASSERT_NE(config, nullptr);
    ASSERT_EQ(config->formats.size(), 2u);
    EXPECT_EQ(config->formats[0].fcc, uint32_t(V4L2_PIX_FMT_YUYV));
    EXPECT_EQ(config->formats[1].fcc, uint32_t(V4L2_PIX_FMT_MJPEG));
    ASSERT_EQ(config->formats[0].frames.size(), 2u);
    EXPECT_EQ(config->formats[0].frames[1].width, 1280u);
    EXPECT_EQ(config->formats[0].frames[1].intervals, (std::vector<unsigned>{1000000}));
    ASSERT_EQ(config->formats[1].frames.size(), 2u);
    EXPECT_EQ(config->formats[1].frames[0].intervals, (std::vector<unsigned>{333333, 666666}));
    // A continuous range is offered as its minimum, default and maximum.
    EXPECT_EQ(config->formats[1].frames[1].intervals, (std::vector<unsigned>{333333, 666666, 1000000}));
    UvcGadget::configfs_free_uvc_function(config);

    // An empty camera list is a success, not an error.
    EXPECT_TRUE(uvc.AddFunctions({}));
    EXPECT_EQ(gadget.RemoveGadget(), USBG_SUCCESS);
    EXPECT_FALSE(m_root.Exists(GadgetController::CONFIGFS_USB_GADGET_PATH)) << "the UVC tree went with it";
}

// No camera is plugged here, so the lookup by id fails and AddFunctions reports it. The calls
// after it show that the failure leaves nothing half added: with no functions, enabling succeeds
// trivially.
TEST_F(UvcSetUpTest, AMissingCameraAddsNoFunction)
{
    GadgetController gadget;
    UvcDevice uvc(gadget);
    ASSERT_EQ(gadget.CreateGadget(), USBG_SUCCESS);
    LogCapture log("qvl.usbuvccreater");
    EXPECT_FALSE(uvc.AddFunctions({CAMERA_ID}));
    EXPECT_TRUE(log.Contains("uvc_find_device failed"));
    EXPECT_TRUE(uvc.AddFunctions({}));
    EXPECT_TRUE(uvc.EnableFunctions()) << "nothing to enable";
    EXPECT_EQ(uvc.FunctionCount(), 0u);
}

namespace
{
// The udev side of a host bus: the video4linux devices a test lists, the output node joining
// only from a given pass on. Everything else of the bus is absent.
class FakeVideoBus : public HW::IUsbHostBus
{
public:
    std::unique_ptr<HW::IUsbContext> OpenContext() override { return nullptr; }
    std::unique_ptr<HW::IDeviceEvents> OpenDeviceEvents() override { return nullptr; }
    int CountHidInterfaces(uint16_t, uint16_t) override { return 0; }
    int CountVideoDevices(uint16_t, uint16_t) override { return 0; }
    int CountAudioDevices(uint16_t, uint16_t) override { return 0; }
    int ResetDevice(uint8_t, uint8_t) override { return 0; }
    std::vector<HW::HidInterfaceInfo> EnumerateHid(uint16_t, uint16_t) override { return {}; }
    std::unique_ptr<HW::IHidHandle> OpenHid(const std::string&) override { return nullptr; }
    // Every call counts as a pass, whichever subsystem is asked for. Before listFromPass the
    // answer is an empty list with return value 0, so the caller sees "nothing yet" and not an
    // error.
    int EnumerateSubsystem(const std::string& subsystem, const std::vector<std::string>&,
                           std::vector<HW::UdevNode>& nodes) override
    {
        ++passes;
        nodes.clear();
        if (subsystem != "video4linux" || passes < listFromPass)
            return 0;
        const std::string camera = "usb:v0C45p6366d0100dcEFdsc02dp01ic0Eisc01ip00in00";
        // The order is deliberate: a node with the right id that cannot capture comes first, then
        // a capture node of another camera. Taking the first id match or the first capture node
        // would pick the wrong one.
        nodes.push_back({"/dev/video1", {{"device/modalias", camera}}});  // metadata, first in udev's order
        nodes.push_back(
            {"/dev/video3", {{"device/modalias", "usb:v046Dp0825d0100dcEFdsc02dp01ic0Eisc01ip00in00"}}});
        nodes.push_back({"/dev/video0", {{"device/modalias", camera}}});
        if (passes >= outputFromPass)
            nodes.push_back({"/dev/video2", {{"function_name", "uvc.0c45_6366_0"}}});
        return 0;
    }
    int passes = 0;
    // Passes count from 1, so the defaults list everything on the first call. With outputFromPass
    // at 3, the first two passes show the cameras but no output node.
    int listFromPass = 1;
    int outputFromPass = 1;
};

// Once the function is in the gadget: the kernel's side after the bind, the camera's two nodes
// (picture and metadata), another camera's, and the function's output node.
class BoundBoard : public UvcVideoBoard
{
public:
    BoundBoard()
    {
        nodes.AddNode("/dev/video0", SimVideoNodes::Kind_e::Capture);
        nodes.AddNode("/dev/video1", SimVideoNodes::Kind_e::Metadata);
        nodes.AddNode("/dev/video2", SimVideoNodes::Kind_e::Output);
        nodes.AddNode("/dev/video3", SimVideoNodes::Kind_e::Capture);
    }
    // The bus is a member, so the pointer is good only while this board lives.
    HW::IUsbHostBus* UsbHostBus() override { return &bus; }
    FakeVideoBus bus;
};
}  // namespace

TEST_F(UvcSetUpTest, EnableFindsTheNodesOnTheThirdPassAndStartsTheRelay)
{
    Plug("1-1.2", "camera");
    GadgetController gadget;
    UvcDevice uvc(gadget);
    ASSERT_EQ(gadget.CreateGadget(), USBG_SUCCESS);
    ASSERT_TRUE(uvc.AddFunctions({CAMERA_ID}));
    const std::string function = GadgetController::CONFIGFS_USB_GADGET_PATH + "/functions/uvc.0c45_6366_0";
    m_root.Write(function + "/control/bInterfaceNumber", "0\n");
    m_root.Write(function + "/streaming/bInterfaceNumber", "1\n");

    LogCapture log("qvl.usbuvccreater");
    // Created after AddFunctions, since its bus opens no USB context and serves just the node
    // lookup. It is also destroyed before uvc, which is why the functions are cleared by hand at
    // the end.
    BoundBoard bound;
    bound.bus.outputFromPass = 3;
    {
        ManualClockPump pump;
        ASSERT_TRUE(uvc.EnableFunctions());
    }
    // Two passes without the output node and one with it; the lookup stops as soon as both ends
    // are known.
    EXPECT_EQ(bound.bus.passes, 3);
    EXPECT_TRUE(log.Contains("Have tried 2 times to lookup the video devices"));
    EXPECT_TRUE(log.Contains("Found non-capture  device /dev/video1 with id 0c45:6366"));
    EXPECT_TRUE(log.Contains("Will setup a video stream path from /dev/video0 to /dev/video2"));
    EXPECT_EQ(uvc.FunctionCount(), 1u);
    EXPECT_EQ(bound.nodes.Gadget("/dev/video2").subscribed.size(), 6u) << "the relay listens to the host";

    // Clearing the functions ends the relay, seen from outside as the output node losing its event
    // subscriptions.
    uvc.ClearFunctions();
    EXPECT_EQ(uvc.FunctionCount(), 0u);
    EXPECT_TRUE(bound.nodes.Gadget("/dev/video2").subscribed.empty());
}

// The lookup is bounded: the list stays empty until pass 100, far beyond the limit, so enabling
// gives up after LOOKUP_PASSES and keeps no function.
TEST_F(UvcSetUpTest, NodesNeverFoundFailAfterSeventeenPasses)
{
    Plug("1-1.2", "camera");
    GadgetController gadget;
    UvcDevice uvc(gadget);
    ASSERT_EQ(gadget.CreateGadget(), USBG_SUCCESS);
    ASSERT_TRUE(uvc.AddFunctions({CAMERA_ID}));

    LogCapture log("qvl.usbuvccreater");
    BoundBoard bound;
    bound.bus.listFromPass = 100;  // udev lists nothing
    {
        ManualClockPump pump;
        EXPECT_FALSE(uvc.EnableFunctions());
    }
    EXPECT_EQ(bound.bus.passes, UvcCreater::LOOKUP_PASSES);
    EXPECT_TRUE(log.Contains("Failed to get device list."));
    EXPECT_TRUE(log.Contains("Setup stream path failed"));
    EXPECT_EQ(uvc.FunctionCount(), 0u);
}
