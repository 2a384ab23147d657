#include "usb/HidDevice.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/Eventually.h"
#include "testing/LogCapture.h"
#include "testing/ManualClockPump.h"
#include "testing/ManualClockScope.h"
#include "usb/GadgetController.h"
#include "usb/HidFunction.h"
#include "usb/tests/GadgetSimBoard.h"
#include "usbgadget/GadgetError.h"
#include "xp/CClock.h"

namespace
{

using Bytes = std::vector<uint8_t>;

// The boot keyboard of the HID specification: modifier byte, reserved byte and six key bytes in;
// five LED bits and three padding bits out.
const Bytes kBootKeyboard = {0x05, 0x01, 0x09, 0x06, 0xa1, 0x01, 0x05, 0x07, 0x19, 0xe0, 0x29, 0xe7, 0x15,
                             0x00, 0x25, 0x01, 0x75, 0x01, 0x95, 0x08, 0x81, 0x02, 0x95, 0x01, 0x75, 0x08,
                             0x81, 0x01, 0x95, 0x05, 0x75, 0x01, 0x05, 0x08, 0x19, 0x01, 0x29, 0x05, 0x91,
                             0x02, 0x95, 0x01, 0x75, 0x03, 0x91, 0x01, 0x95, 0x06, 0x75, 0x08, 0x15, 0x00,
                             0x25, 0x65, 0x05, 0x07, 0x19, 0x00, 0x29, 0x65, 0x81, 0x00, 0xc0};

TEST(HidReportSize, SumsEachTypeAndChargesReportIdsToTheNextMainItem)
{
    const struct
    {
        const char* what;
        Bytes descriptor;
        HidDevice::HidReportType_e type;
        unsigned bytes;
    } cases[] = {
        {"boot keyboard, input", kBootKeyboard, HidDevice::HID_REPORT_INPUT, 8},
        {"boot keyboard, output", kBootKeyboard, HidDevice::HID_REPORT_OUTPUT, 1},
        {"boot keyboard, feature", kBootKeyboard, HidDevice::HID_REPORT_FEATURE, 0},
        // Report 1: 64 input bits, report 2: 16 input bits, each behind a one-byte report ID.
        {"two input reports",
         {0x85, 0x01, 0x75, 0x08, 0x95, 0x08, 0x81, 0x02, 0x85, 0x02, 0x75, 0x10, 0x95, 0x01, 0x81, 0x02},
         HidDevice::HID_REPORT_INPUT,
         12},
        // The report ID's byte goes to the output items that follow it first.
        {"report ID before output, input",
         {0x85, 0x01, 0x75, 0x08, 0x95, 0x01, 0x91, 0x02, 0x95, 0x02, 0x81, 0x02},
         HidDevice::HID_REPORT_INPUT,
         2},
        {"report ID before output, output",
         {0x85, 0x01, 0x75, 0x08, 0x95, 0x01, 0x91, 0x02, 0x95, 0x02, 0x81, 0x02},
         HidDevice::HID_REPORT_OUTPUT,
         2},
        {"output only", {0x75, 0x08, 0x95, 0x02, 0x91, 0x02}, HidDevice::HID_REPORT_INPUT, 0},
        {"bits rounded up", {0x75, 0x01, 0x95, 0x03, 0x81, 0x02}, HidDevice::HID_REPORT_INPUT, 1},
        // A report ID without data keeps the width of the last item that had data.
        {"report ID without data",
         {0x75, 0x08, 0x95, 0x01, 0x84, 0x81, 0x02},
         HidDevice::HID_REPORT_INPUT,
         2},
        // The last item announces four data bytes and has two: it is not counted.
        {"last item cut short",
         {0x75, 0x08, 0x95, 0x04, 0x81, 0x02, 0x97, 0xff, 0xff},
         HidDevice::HID_REPORT_INPUT,
         4},
        {"main item cut short", {0x75, 0x08, 0x95, 0x04, 0x82, 0x02}, HidDevice::HID_REPORT_INPUT, 0},
        // Sizes and counts with the sign bit set describe no field.
        {"negative report size",
         {0x77, 0xff, 0xff, 0xff, 0xff, 0x95, 0x01, 0x81, 0x02},
         HidDevice::HID_REPORT_INPUT,
         0},
        {"negative report count",
         {0x75, 0x08, 0x97, 0x00, 0x00, 0x00, 0x80, 0x81, 0x02},
         HidDevice::HID_REPORT_INPUT,
         0},
        // A long item's prefix (0xFE: two data bytes) is walked as a short item.
        {"long item", {0xfe, 0x02, 0x00, 0x75, 0x08, 0x95, 0x01, 0x81, 0x02}, HidDevice::HID_REPORT_INPUT, 1},
        {"type 0", kBootKeyboard, static_cast<HidDevice::HidReportType_e>(0), 0},
        {"type 4", kBootKeyboard, static_cast<HidDevice::HidReportType_e>(4), 0},
    };
    for (const auto& c : cases)
    {
        // A heap copy of exactly the descriptor's size: a read past its end is AddressSanitizer's.
        const auto copy = std::make_unique<uint8_t[]>(c.descriptor.size());
        std::copy(c.descriptor.begin(), c.descriptor.end(), copy.get());
        EXPECT_EQ(HidDevice::GetReportSize(copy.get(), static_cast<int>(c.descriptor.size()), c.type),
                  c.bytes)
            << c.what;
    }
}

class HidDeviceTest : public GadgetSimBoard
{
protected:
    // Creates the gadget, adds the HID functions of ids and binds it.
    void BuildGadget(const std::vector<UsbDeviceId_t>& ids)
    {
        ASSERT_EQ(m_gadget->CreateGadget(), UsbGadget::USBG_SUCCESS);
        ASSERT_TRUE(m_hid->AddFunctions(ids));
        ASSERT_EQ(m_gadget->EnableGadget(), UsbGadget::USBG_SUCCESS);
    }
    void SetUp() override
    {
        GadgetSimBoard::SetUp();
        m_gadget = std::make_unique<GadgetController>();
        m_hid = std::make_unique<HidDevice>(*m_gadget);
    }
    void TearDown() override
    {
        m_hid.reset();
        m_gadget.reset();
        GadgetSimBoard::TearDown();
    }

    std::unique_ptr<GadgetController> m_gadget;
    std::unique_ptr<HidDevice> m_hid;
};

TEST_F(HidDeviceTest, TwoInterfacesOfOneDeviceTakeTheFirstInterfacesProtocol)
{
    Plug("1-1.2", "kbdmouse");
    BuildGadget({{0x248a, 0x8367}});
    const std::vector<UsbFunctionPath_t> expected = {{"/dev/hidraw0", "/dev/hidg0"},
                                                     {"/dev/hidraw1", "/dev/hidg1"}};
    EXPECT_EQ(m_hid->FunctionPaths(), expected);
    EXPECT_EQ(Gadget("functions/hid.248a_8367_0/protocol"), "1\n");
    EXPECT_EQ(Gadget("functions/hid.248a_8367_0/report_length"), "8\n");
    // The mouse interface, yet the keyboard's protocol: the protocol is interface 0's.
    EXPECT_EQ(Gadget("functions/hid.248a_8367_1/protocol"), "1\n");
    EXPECT_EQ(Gadget("functions/hid.248a_8367_1/report_length"), "4\n");
    EXPECT_EQ(m_gadget->GetProductId(), 0x0009);  // two keyboards by protocol
}

TEST_F(HidDeviceTest, TwoIdenticalKeyboardsGiveAFunctionEach)
{
    Plug("1-1.2", "keyboard");
    Plug("1-1.3", "keyboard");
    BuildGadget({{0x046d, 0xc31c}});
    const std::vector<UsbFunctionPath_t> expected = {{"/dev/hidraw0", "/dev/hidg0"},
                                                     {"/dev/hidraw1", "/dev/hidg1"}};
    EXPECT_EQ(m_hid->FunctionPaths(), expected);
    EXPECT_EQ(m_hid->FunctionCount(), 2u);
}

TEST_F(HidDeviceTest, UnusableInterfacesAreLeftOutAndTheRestAdded)
{
    // Interface 0 has no descriptor to read, interface 1 only output reports, interface 2 is a
    // keyboard.
    WriteFixture("odd", R"(12 01 00 02 00 00 00 08 34 12 78 56 00 01 00 00 00 01
09 02 54 00 03 01 00 a0 32
09 04 00 00 01 03 00 00 00
09 21 11 01 00 01 22 06 00
07 05 81 03 08 00 0a
09 04 01 00 01 03 00 00 00
09 21 11 01 00 01 22 06 00
07 05 82 03 08 00 0a
09 04 02 00 01 03 01 01 00
09 21 11 01 00 01 22 0c 00
07 05 83 03 08 00 0a
report 1 75 08 95 02 91 02
report 2 05 01 75 08 95 08 81 02 c0
)");
    Plug("1-1.2", "odd");
    LogCapture log("qvl.usbhiddevice");
    ManualClockPump pump;  // the 100 ms between descriptor tries
    BuildGadget({{0x1234, 0x5678}, {0x0bad, 0x0bad}});
    EXPECT_EQ(log.Count("error getting: "), 3u);
    const std::vector<UsbFunctionPath_t> expected = {{"/dev/hidraw2", "/dev/hidg0"}};
    EXPECT_EQ(m_hid->FunctionPaths(), expected);
    EXPECT_EQ(Gadget("functions/hid.1234_5678_0/report_length"), "8\n");
}

TEST_F(HidDeviceTest, AFunctionTheGadgetRefusesEndsTheBuild)
{
    Plug("1-1.2", "kbdmouse");
    Plug("1-1.3", "mouse");
    LogCapture log("qvl.usbhiddevice");
    // No gadget was created: the first function is refused, and the mouse is not tried.
    EXPECT_FALSE(m_hid->AddFunctions({{0x248a, 0x8367}, {0x093a, 0x2510}}));
    EXPECT_EQ(log.Count("add hid function failed"), 1u);
    EXPECT_TRUE(m_hid->FunctionPaths().empty());
    EXPECT_EQ(m_gadget->GetFunctionCount(), 1);
}

TEST_F(HidDeviceTest, ReportsReachTheGadgetNodesUnchangedAndCutTo256Bytes)
{
    Plug("1-1.2", "kbdmouse");
    BuildGadget({{0x248a, 0x8367}});
    const int keyboardNode = OpenNode("/dev/hidg0");
    const int mouseNode = OpenNode("/dev/hidg1");
    ASSERT_GE(keyboardNode, 0);
    ASSERT_GE(mouseNode, 0);
    ASSERT_TRUE(m_hid->EnableFunctions());
    EXPECT_EQ(m_hid->FunctionsRunning(), 2u);
    // Each relay has its source open once Enable returned.
    const Bytes keyDown = {0x02, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00};
    const Bytes keyUp(8, 0x00);
    const Bytes move = {0x01, 0x05, 0xfb, 0x00};
    EXPECT_EQ(Feed("1-1.2", 0, keyDown), 1u);
    EXPECT_EQ(Feed("1-1.2", 0, keyUp), 1u);
    EXPECT_EQ(Feed("1-1.2", 1, move), 1u);
    Bytes both = keyDown;
    both.insert(both.end(), keyUp.begin(), keyUp.end());
    EXPECT_EQ(ReadNode(keyboardNode, both.size()), both);
    EXPECT_EQ(ReadNode(mouseNode, move.size()), move);

    Bytes longReport(300);
    for (size_t i = 0; i < longReport.size(); ++i)
        longReport[i] = static_cast<uint8_t>(i);
    EXPECT_EQ(Feed("1-1.2", 0, longReport), 1u);
    EXPECT_EQ(Feed("1-1.2", 0, keyUp), 1u);
    Bytes expected(longReport.begin(), longReport.begin() + 256);
    expected.insert(expected.end(), keyUp.begin(), keyUp.end());
    EXPECT_EQ(ReadNode(keyboardNode, expected.size()), expected);

    // Cleared, the relays have let go of their sources.
    m_hid->ClearFunctions();
    EXPECT_EQ(Feed("1-1.2", 0, keyUp), 0u);
    EXPECT_EQ(m_hid->FunctionCount(), 0u);
    ::close(keyboardNode);
    ::close(mouseNode);
}

TEST_F(HidDeviceTest, ASourceThatCannotBeOpenedFailsTheEnable)
{
    HidFunction function("/dev/hidg0", "/dev/hidraw7");
    LogCapture log("qvl.usbhidfunc");
    EXPECT_FALSE(function.Enable());
    EXPECT_TRUE(log.Contains("Unable to open FuncPath:[/dev/hidraw7} device by path"));
    EXPECT_FALSE(function.IsEnabled());
}

// The relay's timed rules under the manual clock, which stands still until the test moves it.
class HidRelayTest : public GadgetSimBoard
{
protected:
    void SetUp() override
    {
        GadgetSimBoard::SetUp();
        Plug("1-1.2", "keyboard");
    }
    // Disable waits for the relay's read, which ends only when the clock moves.
    static void DisableWhileTheClockMoves(HidFunction& function)
    {
        std::atomic<bool> disabled{false};
        std::thread disabler(
            [&]
            {
                function.Disable();
                disabled = true;
            });
        EXPECT_TRUE(Eventually(
            [&]
            {
                XP::CClock::Advance(1000);
                return disabled.load();
            }));
        disabler.join();
    }

    ManualClockScope m_clock;
    const Bytes m_report = {0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00};
};

TEST_F(HidRelayTest, ANodeAppearingLaterGetsReportsFromTheFirstPassAfter)
{
    HidFunction function("/dev/hidg0", "/dev/hidraw0");
    ASSERT_TRUE(function.Enable());
    // The node is waited for in 50 ms steps, and never made in its absence.
    for (int waited = 0; waited < 2000; waited += 50)
    {
        ASSERT_TRUE(WaitersAtLeast(1));
        XP::CClock::Advance(50);
    }
    EXPECT_FALSE(m_root.Exists("/dev/hidg0"));
    ASSERT_EQ(::mkfifo(m_root.Host("/dev/hidg0").c_str(), 0660), 0);
    const int node = OpenNode("/dev/hidg0");
    ASSERT_GE(node, 0);
    EXPECT_EQ(Feed("1-1.2", 0, m_report), 1u);
    // The next pass finds the node and relays the report at once.
    ASSERT_TRUE(Eventually(
        [&]
        {
            XP::CClock::Advance(50);
            pollfd ready = {node, POLLIN, 0};
            return ::poll(&ready, 1, 0) == 1;
        }));
    EXPECT_EQ(ReadNode(node, m_report.size()), m_report);
    DisableWhileTheClockMoves(function);
    ::close(node);
}

TEST_F(HidRelayTest, ANodeThatCannotBeOpenedIsReportedOnEveryPass)
{
    ASSERT_EQ(::mkdir(m_root.Host("/dev/hidg0").c_str(), 0755), 0);
    LogCapture log("qvl.usbhidfunc");
    HidFunction function("/dev/hidg0", "/dev/hidraw0");
    ASSERT_TRUE(function.Enable());
    ASSERT_TRUE(WaitersAtLeast(1));
    XP::CClock::Advance(50);
    ASSERT_TRUE(Eventually([&] { return log.Count("Unable to open device path:[/dev/hidg0]") >= 2; }));
    // Meanwhile nothing is read from the source: the report stays queued.
    EXPECT_EQ(Feed("1-1.2", 0, m_report), 1u);
    DisableWhileTheClockMoves(function);
}

TEST_F(HidRelayTest, DisableWaitsForTheReadInProgress)
{
    ASSERT_EQ(::mkfifo(m_root.Host("/dev/hidg0").c_str(), 0660), 0);
    const int node = OpenNode("/dev/hidg0");
    LogCapture log("qvl.usbhidfunc");
    HidFunction function("/dev/hidg0", "/dev/hidraw0");
    ASSERT_TRUE(function.Enable());
    // The relay waits in its 1000 ms read, on the clock that stands still.
    ASSERT_TRUE(WaitersAtLeast(1));
    std::atomic<bool> disabled{false};
    std::thread disabler(
        [&]
        {
            function.Disable();
            disabled = true;
        });
    ASSERT_TRUE(Eventually([&] { return log.Contains("Disable(): /dev/hidg0: waiting"); }));
    // Paused, the relay is still inside its read with both handles open: a report arriving now
    // is read and relayed whole. Closing the source under the read would free it there.
    EXPECT_EQ(Feed("1-1.2", 0, m_report), 1u);
    EXPECT_EQ(ReadNode(node, m_report.size()), m_report);
    EXPECT_TRUE(Eventually([&] { return disabled.load(); }));
    disabler.join();
    EXPECT_FALSE(function.IsEnabled());
    EXPECT_EQ(Feed("1-1.2", 0, m_report), 0u);
    ::close(node);
}

TEST_F(HidRelayTest, AnUnpluggedSourceIsRetriedWithoutSpinning)
{
    ASSERT_EQ(::mkfifo(m_root.Host("/dev/hidg0").c_str(), 0660), 0);
    const int node = OpenNode("/dev/hidg0");
    LogCapture log("qvl.usbhidfunc");
    HidFunction function("/dev/hidg0", "/dev/hidraw0");
    ASSERT_TRUE(function.Enable());
    ASSERT_TRUE(WaitersAtLeast(1));
    Unplug("1-1.2");
    ASSERT_TRUE(Eventually([&] { return log.Contains("read failed"); }));
    // Every failing read is followed by a 50 ms wait on the clock, which stands still: the relay
    // stays asleep instead of reading again at once.
    ASSERT_TRUE(WaitersAtLeast(1));
    for (int sample = 0; sample < 1000; ++sample)
        ASSERT_GE(XP::CClock::GetWaitingCount(), 1u) << "sample " << sample;
    EXPECT_EQ(log.Count("read failed"), 1u);
    DisableWhileTheClockMoves(function);
    ::close(node);
}

}  // namespace
