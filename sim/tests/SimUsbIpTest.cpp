// The USB/IP model's description: what the board refuses to start with.
#include "sim/models/SimUsbIp.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "sim/tests/SimBoardFixture.h"

namespace
{

class SimUsbIpTest : public SimBoardFixture
{
};

TEST_F(SimUsbIpTest, DescriptionRefusals)
{
    const struct
    {
        const char* name;
        const char* models;
        bool starts;
    } cases[] = {
        {"defaults", R"([{"type": "usbip"}])", true},
        {"two models of the kernel side",
         R"([{"name": "a", "type": "usbip"}, {"name": "b", "type": "usbip"}])", false},
        {"an odd port count", R"([{"type": "usbip", "vhciPorts": 7}])", false},
        {"a bus id of another form", R"([{"type": "usbip", "devices": [{"busid": "../1-1"}]}])", false},
        {"a bus id twice", R"([{"type": "usbip", "devices": [{"busid": "1-1"}, {"busid": "1-1"}]}])", false},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(StartBoard(nlohmann::json::parse(c.models)), c.starts) << c.name;
        m_board.reset();
    }
}

TEST_F(SimUsbIpTest, ServesTheSeamAndAnswersControl)
{
    ASSERT_TRUE(StartBoard(nlohmann::json::parse(
        R"([{"name": "usbip", "type": "usbip", "vhciPorts": 2, "devices": [{"busid": "1-1.2", "driver": "usbhid"}]}])")));
    HW::IUsbIpSysfs* sysfs = m_board->UsbIpSysfs();
    ASSERT_NE(sysfs, nullptr);
    std::string text;
    ASSERT_EQ(sysfs->ReadAttribute("/sys/devices/platform/vhci_hcd.0/status", text), 0);
    EXPECT_EQ(text,
              "hub port sta spd dev      sockfd local_busid\n"
              "hs  0000 004 000 00000000 000000 0-0\n"
              "ss  0001 004 000 00000000 000000 0-0\n");
    EXPECT_EQ(sysfs->CanonicalPath("/sys/bus/usb/devices/1-1.2/driver"), "/sys/bus/usb/drivers/usbhid");
    EXPECT_EQ(sysfs->CanonicalPath("/sys/bus/usb/devices/1-1.2"),
              "/sys/devices/platform/soc/ff9d0000.usb/xhci-hcd.0.auto/usb1/1-1/1-1.2");
    EXPECT_EQ(sysfs->ListFolder("/sys/bus/usb/devices"), (std::vector<std::string>{"1-1.2", "1-1.2:1.0"}));

    const auto reply = m_board->HandleControl({{"model", "usbip"}, {"op", "usbip.busy"}, {"count", 1}});
    EXPECT_TRUE(reply["ok"].get<bool>()) << reply.dump();
    const auto state = m_board->HandleControl({{"model", "usbip"}, {"op", "usbip.state"}});
    EXPECT_EQ(state["devices"][0]["driver"], "usbhid");
    EXPECT_EQ(state["ports"].size(), 2u);
}

}  // namespace
