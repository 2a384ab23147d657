/*
 * Plugs simulated USB devices and sends kernel events to a board model, then checks what the
 * hot-plug monitor and the early monitor report and log. Requests travel as JSON through the
 * board's control handler, the monitors see the board through the hardware seam, and recorders
 * collect the messages for comparison. The board therefore has to be installed in the seam before
 * a monitor is created. Reports come on a monitor's own thread as well as the test's, so the tests
 * wait for a count before they look at messages.
 */
#include "usb/UsbDeviceMonitor.h"

#include <dirent.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "hw/HardwareSeam.h"
#include "sim/SimBoard.h"
#include "testing/Eventually.h"
#include "testing/LogCapture.h"
#include "testing/ManualClockScope.h"
#include "testing/TestBoardRoot.h"
#include "usb/UsbEarlyMonitor.h"
#include "usb/tests/MessageRecorder.h"
#include "xp/CClock.h"
#include "xp/Time.h"

namespace
{

// A simulated board with the USB bus model alone, its fixtures those shipped with the board.
class UsbMonitorSimTest : public ::testing::Test
{
protected:
    // The outer braces make an array holding one object, the shape "models" takes in the board
    // description. The name "usb" is the one Control() addresses.
    void SetUp() override { StartBoard({{{"name", "usb"}, {"type", "usbbus"}}}); }
    void TearDown() override
    {
        // The seam was given the board's raw pointer, so it is cleared before the board is
        // destroyed; the other order would leave it dangling.
        HW::CHardwareSeam::Install(nullptr);
        m_board.reset();
    }

    // Can be called again inside a test to swap the board SetUp() made, as the tests without a USB
    // bus do with an empty array. The description is written before the board that uses it is
    // built. If Start() fails, the assertion leaves only this function, with nothing installed in
    // the seam.
    void StartBoard(const nlohmann::json& models)
    {
        HW::CHardwareSeam::Install(nullptr);
        m_board.reset();
        m_root.Write(SimBoard::kDescriptionPath, nlohmann::json{{"models", models}}.dump());
        m_board = std::make_unique<SimBoard>(m_root.Root());
        ASSERT_TRUE(m_board->Start());
        HW::CHardwareSeam::Install(m_board.get());
    }

    // What qvlsim sends through the control socket.
    nlohmann::json Control(nlohmann::json request)
    {
        // The request is taken by value so that the model name can be added here without touching
        // the caller's object.
        request["model"] = "usb";
        return m_board->HandleControl(request);
    }
    void Plug(const std::string& busId, const std::string& fixture)
    {
        // A reply without "ok" counts as a refusal, and its whole text is printed. The assertion
        // ends this helper, not the test that called it.
        const auto reply = Control({{"op", "usb.plug"}, {"busid", busId}, {"fixture", fixture}});
        ASSERT_TRUE(reply.value("ok", false)) << reply.dump();
    }
    void Unplug(const std::string& busId)
    {
        const auto reply = Control({{"op", "usb.unplug"}, {"busid", busId}});
        ASSERT_TRUE(reply.value("ok", false)) << reply.dump();
    }
    // Sends the event by itself, without putting a device on the bus. The default type is that of
    // a whole device; interface events have to name theirs.
    void KernelEvent(const std::string& busId, const std::string& action,
                     const std::string& devType = "usb_device")
    {
        const auto reply =
            Control({{"op", "usb.uevent"}, {"busid", busId}, {"action", action}, {"devtype", devType}});
        ASSERT_TRUE(reply.value("ok", false)) << reply.dump();
    }
    // The text is one descriptor per line in hex bytes, optionally followed by "string N text"
    // lines. The name has no extension and is the one later passed to Plug(), so the file must be
    // written before that call.
    void WriteFixture(const std::string& name, const std::string& text)
    {
        m_root.Write("/etc/quorvale/simboard/usb/" + name + ".usb", text);
    }

    // Declared before the board, so the directory tree outlives the board that runs on it.
    TestBoardRoot m_root{TestBoardRoot::Tree_e::SimulatedBoard, "qvl-usb"};
    std::unique_ptr<SimBoard> m_board;
};

// Builds the message expected for an attach. The bus number is the first character of the bus id,
// so "2-3" gives 2; this works only for single-digit buses.
UsbDeviceNotifyMsg_t Arrival(uint16_t vendor, uint16_t product, uint8_t address, const std::string& busId,
                             UsbDeviceType_e type)
{
    UsbDeviceNotifyMsg_t msg;
    msg.id = {vendor, product};
    msg.busNumber = static_cast<uint8_t>(busId[0] - '0');
    msg.deviceAddress = address;
    msg.busId = busId;
    msg.type = type;
    msg.attach = true;
    return msg;
}

TEST_F(UsbMonitorSimTest, DevicePresentAtStartIsReportedOnceOnTheStartingThread)
{
    // Plugged before the monitor exists, so no hot-plug event can announce it: the report has to
    // come from looking at the devices already there.
    Plug("1-1.2", "keyboard");
    UsbDeviceMonitor monitor;
    MessageRecorder<UsbDeviceNotifyMsg_t> recorder;
    // std::ref makes the subscriber this very recorder and not a copy, so the messages can be read
    // from it below.
    EXPECT_EQ(monitor.SubscribeNotifyMsg(std::ref(recorder)), 1u);
    monitor.StartMonitor();
    // Reported before StartMonitor returned, on this thread.
    ASSERT_EQ(recorder.Count(), 1u);
    // The first device plugged on a bus gets address 2 and the next one 3, as the mouse shows
    // further down.
    EXPECT_EQ(recorder.Messages()[0], Arrival(0x046d, 0xc31c, 2, "1-1.2", USB_DEVICE_TYPE_KEYBOARD));
    EXPECT_EQ(recorder.Threads()[0], std::this_thread::get_id());

    // A later arrival comes on the monitor's thread, and the keyboard is not reported again.
    Plug("1-1.3", "mouse");
    ASSERT_TRUE(recorder.WaitFor(2));
    const auto messages = recorder.Messages();
    EXPECT_EQ(messages[1], Arrival(0x093a, 0x2510, 3, "1-1.3", USB_DEVICE_TYPE_MOUSE));
    EXPECT_NE(recorder.Threads()[1], std::this_thread::get_id());
    // Stopped before the last count, so the total of 2 is final and a repeated keyboard report
    // would show.
    monitor.StopMonitor();
    EXPECT_EQ(recorder.Count(), 2u);
}

TEST_F(UsbMonitorSimTest, ArrivalTypeComesFromTheFirstInterface)
{
    UsbDeviceMonitor monitor;
    MessageRecorder<UsbDeviceNotifyMsg_t> recorder;
    (void)monitor.SubscribeNotifyMsg(std::ref(recorder));
    monitor.StartMonitor();
    // Plugged in this order and expected back in the same order, so message i belongs to case i.
    const std::vector<std::tuple<std::string, std::string, UsbDeviceType_e>> cases = {
        {"1-1", "hub", USB_DEVICE_TYPE_OTHER},
        {"1-1.1", "webcam", USB_DEVICE_TYPE_VIDEO},  // video control first, microphone after
        {"1-1.2", "keyboard2", USB_DEVICE_TYPE_KEYBOARD},
        {"1-1.3", "storage", USB_DEVICE_TYPE_OTHER},
        {"1-1.4", "headset", USB_DEVICE_TYPE_AUDIO},
        {"2-3", "mouse", USB_DEVICE_TYPE_MOUSE},
    };
    for (const auto& [busId, fixture, type] : cases)
        Plug(busId, fixture);
    ASSERT_TRUE(recorder.WaitFor(cases.size()));
    const auto messages = recorder.Messages();
    ASSERT_EQ(messages.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i)
    {
        EXPECT_EQ(messages[i].busId, std::get<0>(cases[i]));
        EXPECT_EQ(messages[i].type, std::get<2>(cases[i])) << std::get<1>(cases[i]);
        EXPECT_TRUE(messages[i].attach);
    }
    // Addresses count per bus.
    EXPECT_EQ(messages[0].deviceAddress, 2u);
    // The headset is the fifth device on bus 1: addresses start at 2, so it gets 2 + 4 = 6. The
    // mouse is the first on bus 2 and starts at 2 again.
    EXPECT_EQ(messages[4].deviceAddress, 6u);
    EXPECT_EQ(messages[5].busNumber, 2u);
    EXPECT_EQ(messages[5].deviceAddress, 2u);
    monitor.StopMonitor();
}

TEST_F(UsbMonitorSimTest, DepartureCarriesOnlyWhereTheDeviceWas)
{
    UsbDeviceMonitor monitor;
    MessageRecorder<UsbDeviceNotifyMsg_t> recorder;
    (void)monitor.SubscribeNotifyMsg(std::ref(recorder));
    monitor.StartMonitor();
    Plug("1-1.2", "keyboard");
    ASSERT_TRUE(recorder.WaitFor(1));
    Unplug("1-1.2");
    ASSERT_TRUE(recorder.WaitFor(2));
    // The ids, type and attach flag keep the struct's defaults, so a departure that repeated the
    // keyboard's ids would not compare equal.
    UsbDeviceNotifyMsg_t departure;
    departure.busNumber = 1;
    departure.deviceAddress = 2;
    departure.busId = "1-1.2";
    EXPECT_EQ(recorder.Messages()[1], departure);
    monitor.StopMonitor();
}

// libusb drops a registration whose callback fails (the bus model too): a device with unreadable
// descriptors must not end the reporting of every later arrival.
TEST_F(UsbMonitorSimTest, UnreadableDevicesAreLoggedAndLaterArrivalsStillCome)
{
    // The first 17 bytes of an 18-byte device descriptor. Each fixture below adds the last byte,
    // the number of configurations.
    const std::string device = "12 01 00 02 00 00 00 40 34 12 78 56 00 01 00 00 00 ";
    // The length byte says 0x12, that is 18, but only 8 bytes follow the format.
    WriteFixture("shortdevice", "12 01 00 02 00 00 00 40\n");
    WriteFixture("noconfig", device + "00\n");
    // Announces one configuration and supplies none.
    WriteFixture("lostconfig", device + "01\n");
    // The configuration gives its total length as 0x22, or 34 bytes, but only 9 + 9 = 18 are
    // there.
    WriteFixture("truncatedconfig", device + "01\n09 02 22 00 01 01 00 a0 32\n09 04 00 00 01 03 01 01 00\n");
    // A complete 9-byte configuration whose interface count is 0; the next fixture claims one
    // interface but has no descriptor for it.
    WriteFixture("nointerface", device + "01\n09 02 09 00 00 01 00 a0 32\n");
    WriteFixture("noaltsetting", device + "01\n09 02 09 00 01 01 00 a0 32\n");
    LogCapture log("qvl.usbdevmonitor");
    UsbDeviceMonitor monitor;
    MessageRecorder<UsbDeviceNotifyMsg_t> recorder;
    (void)monitor.SubscribeNotifyMsg(std::ref(recorder));
    monitor.StartMonitor();
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"shortdevice", "get desc failed for 1-1.1"},
        {"noconfig", "no config in desc of 1-1.2"},
        {"lostconfig", "get config failed for 1-1.3"},
        {"truncatedconfig", "get config failed for 1-1.4"},
        {"nointerface", "no interfaces or altsettings in 1-1.5"},
        {"noaltsetting", "no interfaces or altsettings in 1-1.6"},
    };
    for (size_t i = 0; i < cases.size(); ++i)
        Plug("1-1." + std::to_string(i + 1), cases[i].first);
    // The good device comes last: its report can only arrive if the registration survived the six
    // failures before it.
    Plug("1-2", "keyboard");
    ASSERT_TRUE(recorder.WaitFor(1));
    monitor.StopMonitor();
    const auto messages = recorder.Messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].busId, "1-2");
    for (const auto& [fixture, line] : cases)
        EXPECT_EQ(log.Count(line), 1u) << fixture;
}

TEST_F(UsbMonitorSimTest, StringDescriptors)
{
    // The device names string 1 as manufacturer and string 2 as product. String 1 is present but
    // empty, while string 2 has text that must not be fetched.
    WriteFixture("emptyname",
                 "12 01 00 02 00 00 00 40 34 12 01 00 00 01 01 02 00 01\n09 02 12 00 01 01 00 a0 32\n"
                 "09 04 00 00 00 03 00 00 00\nstring 1\nstring 2 Pad\n");
    // Names string 2 as its product but has no such string, so the manufacturer is read and the
    // product request fails.
    WriteFixture("noproduct",
                 "12 01 00 02 00 00 00 40 34 12 02 00 00 01 01 02 00 01\n09 02 12 00 01 01 00 a0 32\n"
                 "09 04 00 00 00 03 00 00 00\nstring 1 Maker\n");
    Plug("1-1.1", "keyboard");
    Plug("1-1.2", "webcam");
    Plug("1-1.3", "emptyname");
    Plug("1-1.4", "noproduct");
    LogCapture log("qvl.usbdevmonitor");
    // Never started: string descriptors can be asked for without the monitor's thread.
    UsbDeviceMonitor monitor;
    struct Case
    {
        UsbDeviceId_t id;
        int result;
        const char* manufacturer;
        const char* product;
    };
    const Case cases[] = {
        {{0x046d, 0xc31c}, 0, "Generic", "USB Keyboard"},
        {{0x046d, 0xc31d}, -1, "old maker", "old product"},  // nobody has these ids
        {{0x046d, 0x0825}, 0, "old maker", "Webcam C270"},   // no manufacturer string index
        {{0x1234, 0x0001}, 0, "old maker", "old product"},   // empty manufacturer: stops there
        {{0x1234, 0x0002}, HW::USB_ERROR_PIPE, "Maker", "old product"},
    };
    for (const auto& c : cases)
    {
        // Filled with old text before each call, to tell an output that was left alone from one
        // that was overwritten or cleared.
        std::string manufacturer = "old maker";
        std::string product = "old product";
        EXPECT_EQ(monitor.GetStringDescriptors(c.id, manufacturer, product), c.result);
        EXPECT_EQ(manufacturer, c.manufacturer);
        EXPECT_EQ(product, c.product);
    }
    EXPECT_TRUE(log.Contains("open device 046d:c31d failed"));
    EXPECT_TRUE(log.Contains("libusb get manufacturer ret 0"));
    EXPECT_TRUE(log.Contains("libusb get product ret -9"));
}

// Without a USB host the monitor reports nothing and its thread waits instead of spinning; a
// stop still ends it at once.
TEST_F(UsbMonitorSimTest, BoardWithoutUsbBusReportsNothing)
{
    StartBoard(nlohmann::json::array());
    LogCapture log("qvl.usbdevmonitor");
    UsbDeviceMonitor monitor;
    MessageRecorder<UsbDeviceNotifyMsg_t> recorder;
    (void)monitor.SubscribeNotifyMsg(std::ref(recorder));
    monitor.StartMonitor();
    std::string manufacturer;
    std::string product;
    EXPECT_EQ(monitor.GetStringDescriptors({0x046d, 0xc31c}, manufacturer, product), -1);
    monitor.StopMonitor();
    EXPECT_EQ(recorder.Count(), 0u);
    EXPECT_TRUE(log.Contains("init libusb failed"));
    EXPECT_TRUE(log.Contains("register usb hotplug attach callback failed"));
    // A failed attach registration gives one error, not two: nothing may be logged about detach.
    EXPECT_FALSE(log.Contains("register usb hotplug detach callback failed"));
    EXPECT_FALSE(log.Contains("handling usb events failed"));
}

TEST_F(UsbMonitorSimTest, ClassQueriesAnswerForThePluggedDevices)
{
    Plug("1-1.1", "keyboard2");
    Plug("1-1.2", "webcam");
    Plug("1-1.3", "headset");
    struct Case
    {
        UsbDeviceId_t id;
        bool hid;
        bool video;
        bool audio;
    };
    // A webcam answers to both video and audio, so the queries are not exclusive. The all-zero id
    // must match nothing.
    const Case cases[] = {
        {{0x1a2c, 0x2d23}, true, false, false},  {{0x046d, 0x0825}, false, true, true},    // its microphone
        {{0x0d8c, 0x000c}, false, false, true},  {{0x046d, 0xc31c}, false, false, false},  // not plugged
        {{0x0000, 0x0000}, false, false, false},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(HasHidFunctions(c.id), c.hid) << c.id.productId;
        EXPECT_EQ(HasUvcFunctions(c.id), c.video) << c.id.productId;
        EXPECT_EQ(HasUacFunctions(c.id), c.audio) << c.id.productId;
    }
    EXPECT_EQ(HW::CHardwareSeam::UsbHostBus().CountHidInterfaces(0x1a2c, 0x2d23), 2);
    // The webcam was plugged second and has address 3. Nothing has address 9, so that reset fails
    // and the bus counts just one.
    EXPECT_TRUE(ResetUsbDevice(1, 3));
    EXPECT_FALSE(ResetUsbDevice(1, 9));
    EXPECT_EQ(Control({{"op", "usb.state"}})["resets"], 1);
}

// ----- the early monitor

// The thread id of this process's thread whose name begins with name; 0 when there is none.
pid_t ThreadNamed(const std::string& name)
{
    // If the directory cannot be opened, the loop is skipped and the result is 0, the same as for
    // no match.
    DIR* tasks = ::opendir("/proc/self/task");
    pid_t found = 0;
    while (dirent* entry = tasks ? ::readdir(tasks) : nullptr)
    {
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string text;
        // The kernel keeps at most 15 characters of a thread name, exactly the length of
        // "QVL-UsbEarlyMon". A thread that ends during the scan has no readable name and is passed
        // over.
        if (std::getline(comm, text) && text.compare(0, name.size(), name) == 0)
            found = static_cast<pid_t>(std::atoi(entry->d_name));
    }
    if (tasks)
        ::closedir(tasks);
    return found;
}

TEST_F(UsbMonitorSimTest, EarlyMonitorReportsOnlyTheKernelsAddOfDevices)
{
    ManualClockScope clock;
    // Moves the manual clock off its starting value before anything is reported, so the ticks
    // compared below are not merely the initial ones.
    XP::CClock::Advance(123456);
    UsbEarlyMonitor early;
    UsbDeviceMonitor monitor;
    MessageRecorder<UsbEarlyNotifyMsg_t> earlyRecorder;
    MessageRecorder<UsbDeviceNotifyMsg_t> recorder;
    EXPECT_EQ(early.SubscribeNotifyMsg(std::ref(earlyRecorder)), 1u);
    (void)monitor.SubscribeNotifyMsg(std::ref(recorder));
    early.StartMonitor();
    monitor.StartMonitor();

    // The kernel's "add" alone, as for a device the USB library never reports.
    KernelEvent("1-1.2", "add");
    // The expected list holds 1-1.3 once, so one of these five actions counts as an arrival and
    // four do not.
    for (const char* action : {"remove", "change", "bind", "unbind", "addx"})
        KernelEvent("1-1.3", action);
    KernelEvent("1-1.3:1.0", "add", "usb_interface");
    KernelEvent("", "add");
    // A plug gives the device's "add" and the hot-plug report; its interfaces' events are filtered.
    Plug("1-1.4", "keyboard2");
    ASSERT_TRUE(earlyRecorder.WaitFor(3));
    ASSERT_TRUE(recorder.WaitFor(1));
    early.StopMonitor();
    monitor.StopMonitor();
    // The manual clock has not moved since the advance, so a tick read now equals the one stamped
    // on every message.
    const uint64_t tick = XP::Time::GetTicks1K();
    const std::vector<UsbEarlyNotifyMsg_t> expected = {{"1-1.2", tick}, {"1-1.3", tick}, {"1-1.4", tick}};
    EXPECT_EQ(earlyRecorder.Messages(), expected);
    // Only the plug reaches the hot-plug monitor; kernel events sent alone do not.
    EXPECT_EQ(recorder.Count(), 1u);
    EXPECT_EQ(recorder.Messages()[0].busId, "1-1.4");
}

TEST_F(UsbMonitorSimTest, EarlyMonitorGoesOnAfterAnInterruptedWait)
{
    struct sigaction action = {};
    struct sigaction old = {};
    // By default SIGUSR1 ends the process. A handler that does nothing lets the signal merely
    // interrupt the wait. It applies to the whole process, so the old one is put back at the end.
    action.sa_handler = [](int) {};
    ASSERT_EQ(::sigaction(SIGUSR1, &action, &old), 0);
    LogCapture log("qvl.usbearlymonitor");
    UsbEarlyMonitor early;
    MessageRecorder<UsbEarlyNotifyMsg_t> recorder;
    (void)early.SubscribeNotifyMsg(std::ref(recorder));
    early.StartMonitor();
    pid_t thread = 0;
    // The id is needed to aim the signal at this one thread, since a signal to the process could
    // land on any other. The name may appear a little after the start, hence the polling.
    ASSERT_TRUE(Eventually([&] { return (thread = ThreadNamed("QVL-UsbEarlyMon")) != 0; }));
    // The signal may land before the thread reaches its wait: send until one interrupts it.
    ASSERT_TRUE(Eventually(
        [&]
        {
            (void)::syscall(SYS_tgkill, ::getpid(), thread, SIGUSR1);
            return log.Contains("temporary failure");
        }));
    // Sent only after an interruption was logged, so receiving it shows that the loop went back to
    // waiting.
    KernelEvent("1-1.2", "add");
    ASSERT_TRUE(recorder.WaitFor(1));
    early.StopMonitor();
    EXPECT_EQ(recorder.Messages()[0].busId, "1-1.2");
    EXPECT_FALSE(log.Contains("poll failed"));
    ::sigaction(SIGUSR1, &old, nullptr);
}

TEST_F(UsbMonitorSimTest, EarlyMonitorWithoutDeviceEventsStaysSilent)
{
    StartBoard(nlohmann::json::array());
    LogCapture log("qvl.usbearlymonitor");
    UsbEarlyMonitor early;
    // Already logged by the constructor, before any start. Calling the initialisation again fails
    // in the same way.
    EXPECT_TRUE(log.Contains("InitUdevMonitor(): could not create udev context"));
    EXPECT_EQ(early.InitUdevMonitor(), -1);
    early.StartMonitor();
    // The thread runs even without a device event source, so stopping has a real thread to end.
    ASSERT_TRUE(Eventually([] { return ThreadNamed("QVL-UsbEarlyMon") != 0; }));
    early.StopMonitor();
    // Checked once without polling: the thread must be gone by the time StopMonitor() returns.
    EXPECT_EQ(ThreadNamed("QVL-UsbEarlyMon"), 0);
}

}  // namespace
