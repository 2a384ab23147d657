// The USB host bus model: its description, its fixtures and the control ops qvlsim sends.
#include "sim/models/SimUsbBus.h"

#include <cstdio>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "sim/SimControlClient.h"
#include "sim/tests/SimBoardFixture.h"
#include "testing/Eventually.h"
#include "testing/ManualClockScope.h"

namespace
{

class SimUsbBusTest : public SimBoardFixture
{
protected:
    void SetUp() override
    {
        SimBoardFixture::SetUp();
        CopyShippedDescription();
    }
};

TEST_F(SimUsbBusTest, DescriptionRefusals)
{
    const struct
    {
        const char* name;
        const char* models;
        bool starts;
    } cases[] = {
        {"shipped fixtures", R"([{"type": "usbbus", "devices": [{"busid": "1-1", "fixture": "hub"}]}])",
         true},
        {"two bus models", R"([{"name": "a", "type": "usbbus"}, {"name": "b", "type": "usbbus"}])", false},
        {"a relative fixture folder", R"([{"type": "usbbus", "fixtures": "etc/usb"}])", false},
        {"an unknown fixture", R"([{"type": "usbbus", "devices": [{"busid": "1-1", "fixture": "toaster"}]}])",
         false},
        {"a supply line that is no number", R"([{"type": "usbbus", "powerLine": "350"}])", false},
        {"a bus id twice",
         R"([{"type": "usbbus", "devices": [{"busid": "1-1", "fixture": "hub"}, {"busid": "1-1", "fixture": "mouse"}]}])",
         false},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(StartBoard(nlohmann::json::parse(c.models)), c.starts) << c.name;
        m_board.reset();
    }
}

// Through the board's control socket, as qvlsim drives it.
TEST_F(SimUsbBusTest, ControlSocketPlugsAndUnplugs)
{
    ASSERT_TRUE(StartBoard(nlohmann::json::parse(R"([{"name": "usb", "type": "usbbus"}])")));
    SimControlClient client;
    ASSERT_TRUE(client.ConnectRoot(m_root, 5000));
    const auto request = [&](nlohmann::json body)
    {
        body["model"] = "usb";
        nlohmann::json reply;
        EXPECT_TRUE(client.Request(body, reply));
        return reply;
    };
    EXPECT_EQ(request({{"op", "usb.plug"}, {"busid", "1-1"}, {"fixture", "hub"}})["address"], 2);
    EXPECT_EQ(request({{"op", "usb.plug"}, {"busid", "1-1.4"}, {"fixture", "keyboard"}})["address"], 3);
    for (const char* busId :
         {"1-1", "0-1", "1-", "-1", "1-0", "1-256", "256-1", "1-1..2", "x-1", "1-1.1.1.1.1.1.1.1"})
    {
        const auto reply = request({{"op", "usb.plug"}, {"busid", busId}, {"fixture", "mouse"}});
        EXPECT_FALSE(reply.value("ok", true)) << busId;
    }
    // A fixture is a plain name inside the fixture folder, never a path out of it.
    for (const char* fixture : {"../../simboard.json", "/etc/passwd", "", ".hidden", "toaster"})
        EXPECT_FALSE(request({{"op", "usb.plug"}, {"busid", "2-1"}, {"fixture", fixture}}).value("ok", true))
            << fixture;
    EXPECT_TRUE(request({{"op", "usb.unplug"}, {"busid", "1-1"}}).value("ok", false));
    EXPECT_FALSE(request({{"op", "usb.unplug"}, {"busid", "1-1"}}).value("ok", true));
    const auto state = request({{"op", "usb.state"}});
    ASSERT_EQ(state["devices"].size(), 1u);
    EXPECT_EQ(state["devices"][0]["busid"], "1-1.4");
    EXPECT_EQ(state["devices"][0]["fixture"], "keyboard");
    EXPECT_EQ(state["devices"][0]["idVendor"], 0x046d);
    EXPECT_EQ(state["devices"][0]["idProduct"], 0xc31c);
}

TEST_F(SimUsbBusTest, FixturesReadLikeLibusbReadsDescriptors)
{
    SimUsbFixture fixture;
    std::string error;
    ASSERT_TRUE(
        fixture.Load(TestBoardRoot::SimulatedBoardDir() + "/etc/quorvale/simboard/usb/webcam.usb", error))
        << error;
    HW::UsbConfigDescriptor config;
    ASSERT_EQ(fixture.ConfigDescriptor(0, config), 0);
    ASSERT_EQ(config.interfaces.size(), 4u);
    EXPECT_EQ(config.interfaces[1].size(), 2u);  // two alternate settings
    EXPECT_EQ(config.interfaces[3][1].bAlternateSetting, 1u);
    EXPECT_EQ(fixture.ConfigDescriptor(1, config), HW::USB_ERROR_NOT_FOUND);
    std::string text;
    EXPECT_FALSE(fixture.String(1, text));
    EXPECT_TRUE(fixture.String(2, text));
    EXPECT_EQ(text, "Webcam C270");

    for (const char* bad : {"12 01 zz", "1201", "string 0 x", "string 256 x", "string x"})
        EXPECT_FALSE(fixture.Parse(bad, error)) << bad;
    // A block of length 0 inside a configuration must not loop or read past the end.
    ASSERT_TRUE(
        fixture.Parse("12 01 00 02 00 00 00 40 34 12 78 56 00 01 00 00 00 01\n"
                      "09 02 0c 00 01 01 00 a0 32 00 04 00\n",
                      error));
    EXPECT_EQ(fixture.ConfigDescriptor(0, config), HW::USB_ERROR_IO);
    // A configuration claiming more bytes than the device sends.
    ASSERT_TRUE(fixture.Parse(
        "12 01 00 02 00 00 00 40 34 12 78 56 00 01 00 00 00 01\n09 02 ff 00 01 01 00 a0 32\n", error));
    EXPECT_EQ(fixture.ConfigDescriptor(0, config), HW::USB_ERROR_IO);
}

// An audio device is one the audio class library lists, as on the unit: an audio-control and a
// streaming interface are not enough without the control's class-specific header, nor with the
// streaming interface before the control.
TEST_F(SimUsbBusTest, AudioDevicesAreTheOnesTheAudioClassLibraryLists)
{
    const std::string folder = "/etc/quorvale/simboard/usb/";
    const std::string device = "12 01 00 02 00 00 00 40 34 12 %02x 00 00 01 00 00 00 01\n";
    const auto write = [&](const std::string& name, uint8_t product, const std::string& config)
    {
        char line[64];
        std::snprintf(line, sizeof(line), device.c_str(), product);
        m_tree->Write(folder + name + ".usb", line + config);
    };
    // Control, then streaming with an isochronous endpoint: no class-specific byte at all.
    write("bareaudio", 1,
          "09 02 2d 00 02 01 00 80 32\n09 04 00 00 00 01 01 00 00\n"
          "09 04 01 00 00 01 02 00 00\n09 04 01 01 01 01 02 00 00\n09 05 84 05 40 00 04 00 00\n");
    // Streaming first, then a control with a header naming it.
    write("streamingfirst", 2,
          "09 02 24 00 02 01 00 80 32\n09 04 00 00 00 01 02 00 00\n"
          "09 04 01 00 00 01 01 00 00\n09 24 01 00 01 09 00 01 00\n");
    ASSERT_TRUE(StartBoard(nlohmann::json::parse(R"([{"name": "usb", "type": "usbbus"}])")));
    SimUsbBus& bus = *m_board->ModelAs<SimUsbBus>("usb");
    const struct
    {
        const char* fixture;
        uint16_t vendor, product;
        int audio;
    } cases[] = {
        {"headset", 0x0d8c, 0x000c, 1},
        {"webcam", 0x046d, 0x0825, 1},
        {"keyboard", 0x046d, 0xc31c, 0},
        {"bareaudio", 0x1234, 0x0001, 0},
        {"streamingfirst", 0x1234, 0x0002, 0},
    };
    uint8_t port = 1;
    for (const auto& c : cases)
    {
        std::string error;
        ASSERT_TRUE(bus.Plug("1-" + std::to_string(port++), c.fixture, error)) << c.fixture << ": " << error;
        EXPECT_EQ(bus.CountAudioDevices(c.vendor, c.product), c.audio) << c.fixture;
    }
}

// HID interfaces as hidraw gives them: a node per interface, the fixture's report descriptor,
// each fed report read whole (cut to the reader's buffer), at most 64 queued, nothing once gone.
TEST_F(SimUsbBusTest, HidInterfacesGiveDescriptorsAndFedReports)
{
    ASSERT_TRUE(StartBoard(nlohmann::json::parse(R"([{"name": "usb", "type": "usbbus"}])")));
    auto& bus = *m_board->ModelAs<SimUsbBus>("usb");
    std::string error;
    ASSERT_TRUE(bus.Plug("1-1", "keyboard", error)) << error;
    ASSERT_TRUE(bus.Plug("1-2", "kbdmouse", error)) << error;
    ASSERT_TRUE(bus.Unplug("1-1"));
    ASSERT_TRUE(bus.Plug("1-3", "mouse", error)) << error;
    // The lowest free number, as the kernel hands them out.
    const auto interfaces = bus.EnumerateHid(0x248a, 0x8367);
    ASSERT_EQ(interfaces.size(), 2u);
    EXPECT_EQ(interfaces[0].path, "/dev/hidraw1");
    EXPECT_EQ(interfaces[0].interfaceNumber, 0);
    EXPECT_EQ(interfaces[1].path, "/dev/hidraw2");
    EXPECT_EQ(interfaces[1].interfaceNumber, 1);
    EXPECT_EQ(bus.EnumerateHid(0x093a, 0x2510)[0].path, "/dev/hidraw0");
    EXPECT_EQ(bus.HandleControl({{"model", "usb"}, {"op", "usb.state"}})["devices"][0]["hidraw"],
              nlohmann::json::array({"/dev/hidraw1", "/dev/hidraw2"}));
    EXPECT_EQ(bus.OpenHid("/dev/hidraw9"), nullptr);

    const auto mouse = bus.OpenHid("/dev/hidraw2");
    ASSERT_NE(mouse, nullptr);
    uint8_t buffer[64];
    ASSERT_EQ(mouse->GetReportDescriptor(buffer, sizeof(buffer)), 52);
    EXPECT_EQ(buffer[3], 0x02);  // usage: mouse
    EXPECT_EQ(mouse->ReadTimeout(buffer, sizeof(buffer), 0), 0);
    for (int i = 0; i < 70; ++i)
        EXPECT_EQ(bus.FeedHidReport("1-2", 1, {static_cast<uint8_t>(i), 1, 2, 3}), 1u);
    EXPECT_EQ(bus.FeedHidReport("1-2", 0, {9}), 0u);  // the keyboard interface is not open
    EXPECT_EQ(mouse->ReadTimeout(buffer, 2, 0), 2);
    EXPECT_EQ(buffer[0], 0);
    int queued = 1;
    while (mouse->ReadTimeout(buffer, sizeof(buffer), 0) == 4)
        ++queued;
    EXPECT_EQ(queued, 64);
    EXPECT_EQ(buffer[0], 63);

    const auto bad = bus.HandleControl(
        {{"model", "usb"}, {"op", "usb.hid.report"}, {"busid", "1-2"}, {"interface", 1}, {"data", {1, 256}}});
    EXPECT_FALSE(bad.value("ok", true));
    ASSERT_TRUE(bus.Unplug("1-2"));
    EXPECT_EQ(mouse->ReadTimeout(buffer, sizeof(buffer), 0), -1);
    EXPECT_EQ(mouse->GetReportDescriptor(buffer, sizeof(buffer)), -1);
}

// The ports' supply line: its fall takes every device off the bus as an unplug does (children
// before their hub), its rise brings them back at their bus ids; the level it starts at acts
// on nothing.
TEST_F(SimUsbBusTest, SupplyLineTakesTheDevicesAndBringsThemBack)
{
    const ManualClockScope clock;
    const std::string vbus = "/sys/class/gpio/gpio350/value";
    m_tree->Write(vbus, "0\n");
    ASSERT_TRUE(StartBoard(nlohmann::json::parse(R"([{"name": "usb", "type": "usbbus", "powerLine": 350,
        "devices": [{"busid": "1-1", "fixture": "hub"}, {"busid": "1-1.2", "fixture": "keyboard"},
                    {"busid": "1-1.3", "fixture": "mouse"}]}])")));
    SimUsbBus& bus = *m_board->ModelAs<SimUsbBus>("usb");
    const auto busIds = [&]
    {
        std::vector<std::string> ids;
        for (const auto& device : bus.Devices())
            ids.push_back(device.busId + "=" + device.fixtureName);
        return ids;
    };
    const std::vector<std::string> all{"1-1=hub", "1-1.2=keyboard", "1-1.3=mouse"};
    const auto state = [&] { return m_board->HandleControl({{"model", "usb"}, {"op", "usb.state"}}); };
    // The model hears each write of the line at once: no clock has to move.
    const auto settle = [&](int powerCuts, bool powered)
    {
        return Eventually([&] { return state()["powerCuts"] == powerCuts && state()["powered"] == powered; });
    };
    auto events = bus.OpenDeviceEvents();
    auto monitor = events->MonitorFromNetlink("kernel");
    ASSERT_TRUE(monitor && monitor->FilterSubsystemDevtype("usb", "usb_device") == 0 &&
                monitor->EnableReceiving() == 0);
    const auto received = [&]
    {
        std::vector<std::string> seen;
        for (HW::DeviceEvent event; monitor->Receive(event);)
            seen.push_back(event.action + " " + event.sysName);
        return seen;
    };

    // The driver switches the supply on at start: nothing changes.
    m_tree->Write(vbus, "1\n");
    ASSERT_TRUE(settle(0, true));
    EXPECT_EQ(busIds(), all);

    // The model takes the level first, then unplugs or plugs the devices one by one.
    m_tree->Write(vbus, "0\n");
    ASSERT_TRUE(settle(1, false));
    EXPECT_TRUE(Eventually([&] { return busIds().empty(); }));
    EXPECT_EQ(received(), (std::vector<std::string>{"unbind 1-1.3", "remove 1-1.3", "unbind 1-1.2", "remove 1-1.2",
                                                    "unbind 1-1", "remove 1-1"}));

    // A file being rewritten reads as no level, which changes nothing.
    m_tree->Write(vbus, "");
    m_tree->Write(vbus, "1\n");
    ASSERT_TRUE(settle(1, true));
    EXPECT_TRUE(Eventually([&] { return busIds() == all; }));
    EXPECT_EQ(busIds(), all);
    EXPECT_EQ(received(), (std::vector<std::string>{"add 1-1", "bind 1-1", "add 1-1.2", "bind 1-1.2", "add 1-1.3",
                                                    "bind 1-1.3"}));
}

}  // namespace
