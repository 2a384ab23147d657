// The USB extension's root on a simulated board, in a network namespace of its own: the role it
// takes from the unit mode, and the status notice that follows the receiver's device rows.
#include "usb/UsbSubsystem.h"

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "hw/HardwareSeam.h"
#include "sim/SimBoard.h"
#include "testing/Eventually.h"
#include "testing/NetnsPair.h"
#include "testing/system/ServerTestEngine.h"
#include "testing/system/SimBoardRoot.h"
#include "usb/GadgetController.h"
#include "usb/GadgetProcessor.h"

namespace
{

const char* const USER = "csf.server";

class UsbSubsystemTest : public ::testing::Test
{
public:
    void Notified() { ++m_notices; }

protected:
    void SetUp() override
    {
        m_net.EnterA();
        const nlohmann::json description = {
            {"models",
             {{{"name", "usbip"}, {"type", "usbip"}, {"vhciPorts", 8}},
              {{"name", "usb"}, {"type", "usbbus"}, {"devices", {{{"busid", "1-1"}, {"fixture", "hub"}}}}},
              {{"name", "udc"}, {"type", "usbudc"}, {"controllers", {"fe200000.usb"}}}}}};
        m_root.Write(SimBoard::kDescriptionPath, description.dump());
        m_board = std::make_unique<SimBoard>(m_root.Root());
        ASSERT_TRUE(m_board->Start());
        HW::CHardwareSeam::Install(m_board.get());
    }
    void TearDown() override
    {
        m_usb.reset();
        m_engine.reset();
        HW::CHardwareSeam::Install(nullptr);
        m_board.reset();
    }

    // The root built on an engine holding this unit mode ("" leaves the default), with a counting
    // subscriber of the status notice.
    void Build(const std::string& unitMode)
    {
        m_engine = std::make_unique<ServerTestEngine>();
        if (!unitMode.empty())
            m_engine->Set("unitMode", ".0", unitMode);
        m_usb = std::make_unique<UsbSubsystem>(**m_engine);
        EXPECT_EQ(m_usb->SubscribeUsbIpServerStatus(XP::MakeFunctor(&UsbSubsystemTest::Notified, this)), 1u);
    }
    nlohmann::json Usb(nlohmann::json request)
    {
        request["model"] = "usb";
        const nlohmann::json reply = m_board->HandleControl(request);
        EXPECT_TRUE(reply.value("ok", false)) << reply.dump();
        return reply;
    }
    bool HasRow(const std::string& instance)
    {
        for (const CSF::COid& row : (*m_engine)->GetTableInstances("UsbDevice"))
        {
            if (row == CSF::COid(instance))
                return true;
        }
        return false;
    }

    NetnsPair m_net;  // first in, last out: every socket and thread of the root lives in side A
    SimBoardRoot m_root{"qvl-usbroot"};
    std::unique_ptr<SimBoard> m_board;
    std::unique_ptr<ServerTestEngine> m_engine;
    std::unique_ptr<UsbSubsystem> m_usb;
    std::atomic<int> m_notices{0};
};

TEST_F(UsbSubsystemTest, ReceiverNotifiesEachDeviceRowOnce)
{
    Build("1");
    ASSERT_NE(m_usb->Server(), nullptr);
    EXPECT_EQ(m_usb->Client(), nullptr);
    EXPECT_EQ(m_usb->Gadget(), nullptr);

    Usb({{"op", "usb.plug"}, {"busid", "1-1.2"}, {"fixture", "keyboard"}});
    ASSERT_TRUE(EventuallyFromProcess([&] { return HasRow(".1.1.2") && m_notices == 1; })) << m_notices;
    Usb({{"op", "usb.plug"}, {"busid", "1-1.3"}, {"fixture", "mouse"}});
    ASSERT_TRUE(EventuallyFromProcess([&] { return HasRow(".1.1.3") && m_notices == 2; })) << m_notices;
    Usb({{"op", "usb.unplug"}, {"busid", "1-1.2"}});
    ASSERT_TRUE(EventuallyFromProcess([&] { return !HasRow(".1.1.2") && m_notices == 3; })) << m_notices;
    EXPECT_EQ(m_usb->UnsubscribeUsbIpServerStatus(XP::MakeFunctor(&UsbSubsystemTest::Notified, this)), 0u);
    EXPECT_EQ(m_usb->UnsubscribeUsbIpServerStatus(XP::MakeFunctor(&UsbSubsystemTest::Notified, this)), 0u);
}

TEST_F(UsbSubsystemTest, AnyOtherModeIsTheTransmitterAndNeverNotifies)
{
    // An invalid mode, then a transmitter's mode and image.
    for (const char* mode : {"0", "2"})
    {
        SCOPED_TRACE(mode);
        if (std::string(mode) == "2")
        {
            const std::string link = m_root.Host("/rfs/active/boot/system.bit");
            std::filesystem::remove(link);
            std::filesystem::create_symlink("lite_transmit.bit", link);
        }
        Build(mode);
        EXPECT_EQ(m_usb->Server(), nullptr);
        ASSERT_NE(m_usb->Client(), nullptr);
        ASSERT_NE(m_usb->Gadget(), nullptr);
        EXPECT_TRUE(EventuallyFromProcess(
            [&] { return (*m_engine)->GetVar(USER, "usbipclientEnable", ".1").Success(); }));

        // A local device, and a list published as the client would: no notice either way.
        Usb({{"op", "usb.plug"}, {"busid", "1-1.2"}, {"fixture", "keyboard"}});
        m_usb->Gadget()->GetUsbDeviceList({{0x046d, 0xc31c}});
        EXPECT_TRUE(EventuallyFromProcess(
            [&] {
                return !m_board->HandleControl({{"model", "udc"}, {"op", "udc.state"}})["bound"].empty();
            }));
        EXPECT_EQ(m_notices, 0);
        // The engine holds no unit model: the product string ends with the dash.
        EXPECT_EQ(m_root.Read(GadgetController::CONFIGFS_USB_GADGET_PATH + "/strings/0x409/product"),
                  "Transceiver-\n");
        Usb({{"op", "usb.unplug"}, {"busid", "1-1.2"}});
        m_usb.reset();
        m_engine.reset();
    }
}

}  // namespace
