/*
 * Runs the libusb, libudev and hidapi code against a fake sysfs tree instead of real hardware.
 * Each test plugs fixtures through Add(), which turns a descriptor file into device, interface and
 * hidraw entries of the test bed, and then asks the hardware seam, a monitor, a parser or a lookup
 * what it sees. Sound and video nodes are not part of Add(), so the tests that need them describe
 * them by hand below the path it returns. The process must start with umockdev's preload library,
 * because that is what redirects the libraries' file access to the test bed.
 */
#include "usb/UsbCommon.h"

#include <umockdev.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hw/CLibUsbHostBus.h"
#include "hw/HardwareSeam.h"
#include "sim/models/SimUsbFixture.h"
#include "testing/Eventually.h"
#include "testing/TestPaths.h"
#include "usb/GadgetController.h"
#include "usb/UacFunction.h"
#include "usb/UacParser.h"
#include "usb/UsbDeviceMonitor.h"
#include "usb/UsbEarlyMonitor.h"
#include "usb/UvcCreater.h"
#include "usb/tests/MessageRecorder.h"
#include "usb/tests/UvcShippedBoard.h"
#include "usbgadget/GadgetError.h"

// The unit's side of the USB host (libusb, libudev, hidapi's hidraw back end, the audio class
// library) over a sysfs tree umockdev fakes, built from the simulated board's fixture files: the
// same descriptor bytes feed the libraries here and the bus model there.
namespace
{

// Gives two lower-case digits a byte with nothing between them, the form umockdev takes for a
// binary attribute. The zero padding keeps the bytes aligned: 9 and 2 become "0902", not "92".
std::string Hex(const std::vector<uint8_t>& bytes)
{
    std::string text;
    char pair[3];
    for (const uint8_t byte : bytes)
    {
        std::snprintf(pair, sizeof(pair), "%02x", byte);
        text += pair;
    }
    return text;
}

// Owns one test bed per test. Googletest builds a new object for each test, so the device tree and
// the hidraw numbering both start afresh.
class UsbHostMockTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // umockdev_in_mock_environment() only answers once a test bed exists.
        const char* preload = std::getenv("LD_PRELOAD");
        // Without the preload library the tests would look at the machine's own devices. The fatal
        // failure leaves SetUp() at once and the test body does not run.
        if (!preload || !std::strstr(preload, "libumockdev-preload"))
            GTEST_FAIL() << "run under umockdev's preload library (ctest sets LD_PRELOAD)";
        // Drops any substitute hardware, so that the seam's calls reach the real libraries, which
        // then read the test bed.
        HW::CHardwareSeam::Install(nullptr);
        m_testbed = umockdev_testbed_new();
    }
    void TearDown() override
    {
        // TearDown() also runs after SetUp() has failed, when no test bed was made and the pointer
        // is still null.
        if (m_testbed)
            g_object_unref(m_testbed);
    }

    // Plugs a fixture at busId ("1-1", "1-3.2") on bus 1; its HID interfaces get hidraw nodes.
    // Returns the device's sysfs path.
    std::string Add(const std::string& busId, const std::string& fixtureName, int devnum)
    {
        // Load and descriptor errors are reported with EXPECT, since the fatal assertions of
        // googletest cannot be used in a function that returns a value. Add() therefore carries on
        // after a failure, and the test is still marked as failed.
        SimUsbFixture fixture;
        std::string error;
        EXPECT_TRUE(fixture.Load(std::string(QVL_USB_FIXTURE_DIR) + "/" + fixtureName + ".usb", error))
            << error;
        HW::UsbDeviceDescriptor device;
        HW::UsbConfigDescriptor config;
        EXPECT_EQ(fixture.DeviceDescriptor(device), 0);
        EXPECT_EQ(fixture.ConfigDescriptor(0, config), 0);

        // "1-3.2" hangs below "1-3".
        std::string path = "/devices/pci0000:00/0000:00:14.0/usb1";
        // Adds one directory for each hub above the device by cutting the bus id at every dot. For
        // "1-3.2.4" the loop appends "/1-3" and "/1-3.2", and the line after it appends the device
        // itself.
        for (size_t dot = busId.find('.'); dot != std::string::npos; dot = busId.find('.', dot + 1))
            path += "/" + busId.substr(0, dot);
        path += "/" + busId;
        char node[32];
        std::snprintf(node, sizeof(node), "bus/usb/001/%03d", devnum);
        char ids[64];
        std::snprintf(ids, sizeof(ids), "A: idVendor=%04x\nA: idProduct=%04x\n", device.idVendor,
                      device.idProduct);
        std::string description;
        std::vector<std::string> hidraws;
        for (size_t i = 0; i < config.interfaces.size(); ++i)
        {
            // Only an interface whose first alternate setting has class 3, HID, gets entries here.
            // A test that needs another kind of interface in sysfs, such as the camera's, has to
            // describe it itself.
            if (config.interfaces[i].empty() || config.interfaces[i][0].bInterfaceClass != 3)
                continue;
            char hid[96];
            // The counter runs across all devices of a test, so no two HID interfaces share a
            // name. It is raised here and the node below uses the value less one: the first
            // interface gets suffix 0001 and hidraw0, the second 0002 and hidraw1.
            std::snprintf(hid, sizeof(hid), "0003:%04X:%04X.%04zX", device.idVendor, device.idProduct,
                          ++m_hidCount);
            char hidId[64];
            std::snprintf(hidId, sizeof(hidId), "HID_ID=0003:0000%04X:0000%04X", device.idVendor,
                          device.idProduct);
            // The index in the configuration serves as the interface number, both in the directory
            // name and in bInterfaceNumber. For the second interface of "1-3" the directory is
            // "1-3:1.1".
            const std::string interface = path + "/" + busId + ":1." + std::to_string(i);
            const std::string raw = "hidraw" + std::to_string(m_hidCount - 1);
            hidraws.push_back("/sys" + interface + "/" + hid + "/hidraw/" + raw);
            description += "P: " + interface + "/" + hid + "/hidraw/" + raw + "\nN: " + raw +
                           "\nE: DEVNAME=/dev/" + raw + "\nE: SUBSYSTEM=hidraw\n\n";
            description += "P: " + interface + "/" + hid + "\nE: SUBSYSTEM=hid\nE: " + hidId +
                           "\nE: HID_NAME=fixture " + fixtureName + "\nE: HID_UNIQ=\n\n";
            description += "P: " + interface +
                           "\nE: DEVTYPE=usb_interface\nE: SUBSYSTEM=usb\nA: bInterfaceNumber=0" +
                           std::to_string(i) + "\nA: bInterfaceClass=03\n\n";
        }
        // Adding 12 to node skips "bus/usb/001/" and leaves the padded number, so devnum 3 gives
        // DEVNUM=003 while the devnum attribute is plain 3. devpath is the bus id without its
        // first two characters, "3.2" for "1-3.2", which relies on a one-digit bus. The minor
        // number counts from zero on bus 1, hence devnum - 1.
        description += "P: " + path + "\nN: " + node + "\nE: DEVNAME=/dev/" + node +
                       "\nE: DEVTYPE=usb_device\nE: SUBSYSTEM=usb\nE: BUSNUM=001\nE: DEVNUM=" + (node + 12) +
                       "\nA: busnum=1\nA: devnum=" + std::to_string(devnum) +
                       "\nA: speed=480\nA: bConfigurationValue=1\nA: devpath=" + busId.substr(2) +
                       "\nA: dev=189:" + std::to_string(devnum - 1) + "\n" + ids +
                       "H: descriptors=" + Hex(fixture.Descriptors()) + "\n";
        GError* gerror = nullptr;
        if (!umockdev_testbed_add_from_string(m_testbed, description.c_str(), &gerror))
        {
            ADD_FAILURE() << (gerror ? gerror->message : "umockdev_testbed_add_from_string failed");
            g_clear_error(&gerror);
        }
        // hidapi reads the ids through the node's "device" link, which sysfs has and umockdev
        // does not make.
        for (const auto& raw : hidraws)
            umockdev_testbed_set_attribute_link(m_testbed, raw.c_str(), "device", "../..");
        // The prefix suits umockdev's calls on a single device. A description's "P:" line wants
        // the path without it, so tests that extend the tree cut the first four characters off.
        return "/sys" + path;
    }

    UMockdevTestbed* m_testbed = nullptr;
    // HID interfaces added so far in this test; the order of the Add() calls thus decides which
    // hidraw number a device gets.
    size_t m_hidCount = 0;
};

TEST_F(UsbHostMockTest, ClassTestsFindTheKeyboardAndTheHeadset)
{
    // The order matters for the node names checked at the end: the keyboard takes hidraw0, the
    // headset has no HID interface and takes none, and the second keyboard gets hidraw1 and
    // hidraw2.
    Add("1-1", "keyboard", 2);
    Add("1-2", "headset", 3);
    Add("1-3", "keyboard2", 4);
    struct Case
    {
        UsbDeviceId_t id;
        bool hid;
        bool audio;
        int hidInterfaces;
    };
    const Case cases[] = {
        {{0x046d, 0xc31c}, true, false, 1},
        {{0x0d8c, 0x000c}, false, true, 0},
        {{0x1a2c, 0x2d23}, true, false, 2},
        {{0x046d, 0xc31d}, false, false, 0},  // nobody's ids
        // The libraries take a zero id as "any device": a departure's zero id must still find none.
        {{0x0000, 0x0000}, false, false, 0},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(HasHidFunctions(c.id), c.hid) << std::hex << c.id.vendorId << ":" << c.id.productId;
        EXPECT_EQ(HasUacFunctions(c.id), c.audio) << std::hex << c.id.vendorId << ":" << c.id.productId;
        EXPECT_FALSE(HasUvcFunctions(c.id));
        EXPECT_EQ(HW::CHardwareSeam::UsbHostBus().CountHidInterfaces(c.id.vendorId, c.id.productId),
                  c.hidInterfaces);
    }
    // The relays' sources: hidapi's hidraw nodes, with the interface each belongs to.
    const auto interfaces = HW::CHardwareSeam::UsbHostBus().EnumerateHid(0x1a2c, 0x2d23);
    ASSERT_EQ(interfaces.size(), 2u);
    std::vector<std::pair<std::string, int>> found;
    for (const auto& info : interfaces)
        found.push_back({info.path, info.interfaceNumber});
    // Sorted because the test does not rely on the order in which hidapi lists the nodes.
    std::sort(found.begin(), found.end());
    const std::vector<std::pair<std::string, int>> expected = {{"/dev/hidraw1", 0}, {"/dev/hidraw2", 1}};
    EXPECT_EQ(found, expected);
    EXPECT_EQ(interfaces[0].vendorId, 0x1a2c);
    EXPECT_EQ(interfaces[0].productId, 0x2d23);
}

TEST_F(UsbHostMockTest, MonitorReportsThePresentDevicesWithTheirBusIds)
{
    Add("1-1", "keyboard", 2);
    Add("1-2", "headset", 3);
    Add("1-3", "hub", 4);
    Add("1-3.2", "mouse", 5);
    // Declared before the monitor and handed over by reference: the messages land in this object,
    // and it outlives the monitor that calls it.
    MessageRecorder<UsbDeviceNotifyMsg_t> recorder;
    UsbDeviceMonitor monitor;
    (void)monitor.SubscribeNotifyMsg(std::ref(recorder));
    // Stopping right after the start is enough here, because the devices already present must have
    // been reported by the time StopMonitor() returns. No wait is needed before the messages are
    // read.
    monitor.StartMonitor();
    monitor.StopMonitor();
    std::vector<UsbDeviceNotifyMsg_t> messages = recorder.Messages();
    std::sort(messages.begin(), messages.end(),
              [](const UsbDeviceNotifyMsg_t& a, const UsbDeviceNotifyMsg_t& b) { return a.busId < b.busId; });
    // Bus id, device address, type and product id, in bus id order to match the sorted messages.
    // The addresses are the device numbers given to Add().
    const std::vector<std::tuple<std::string, uint8_t, UsbDeviceType_e, uint16_t>> expected = {
        {"1-1", 2, USB_DEVICE_TYPE_KEYBOARD, 0xc31c},
        {"1-2", 3, USB_DEVICE_TYPE_AUDIO, 0x000c},
        {"1-3", 4, USB_DEVICE_TYPE_OTHER, 0x0610},
        {"1-3.2", 5, USB_DEVICE_TYPE_MOUSE, 0x2510},
    };
    ASSERT_EQ(messages.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i)
    {
        EXPECT_EQ(messages[i].busId, std::get<0>(expected[i]));
        EXPECT_EQ(messages[i].busNumber, 1u);
        EXPECT_EQ(messages[i].deviceAddress, std::get<1>(expected[i]));
        EXPECT_EQ(messages[i].type, std::get<2>(expected[i])) << messages[i].busId;
        EXPECT_EQ(messages[i].id.productId, std::get<3>(expected[i]));
        EXPECT_TRUE(messages[i].attach);
    }
}

// libusb follows umockdev's kernel events, so arrivals and departures after the start show too.
TEST_F(UsbHostMockTest, MonitorFollowsArrivalAndDeparture)
{
    MessageRecorder<UsbDeviceNotifyMsg_t> recorder;
    UsbDeviceMonitor monitor;
    (void)monitor.SubscribeNotifyMsg(std::ref(recorder));
    monitor.StartMonitor();
    const std::string storage = Add("1-4", "storage", 6);
    // The arrival must be recorded before the device is taken away, otherwise the monitor might
    // find it gone while still reading its descriptors.
    ASSERT_TRUE(recorder.WaitFor(1));
    // umockdev removes a device silently: the kernel's "remove" comes first, as on a real unplug.
    umockdev_testbed_uevent(m_testbed, storage.c_str(), "remove");
    umockdev_testbed_remove_device(m_testbed, storage.c_str());
    ASSERT_TRUE(recorder.WaitFor(2));
    monitor.StopMonitor();
    const std::vector<UsbDeviceNotifyMsg_t> messages = recorder.Messages();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_TRUE(messages[0].attach);
    EXPECT_EQ(messages[0].busId, "1-4");
    EXPECT_EQ(messages[0].id, (UsbDeviceId_t{0x0781, 0x5567}));
    EXPECT_EQ(messages[0].type, USB_DEVICE_TYPE_OTHER);
    EXPECT_FALSE(messages[1].attach);
    EXPECT_EQ(messages[1].busId, "1-4");
    EXPECT_EQ(messages[1].deviceAddress, 6u);
    // A departure carries a zero id, so a subscriber has to recognise the device by its bus id or
    // address, which are still filled in.
    EXPECT_EQ(messages[1].id, UsbDeviceId_t{});
}

TEST_F(UsbHostMockTest, KernelAddReachesTheEarlyMonitor)
{
    // Plugged before the monitor starts, and not reported for that: the first message expected
    // below is the headset's.
    const std::string keyboard = Add("1-1", "keyboard", 2);
    MessageRecorder<UsbEarlyNotifyMsg_t> recorder;
    UsbEarlyMonitor early;
    (void)early.SubscribeNotifyMsg(std::ref(recorder));
    early.StartMonitor();
    // umockdev announces a device it adds with "add", as the kernel does.
    Add("1-2", "headset", 3);
    umockdev_testbed_uevent(m_testbed, keyboard.c_str(), "change");
    umockdev_testbed_uevent(m_testbed, (keyboard + "/1-1:1.0").c_str(), "add");
    // The "change" event and the interface's "add" must give no message. This last "add" of a
    // whole device marks the end: once its message is in, the two events before it have been
    // handled, so a count of two shows that they were passed over.
    umockdev_testbed_uevent(m_testbed, keyboard.c_str(), "add");
    ASSERT_TRUE(recorder.WaitFor(2));
    early.StopMonitor();
    const std::vector<UsbEarlyNotifyMsg_t> messages = recorder.Messages();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].busId, "1-2");
    EXPECT_EQ(messages[1].busId, "1-1");
}

// libusb's endpoints and class-specific bytes reach the audio parser as the bus model gives them.
TEST_F(UsbHostMockTest, TheHeadsetsStreamsReadThroughLibusb)
{
    Add("1-2", "headset", 3);
    UacParser parser;
    ASSERT_TRUE(parser.Start(0x0d8c, 0x000c));
    // The microphone's endpoint 0x82 has the direction bit for input set, the speaker's 0x01 does
    // not. The sizes fit the formats: 48 samples a millisecond of two bytes make 96 bytes for one
    // channel and 192 for two.
    const std::vector<AudioStreamInfo> mic = {{0x82, 2, 1, 96, {{1, 1, 2, 16, 1, 0, 0, {48000}}}}};
    const std::vector<AudioStreamInfo> speaker = {{0x01, 1, 1, 192, {{1, 2, 2, 16, 1, 0, 0, {48000}}}}};
    EXPECT_EQ(parser.GetMicStreams(), mic);
    EXPECT_EQ(parser.GetSpeakerStreams(), speaker);
}

// The unit's udev side of the card lookups: the headset's card below its USB device, a card of
// no USB device before it.
TEST_F(UsbHostMockTest, TheHeadsetsCardIsFoundBelowItsUsbDevice)
{
    const std::string usb = Add("1-2", "headset", 3).substr(4);  // without "/sys"
    std::string description =
        "P: /devices/platform/sound/card0\nE: SUBSYSTEM=sound\nA: id=PCH\n\n"
        "P: /devices/platform/sound/card0/pcmC0D0p\nN: snd/pcmC0D0p\n"
        "E: DEVNAME=/dev/snd/pcmC0D0p\nE: SUBSYSTEM=sound\n\n";
    description += "P: " + usb + "/sound/card1\nE: SUBSYSTEM=sound\nA: id=Headset\n\n";
    description += "P: " + usb + "/sound/card1/controlC1\nN: snd/controlC1\nE: DEVNAME=/dev/snd/controlC1\n" +
                   "E: SUBSYSTEM=sound\n\n";
    description += "P: " + usb + "/sound/card1/pcmC1D3c\nN: snd/pcmC1D3c\nE: DEVNAME=/dev/snd/pcmC1D3c\n" +
                   "E: SUBSYSTEM=sound\n\n";
    GError* gerror = nullptr;
    ASSERT_TRUE(umockdev_testbed_add_from_string(m_testbed, description.c_str(), &gerror))
        << (gerror ? gerror->message : "");

    std::vector<HW::SoundDevice> devices;
    ASSERT_EQ(HW::CHardwareSeam::SoundCards().EnumerateSoundDevices(devices), 0);
    // Looked up by its id, as card0 is in the list too and the order is not taken for granted. The
    // description gives card1 no vendor or product, so those checked below come from the USB
    // device above it.
    const auto card =
        std::find_if(devices.begin(), devices.end(), [](const auto& d) { return d.id == "Headset"; });
    ASSERT_NE(card, devices.end());
    EXPECT_EQ(card->sysName, "card1");
    EXPECT_EQ(card->sysNum, "1");
    EXPECT_EQ(card->usbVendor, "0d8c");
    EXPECT_EQ(card->usbProduct, "000c");

    UacFunction function(UacFuncConfig{});
    // Card 1 and device 3 come from the capture node pcmC1D3c; the card's control node has no
    // device number to offer.
    EXPECT_EQ(function.FindSrcSoundDevicePath(0x0d8c, 0x000c), "hw:1,3");
    // No sound card hangs below a device with these ids, and the answer is then "hw:0,0" rather
    // than an empty string.
    EXPECT_EQ(function.FindSrcSoundDevicePath(0x046d, 0xc31c), "hw:0,0");
}

// The unit's udev side of the camera relay's node lookup: the camera's nodes report the USB
// interface's modalias through their "device" link, the gadget's output node its function. The
// set-up's lookup finds them through libudev, and asks the nodes themselves (the shipped board's,
// made by the same camera plugged there) which one captures pictures.
TEST_F(UsbHostMockTest, TheLookupFindsTheVideoNodesByModaliasAndFunctionName)
{
    const std::string usb = Add("1-2", "camera", 3).substr(4);  // without "/sys"
    const std::string interface = usb + "/1-2:1.0";
    // Here the ids are in upper-case hex, v0C45p6366, while the gadget's function name further
    // down has them in lower case. Both have to lead back to the pair 0x0c45 and 0x6366 that the
    // lookup is given.
    const std::string modalias = "usb:v0C45p6366d0100dcEFdsc02dp01ic0Eisc01ip00in00";
    std::string description =
        "P: " + interface + "\nE: DEVTYPE=usb_interface\nE: SUBSYSTEM=usb\nA: modalias=" + modalias + "\n\n";
    for (const std::string node : {"video0", "video1"})  // pictures, then metadata
        description += "P: " + interface + "/video4linux/" + node + "\nN: " + node + "\nE: DEVNAME=/dev/" +
                       node + "\nE: SUBSYSTEM=video4linux\n\n";
    description +=
        "P: /devices/platform/gadget.0/video4linux/video2\nN: video2\nE: DEVNAME=/dev/video2\n"
        "E: SUBSYSTEM=video4linux\nA: function_name=uvc.0c45_6366_0\n\n";
    GError* gerror = nullptr;
    ASSERT_TRUE(umockdev_testbed_add_from_string(m_testbed, description.c_str(), &gerror))
        << (gerror ? gerror->message : "");
    // sysfs links a node to its interface; umockdev does not.
    for (const std::string node : {"video0", "video1"})
        umockdev_testbed_set_attribute_link(m_testbed, ("/sys" + interface + "/video4linux/" + node).c_str(),
                                            "device", "../..");

    std::vector<HW::UdevNode> nodes;
    ASSERT_EQ(HW::CHardwareSeam::UsbHostBus().EnumerateSubsystem("video4linux",
                                                                 {"function_name", "device/modalias"}, nodes),
              0);
    // Returns an empty node when nothing matches, so a missing device fails the comparison of
    // attributes instead of reading past the end of the list.
    const auto find = [&](const std::string& devNode)
    {
        const auto node = std::find_if(nodes.begin(), nodes.end(),
                                       [&](const HW::UdevNode& n) { return n.devNode == devNode; });
        return node != nodes.end() ? *node : HW::UdevNode{};
    };
    const HW::UdevNode camera = find("/dev/video0");
    // The whole map is compared, so an attribute the node lacks must be left out, not listed as
    // empty: video0 has no function_name, and video2 below has no modalias.
    EXPECT_EQ(camera.attributes, (std::map<std::string, std::string>{{"device/modalias", modalias}}));
    const HW::UdevNode output = find("/dev/video2");
    EXPECT_EQ(output.attributes, (std::map<std::string, std::string>{{"function_name", "uvc.0c45_6366_0"}}));
    EXPECT_EQ(nodes.size(), 3u) << "the video4linux subsystem only";

    // The lookup over the unit's udev, the nodes and the camera's descriptors the board's.
    HW::CLibUsbHostBus unit;
    UvcShippedBoard board;
    ASSERT_TRUE(board.Started());
    board.enumerate = [&](const std::string& subsystem, const std::vector<std::string>& attributes,
                          std::vector<HW::UdevNode>& found)
    { return unit.EnumerateSubsystem(subsystem, attributes, found); };
    // The board has the camera at "1-1.3" and the test bed has it at "1-2". That does no harm, as
    // the lookup is given only the vendor and product ids.
    ASSERT_TRUE(board.Usb({{"op", "usb.plug"}, {"busid", "1-1.3"}, {"fixture", "camera"}})["ok"]);
    GadgetController gadget;
    // The steps build on each other: the functions are added to an existing gadget, the lookup
    // pairs the camera with its function, and only then is there a path to read.
    ASSERT_EQ(gadget.CreateGadget(), UsbGadget::USBG_SUCCESS);
    UvcCreater creater({0x0c45, 0x6366}, gadget);
    ASSERT_EQ(creater.AddUvcFunctions(), 0);
    ASSERT_TRUE(creater.LookupSourceAndSinkDevices());
    UsbFunctionPath_t path;
    ASSERT_TRUE(creater.GetUvcFunctionPath(path));
    // video0 and video1 share one modalias, so udev alone cannot tell them apart; the choice of
    // video0 comes from asking the nodes which one captures pictures.
    EXPECT_EQ(path.sourcePath, "/dev/video0");
    EXPECT_EQ(path.gadgetPath, "/dev/video2");
}

}  // namespace
