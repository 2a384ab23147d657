// The receiver's export server on a simulated board (USB bus, USB/IP kernel side, sound cards),
// driven step by step under the manual clock: the hot-plug notices, the score, the export pass,
// the control link's timing and the recovery rules. No server thread runs here.
#include "usb/UsbIpServer.h"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "hw/HardwareSeam.h"
#include "sim/SimBoard.h"
#include "sim/models/SimSoundCards.h"
#include "sim/models/SimUsbBus.h"
#include "sim/models/SimUsbIp.h"
#include "testing/ChildProcess.h"
#include "testing/Eventually.h"
#include "testing/LogCapture.h"
#include "testing/ManualClockScope.h"
#include "testing/NetnsPair.h"
#include "testing/system/ServerTestEngine.h"
#include "testing/system/SimBoardRoot.h"
#include "xp/CClock.h"
#include "xp/Time.h"

class UsbIpServerTestPeer
{
public:
    explicit UsbIpServerTestPeer(UsbIpServer& server) : m_Server(server) {}
    void Notice(const UsbDeviceNotifyMsg_t& msg) { m_Server.HandleDeviceNotice(msg); }
    void Enqueue(const UsbDeviceNotifyMsg_t& msg) { m_Server.GetDeviceNotifyMsg(msg); }
    size_t Queued() { return m_Server.m_NotifyQueue.GetSize(); }
    void Early(const std::string& busId) { m_Server.GetEarlyNotifyMsg({busId, XP::Time::GetTicks1K()}); }
    std::vector<std::string> ExportPass() { return m_Server.ExportPass(); }
    uint32_t Tick() { return m_Server.Tick(); }
    void SetConnected(bool connected) { m_Server.m_Connected = connected; }
    bool Connected() { return m_Server.m_Connected; }
    void Incoming(const std::string& chunk) { m_Server.IncomingMsg(chunk.data(), chunk.size()); }
    void CloseConnections() { m_Server.CloseConnections(); }
    void ServeImport(int socket, const std::string& peer) { m_Server.ServeImport(socket, peer); }
    unsigned TotalScore()
    {
        std::lock_guard<std::mutex> lock(m_Server.m_DevicesMutex);
        return m_Server.m_TotalScore;
    }
    bool Selected(const std::string& busId)
    {
        std::lock_guard<std::mutex> lock(m_Server.m_DevicesMutex);
        auto it = m_Server.m_Devices.find(busId);
        return it != m_Server.m_Devices.end() && it->second.selected;
    }
    void SetImportSocket(const std::string& busId, int socket)
    {
        std::lock_guard<std::mutex> lock(m_Server.m_DevicesMutex);
        m_Server.m_Devices.at(busId).importSocket = socket;
    }

private:
    UsbIpServer& m_Server;
};

namespace
{

const char* const VBUS = "/sys/class/gpio/gpio350/value";

struct Fixture_t
{
    const char* busId;
    const char* fixture;
    uint16_t vendorId;
    uint16_t productId;
    UsbDeviceType_e type;
};
const Fixture_t KEYBOARD{"1-1.2", "keyboard", 0x046d, 0xc31c, USB_DEVICE_TYPE_KEYBOARD};
const Fixture_t MOUSE{"1-1.3", "mouse", 0x093a, 0x2510, USB_DEVICE_TYPE_MOUSE};
const Fixture_t WEBCAM{"1-1.1.2", "webcam", 0x046d, 0x0825, USB_DEVICE_TYPE_VIDEO};
const Fixture_t KEYBOARD2{"1-1.4", "keyboard2", 0x1a2c, 0x2d23, USB_DEVICE_TYPE_KEYBOARD};

class UsbIpServerTest : public ::testing::Test
{
protected:
    // The step-by-step cases run on the manual clock; the link case on the real one.
    virtual bool ManualClock() const { return true; }

    void SetUp() override
    {
        if (ManualClock())
            m_Clock = std::make_unique<ManualClockScope>();
        const nlohmann::json description = {
            {"models",
             {{{"name", "usbip"}, {"type", "usbip"}, {"vhciPorts", 8}},
              {{"name", "usb"}, {"type", "usbbus"}},
              {{"name", "sound"},
               {"type", "soundcards"},
               {"cards",
                {{{"controls",
                   {{{"name", "Mic Capture Volume"}, {"min", 0}, {"max", 127}, {"count", 2}},
                    {{"name", "Playback Switch"}, {"type", "boolean"}},
                    {{"name", "Auto Gain Control"}, {"type", "boolean"}}}}}}}}}}};
        m_Board.Write(SimBoard::kDescriptionPath, description.dump());
        m_Sim = std::make_unique<SimBoard>(m_Board.Root());
        ASSERT_TRUE(m_Sim->Start());
        HW::CHardwareSeam::Install(m_Sim.get());
        m_Engine = std::make_unique<ServerTestEngine>();
        m_Server = std::make_unique<UsbIpServer>(**m_Engine, m_Schedule);
        m_Peer = std::make_unique<UsbIpServerTestPeer>(*m_Server);
    }

    void TearDown() override
    {
        m_Peer.reset();
        m_Server.reset();
        m_Engine.reset();
        HW::CHardwareSeam::Install(nullptr);
        m_Sim.reset();
        m_Clock.reset();
    }

    SimUsbBus& Bus() { return *m_Sim->ModelAs<SimUsbBus>("usb"); }
    SimUsbIp& UsbIp() { return *m_Sim->ModelAs<SimUsbIp>("usbip"); }

    static UsbDeviceNotifyMsg_t Message(const Fixture_t& f, bool attach)
    {
        UsbDeviceNotifyMsg_t msg;
        msg.busId = f.busId;
        msg.busNumber = 1;
        msg.attach = attach;
        if (attach)
        {
            msg.id = {f.vendorId, f.productId};
            msg.type = f.type;
        }
        return msg;
    }

    void Arrive(const Fixture_t& f)
    {
        std::string error;
        ASSERT_TRUE(Bus().Plug(f.busId, f.fixture, error)) << error;
        m_Peer->Notice(Message(f, true));
    }

    void Leave(const Fixture_t& f)
    {
        ASSERT_TRUE(Bus().Unplug(f.busId));
        m_Peer->Notice(Message(f, false));
    }

    std::string Get(const std::string& name, const std::string& instance)
    {
        return (*m_Engine)->GetVar(CSF::CDataEngine::DB_AUTH_USER, name, instance).Val().ToString();
    }
    std::vector<CSF::COid> Rows() { return (*m_Engine)->GetTableInstances("UsbDevice"); }
    bool Bound(const Fixture_t& f) { return UsbIp().DriverOf(f.busId) == "usbip-host"; }
    std::string Vbus() { return m_Board.Read(VBUS); }

    // Runs the jobs due after ms more milliseconds; how many ran.
    size_t After(uint64_t ms)
    {
        XP::CClock::Advance(ms);
        return m_Schedule.RunDueEvents();
    }

    SimBoardRoot m_Board;
    std::unique_ptr<ManualClockScope> m_Clock;
    std::unique_ptr<SimBoard> m_Sim;
    std::unique_ptr<ServerTestEngine> m_Engine;
    XP::CSchedule m_Schedule;
    std::unique_ptr<UsbIpServer> m_Server;
    std::unique_ptr<UsbIpServerTestPeer> m_Peer;
};

TEST_F(UsbIpServerTest, ScoreSelectsWhatFitsAndADepartureMakesRoom)
{
    LogCapture log("qvl.usbipserver");
    EXPECT_EQ(Vbus(), "1") << "the ports are powered from the start";

    Arrive(KEYBOARD);
    Arrive(MOUSE);
    Arrive(WEBCAM);
    Arrive(KEYBOARD2);
    EXPECT_EQ(m_Peer->TotalScore(), 4u);
    for (const Fixture_t& f : {KEYBOARD, MOUSE, WEBCAM, KEYBOARD2})
    {
        const std::string row = GetOidFromBusid(f.busId).ToString();
        EXPECT_EQ(Get("usbdeviceConnect", row), "1") << f.busId;
        EXPECT_EQ(Get("usbdeviceBusId", row), f.busId);
        EXPECT_EQ(Get("usbdeviceVendorId", row), std::to_string(f.vendorId));
        EXPECT_EQ(Get("usbdeviceType", row), std::to_string(f.type));
    }
    EXPECT_EQ(Get("usbdeviceProduct", ".1.1.2"), "USB Keyboard");
    EXPECT_EQ(Get("usbdeviceManufacturer", ".1.1.2"), "Generic");
    EXPECT_EQ(Get("usbdeviceManufacturer", ".1.1.1.2"), "") << "the webcam has no manufacturer string";
    EXPECT_EQ(Get("usbdevicePort", ".1.1.1.2"), "2");
    EXPECT_EQ(Get("usbdevicePort", ".1.1.2"), "1");
    EXPECT_TRUE(Bound(KEYBOARD) && Bound(MOUSE) && Bound(WEBCAM));
    EXPECT_FALSE(Bound(KEYBOARD2));
    EXPECT_FALSE(m_Peer->Selected(KEYBOARD2.busId));
    EXPECT_TRUE(log.Contains("Usbip Resource score limit of [6] points required"));
    // The webcam's microphone: every card's volumes full and switches on before its bind.
    SimSoundCards& sound = *m_Sim->ModelAs<SimSoundCards>("sound");
    EXPECT_EQ(sound.Values(0, "Mic Capture Volume"), (std::vector<long>{127, 0}));
    EXPECT_EQ(sound.Values(0, "Playback Switch"), std::vector<long>{1});
    EXPECT_EQ(sound.Values(0, "Auto Gain Control"), std::vector<long>{0});

    // Ready devices are announced in byte order; the waiting keyboard is not.
    EXPECT_EQ(m_Peer->ExportPass(), (std::vector<std::string>{"1-1.1.2", "1-1.2", "1-1.3"}));

    // The camera leaves: its share goes, and the waiting keyboard is selected, bound next pass.
    Leave(WEBCAM);
    EXPECT_EQ(Rows().size(), 3u);
    EXPECT_TRUE(m_Peer->Selected(KEYBOARD2.busId));
    EXPECT_EQ(m_Peer->TotalScore(), 4u);
    EXPECT_FALSE(Bound(KEYBOARD2));
    EXPECT_EQ(m_Peer->ExportPass(), (std::vector<std::string>{"1-1.2", "1-1.3", "1-1.4"}));
    EXPECT_TRUE(Bound(KEYBOARD2));

    // A second keyboard of the first one's model scores 2, not 1: the HID enumeration lists the
    // interfaces of both keyboards.
    const Fixture_t twin{"1-1.5", "keyboard", 0x046d, 0xc31c, USB_DEVICE_TYPE_KEYBOARD};
    log.Clear();
    Arrive(twin);
    EXPECT_FALSE(m_Peer->Selected(twin.busId));
    EXPECT_TRUE(log.Contains("Usbip Resource score limit of [6] points required"));
}

TEST_F(UsbIpServerTest, BadNoticesChangeNothing)
{
    LogCapture log("qvl.usbipserver");
    std::string error;
    ASSERT_TRUE(Bus().Plug("1-1.6", "storage", error)) << error;
    m_Peer->Notice(Message({"1-1.6", "storage", 0x0781, 0x5567, USB_DEVICE_TYPE_OTHER}, true));
    EXPECT_TRUE(log.Contains("ignore unknown dev 1-1.6"));
    m_Peer->Notice(Message(KEYBOARD, false));
    EXPECT_TRUE(log.Contains("ignore removing dev 1-1.2"));
    Arrive(KEYBOARD);
    m_Peer->Notice(Message(KEYBOARD, true));
    EXPECT_TRUE(log.Contains("ignore adding dev 1-1.2"));
    EXPECT_EQ(Rows().size(), 1u);
    EXPECT_EQ(m_Peer->TotalScore(), 1u);

    // A device that is reported but cannot be opened for its strings: the ports are cycled.
    m_Peer->Notice(Message(MOUSE, true));
    EXPECT_EQ(Rows().size(), 1u);
    EXPECT_EQ(After(0), 1u);
    EXPECT_EQ(Vbus(), "0");
    EXPECT_TRUE(Rows().empty());
}

// A device on bus 10 or above has no "UsbDevice" row: it is turned away with one line rather than
// bound and announced while the user cannot see it; the devices beside it are exported as ever.
TEST_F(UsbIpServerTest, DeviceWithoutARowIsNotExported)
{
    LogCapture log("qvl.usbipserver");
    LogCapture common("qvl.usb.UsbCommon");
    const Fixture_t far{"10-1", "keyboard", 0x046d, 0xc31c, USB_DEVICE_TYPE_KEYBOARD};
    Arrive(far);
    Arrive(MOUSE);
    EXPECT_EQ(log.Count("dev 10-1 not exported"), 1u);
    EXPECT_EQ(common.Count("10-1"), 0u) << "no second line for the same device";
    EXPECT_EQ(Rows(), std::vector<CSF::COid>{CSF::COid(".1.1.3")});
    EXPECT_FALSE(Bound(far));
    EXPECT_FALSE(m_Peer->Selected(far.busId));
    EXPECT_EQ(m_Peer->TotalScore(), 1u);
    EXPECT_EQ(m_Peer->ExportPass(), std::vector<std::string>{MOUSE.busId});
    Leave(far);
    EXPECT_EQ(Rows().size(), 1u);
}

TEST_F(UsbIpServerTest, ClientSelectionKeepsTheScore)
{
    Arrive(KEYBOARD);
    Arrive(WEBCAM);
    Arrive(KEYBOARD2);  // 1 + 2 + 2 = 5: all fit
    EXPECT_EQ(m_Peer->TotalScore(), 5u);
    const Fixture_t twin{"1-1.5", "keyboard", 0x046d, 0xc31c, USB_DEVICE_TYPE_KEYBOARD};
    LogCapture log("qvl.usbipserver");
    Arrive(twin);  // scores 2, as its twin's interfaces count too
    EXPECT_FALSE(m_Peer->Selected(twin.busId));
    EXPECT_TRUE(log.Contains("Usbip Maximum score reached"));

    // A deselection releases the share; the pass unbinds the device.
    m_Server->HandleEvent("usbdeviceConnect", CSF::COid(".1.1.1.2"), "1", "2", CSF::CParam());
    EXPECT_EQ(m_Peer->TotalScore(), 3u);
    EXPECT_EQ(m_Peer->ExportPass(), (std::vector<std::string>{"1-1.2", "1-1.4"}));
    EXPECT_FALSE(Bound(WEBCAM));

    // The waiting keyboard fits now; the webcam, selected again, no longer does.
    m_Server->HandleEvent("usbdeviceConnect", CSF::COid(".1.1.5"), "1", "true", CSF::CParam());
    EXPECT_EQ(m_Peer->TotalScore(), 5u);
    m_Server->HandleEvent("usbdeviceConnect", CSF::COid(".1.1.1.2"), "2", "1", CSF::CParam());
    EXPECT_FALSE(m_Peer->Selected(WEBCAM.busId));
    EXPECT_EQ(m_Peer->TotalScore(), 5u);
    EXPECT_TRUE(log.Contains("Usbip Resource score limit of [7] points required"));
    EXPECT_EQ(m_Peer->ExportPass(), (std::vector<std::string>{"1-1.2", "1-1.4", "1-1.5"}));
    // Unknown rows change nothing; text that is not 1 or "true" deselects.
    m_Server->HandleEvent("usbdeviceConnect", CSF::COid(".1.9.9"), "", "1", CSF::CParam());
    m_Server->HandleEvent("usbdeviceConnect", CSF::COid(".1.1.5"), "1", "yes", CSF::CParam());
    EXPECT_EQ(m_Peer->TotalScore(), 3u);
}

TEST_F(UsbIpServerTest, SilentTransmitterIsDroppedAtTheTenthTick)
{
    m_Server->HandleEvent("usbipserverEnable", CSF::COid(".1"), "", "1", CSF::CParam());
    After(1000);  // the reconfiguration's close and attempt (nothing to reach)
    m_Peer->SetConnected(true);
    for (int tick = 1; tick <= 5; ++tick)
    {
        EXPECT_EQ(m_Peer->Tick(), 1000u);
        After(0);
    }
    m_Peer->Incoming("[hbeat]");
    for (int tick = 1; tick <= 9; ++tick)
    {
        m_Peer->Tick();
        After(0);
        EXPECT_TRUE(m_Peer->Connected()) << "tick " << tick << " after the heartbeat";
    }
    EXPECT_NE(Get("usbipserverConnectStatus", ".1"), "2");
    m_Peer->Tick();
    After(0);
    EXPECT_FALSE(m_Peer->Connected());
    EXPECT_EQ(Get("usbipserverConnectStatus", ".1"), "2");

    // Disabled: the tick sleeps 500 ms and posts nothing.
    m_Server->HandleEvent("usbipserverEnable", CSF::COid(".1"), "1", "false", CSF::CParam());
    After(1000);
    EXPECT_EQ(m_Peer->Tick(), 500u);
    EXPECT_EQ(m_Schedule.GetPendingCount(), 0u);
}

TEST_F(UsbIpServerTest, AttemptsNeverPileUpAndReconfigurationWaits200Then220)
{
    m_Server->HandleEvent("usbipserverServerIpAddress", CSF::COid(".1"), "", "127.0.0.1", CSF::CParam());
    m_Server->HandleEvent("usbipserverEnable", CSF::COid(".1"), "", "1", CSF::CParam());
    EXPECT_EQ(m_Schedule.GetPendingCount(), 2u) << "one close and one attempt, the earlier ones replaced";
    EXPECT_EQ(After(199), 0u);
    EXPECT_EQ(After(1), 1u);
    EXPECT_EQ(After(19), 0u);
    EXPECT_EQ(After(1), 1u);

    // Ticks while an attempt waits add none.
    for (int i = 0; i < 3; ++i)
        m_Peer->Tick();
    EXPECT_EQ(m_Schedule.GetPendingCount(), 1u);
}

TEST_F(UsbIpServerTest, DisconnectStandsDownOnlyOnTheExactWord)
{
    m_Server->HandleEvent("usbipserverEnable", CSF::COid(".1"), "", "1", CSF::CParam());
    After(1000);
    for (const std::string& chunk :
         std::vector<std::string>{"disconnect[hbeat]", "", "[hbeat]", std::string(4097, 'd')})
    {
        m_Peer->Incoming(chunk);
        EXPECT_EQ(After(0), 0u) << chunk.size();
    }
    m_Peer->Incoming("disconnect");
    EXPECT_EQ(After(0), 1u);
    ASSERT_TRUE((*m_Engine)->WaitQuiet(std::chrono::seconds(10)));
    EXPECT_EQ(Get("usbipserverEnable", ".1"), "2");
}

TEST_F(UsbIpServerTest, EnumerationWatchdogCutsThePowerForOneSecond)
{
    Arrive(KEYBOARD);
    m_Peer->Early("1-1.3");
    EXPECT_EQ(After(3000), 0u);
    m_Peer->Early("1-1.3");  // a second "add" restarts the watchdog
    EXPECT_EQ(After(4999), 0u);
    EXPECT_EQ(Vbus(), "1");
    EXPECT_EQ(After(1), 1u);
    EXPECT_EQ(Vbus(), "0");
    EXPECT_TRUE(Rows().empty());
    EXPECT_EQ(m_Peer->TotalScore(), 0u);
    EXPECT_FALSE(Bound(KEYBOARD));

    // Notices while the power is cut are dropped.
    LogCapture log("qvl.usbipserver");
    m_Peer->Enqueue(Message(KEYBOARD, false));
    EXPECT_EQ(m_Peer->Queued(), 0u);
    EXPECT_TRUE(log.Contains("drop dev 1-1.2 detach msg during vbus resetting"));

    EXPECT_EQ(After(999), 0u);
    EXPECT_EQ(Vbus(), "0");
    EXPECT_EQ(After(1), 1u);
    EXPECT_EQ(Vbus(), "1");

    // A confirmed device leaves no watchdog behind, whichever monitor reports first; once it
    // left, its next "add" is watched again.
    m_Peer->Early("1-1.2");
    m_Peer->Notice(Message(KEYBOARD, true));
    Arrive(MOUSE);
    m_Peer->Early("1-1.3");
    EXPECT_EQ(After(10000), 0u);
    EXPECT_EQ(Vbus(), "1");
    Leave(MOUSE);
    m_Peer->Early("1-1.3");
    EXPECT_EQ(After(5000), 1u);
    EXPECT_EQ(Vbus(), "0");
}

TEST_F(UsbIpServerTest, FullQueueLosesTheNoticeAfter400Ms)
{
    for (size_t i = 0; i < UsbIpServer::NOTIFY_QUEUE_SIZE; ++i)
        m_Peer->Enqueue(Message(KEYBOARD, true));
    LogCapture log("qvl.usbipserver");
    std::thread producer([&] { m_Peer->Enqueue(Message(MOUSE, true)); });
    ASSERT_TRUE(WaitersAtLeast(1));
    XP::CClock::Advance(399);
    EXPECT_FALSE(log.Contains("enqueue device notify msg failed"));
    XP::CClock::Advance(1);
    producer.join();
    EXPECT_TRUE(log.Contains("enqueue device notify msg failed"));
    EXPECT_EQ(m_Peer->Queued(), UsbIpServer::NOTIFY_QUEUE_SIZE);
}

TEST_F(UsbIpServerTest, ClosingTheLinkRebindsOnlyBoundDevices)
{
    Arrive(KEYBOARD);
    Arrive(MOUSE);
    Arrive(WEBCAM);
    Arrive(KEYBOARD2);  // listed, never bound
    int sockets[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sockets), 0);
    m_Peer->SetImportSocket(KEYBOARD.busId, sockets[0]);
    m_Peer->SetConnected(true);
    LogCapture log("qvl.usbipserver");
    m_Peer->CloseConnections();
    EXPECT_EQ(After(0), 0u) << "no power cycle";
    EXPECT_EQ(Vbus(), "1");
    EXPECT_FALSE(log.Contains("Unbind Usb Device fail reset"));
    EXPECT_EQ(Rows().size(), 4u);
    EXPECT_TRUE(Bound(KEYBOARD) && Bound(MOUSE) && Bound(WEBCAM));
    EXPECT_FALSE(Bound(KEYBOARD2));
    char byte = 0;
    EXPECT_EQ(::read(sockets[1], &byte, 1), 0) << "the import socket was closed";
    ::close(sockets[1]);
    EXPECT_EQ(Get("usbipserverConnectStatus", ".1"), "2");

    // A driver that will not let go: the ports are cycled.
    m_Peer->SetConnected(true);
    UsbIp().FailWrites("/sys/bus/usb/drivers/usbip-host/unbind", EBUSY);
    m_Peer->CloseConnections();
    EXPECT_TRUE(log.Contains("Unbind Usb Device fail reset"));
    EXPECT_EQ(After(0), 1u);
    EXPECT_EQ(Vbus(), "0");
}

TEST_F(UsbIpServerTest, ImportsFromOthersOrWhileDownAreRefusedUnserved)
{
    m_Server->HandleEvent("usbipserverServerIpAddress", CSF::COid(".1"), "", "10.231.0.2", CSF::CParam());
    Arrive(KEYBOARD);
    LogCapture log("qvl.usbipserver");
    for (const auto& [connected, peer] :
         std::vector<std::pair<bool, std::string>>{{true, "10.231.0.3"}, {false, "10.231.0.2"}})
    {
        m_Peer->SetConnected(connected);
        int sockets[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sockets), 0);
        m_Peer->ServeImport(sockets[0], peer);
        char byte = 0;
        EXPECT_EQ(::read(sockets[1], &byte, 1), 0) << peer << ": closed unread, nothing answered";
        ::close(sockets[1]);
        EXPECT_TRUE(Bound(KEYBOARD));
    }
    EXPECT_EQ(log.Count("import from 10.231.0.3 refused: not the configured transmitter"), 1u);
    EXPECT_EQ(log.Count("import from 10.231.0.2 refused: the control link is down"), 1u);
    m_Peer->SetConnected(true);
    EXPECT_EQ(m_Peer->ExportPass(), std::vector<std::string>{"1-1.2"}) << "still announced";
}

// The reload restarts the USB/IP daemon, which listens on port 3240: in a namespace of its own.
TEST_F(UsbIpServerTest, SixthFailedRetryReloadsTheModules100MsLater)
{
    NetnsPair net;
    net.EnterA();
    UsbIp().FailWrites("/sys/bus/usb/drivers/usbip-host/bind", EIO);
    Arrive(KEYBOARD);
    EXPECT_FALSE(Bound(KEYBOARD));
    const std::string before = m_Board.StubCalls();
    for (int retry = 1; retry <= 5; ++retry)
    {
        EXPECT_TRUE(m_Peer->ExportPass().empty());
        EXPECT_EQ(After(1000), 0u) << "retry " << retry;
    }
    m_Peer->ExportPass();
    EXPECT_EQ(After(99), 0u);
    EXPECT_EQ(After(1), 1u);
    EXPECT_EQ(Vbus(), "0");
    EXPECT_EQ(m_Board.StubCalls().substr(before.size()),
              "/sbin/modprobe -r usbip-host\n/sbin/modprobe -r usbip-core\n/sbin/modprobe usbip-core\n"
              "/sbin/modprobe usbip-host\n");
    EXPECT_TRUE(Rows().empty());
    EXPECT_EQ(After(1000), 1u);
    EXPECT_EQ(Vbus(), "1");
    m_Server->StopServer();
}

// The whole receiver with its threads against socat playing the transmitter on the far side of
// a veth, and Debian's usbip tool as the importer.
class UsbIpServerLinkTest : public UsbIpServerTest
{
protected:
    bool ManualClock() const override { return false; }
};

TEST_F(UsbIpServerLinkTest, AnnouncesServesRefusesAndStandsDown)
{
    NetnsPair net;
    net.EnterA();
    LogCapture log("qvl.usbipserver");
    std::string error;
    ASSERT_TRUE(Bus().Plug(KEYBOARD.busId, KEYBOARD.fixture, error)) << error;
    ASSERT_TRUE(Bus().Plug(WEBCAM.busId, WEBCAM.fixture, error)) << error;

    // The transmitter: what it receives on its standard output, what the test writes into the
    // pipe goes to the receiver.
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    ChildProcess transmitter;
    ASSERT_TRUE(transmitter.Start(net.InB({"socat", "-b", "4096", "TCP-LISTEN:65128,reuseaddr", "STDIO"}),
                                  pipeFds[0]))
        << transmitter.Error();
    ::close(pipeFds[0]);
    const auto send = [&](const std::string& bytes)
    { return ::write(pipeFds[1], bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()); };

    XP::CThread scheduleThread(XP::MakeFunctor(&XP::CSchedule::ProcessSchedule, &m_Schedule), "QVL-TestUsb");
    ASSERT_TRUE(scheduleThread.Run());
    m_Engine->Set("usbipserverServerIpAddress", ".1", NetnsPair::kAddressB);
    m_Engine->Set("usbipserverEnable", ".1", "1");
    m_Server->StartServer();

    // The transmitter beats every half second, so the receiver keeps the link however slow the
    // machine; the beats stop for the stand-down below.
    std::atomic<bool> beating{true};
    std::thread beats(
        [&]
        {
            while (beating)
            {
                (void)send("[hbeat]");
                std::this_thread::sleep_for(std::chrono::milliseconds(500));
            }
        });
    const auto stopBeats = [&]
    {
        beating = false;
        if (beats.joinable())
            beats.join();
    };

    const std::string both = "[export:1-1.1.2][export:1-1.2]";
    EXPECT_TRUE(transmitter.WaitForStdout(both, std::chrono::milliseconds(30000))) << transmitter.Stdout();
    EXPECT_TRUE(EventuallyFromProcess([&] { return Get("usbipserverConnectStatus", ".1") == "1"; }));

    // The configured transmitter imports: served, then the tool ends its side (it has no vhci
    // driver here), and the device is announced again.
    ChildProcess importer;
    EXPECT_NE(importer.Run(net.InB({"usbip", "attach", "-r", NetnsPair::kAddressA, "-b", "1-1.2"})), 0);
    EXPECT_NE(importer.Stderr().find("open vhci_driver"), std::string::npos) << importer.Stderr();
    EXPECT_TRUE(EventuallyFromProcess(
        [&]
        {
            return log.Contains("dev 1-1.2(") &&
                   log.Contains("socket shutdown by remote peer, will re-export it later");
        }));
    const size_t announced = transmitter.Stdout().size();
    EXPECT_TRUE(EventuallyFromProcess(
        [&] { return transmitter.Stdout().find(both, announced) != std::string::npos; }));

    // The first import's connection is gone, so the device is offered again: a second import is
    // answered with status 0 (the tool gets as far as its own missing vhci driver), not "Request
    // Failed".
    ChildProcess again;
    EXPECT_NE(again.Run(net.InB({"usbip", "attach", "-r", NetnsPair::kAddressA, "-b", "1-1.2"})), 0);
    EXPECT_NE(again.Stderr().find("open vhci_driver"), std::string::npos) << again.Stderr();
    EXPECT_EQ(again.Stderr().find("Request Failed"), std::string::npos) << again.Stderr();

    // Anyone else is turned away before the request is read; the device stays bound.
    ChildProcess stranger;
    EXPECT_NE(stranger.Run(net.InA({"usbip", "attach", "-r", "127.0.0.1", "-b", "1-1.1.2"})), 0);
    EXPECT_TRUE(EventuallyFromProcess([&] { return log.Contains("import from 127.0.0.1 refused"); }));
    EXPECT_TRUE(Bound(WEBCAM));

    // "disconnect" stands the receiver down for good. A chunk that glues it to other bytes is no
    // stand-down, so it is sent again until one arrives alone.
    stopBeats();
    bool stood = false;
    for (int attempt = 0; attempt < 10 && !stood; ++attempt)
    {
        ASSERT_TRUE(send("disconnect"));
        stood = Eventually([&] { return Get("usbipserverEnable", ".1") == "2"; },
                           std::chrono::milliseconds(3000));
    }
    EXPECT_TRUE(stood);
    EXPECT_TRUE(EventuallyFromProcess([&] { return Get("usbipserverConnectStatus", ".1") == "2"; }));

    stopBeats();
    m_Server->StopServer();
    scheduleThread.Cancel();
    ::close(pipeFds[1]);
    EXPECT_EQ(log.Count("connect to 10.231.0.2 success"), 1u) << "no reconnection after standing down";
    EXPECT_EQ(m_Board.Read(VBUS), "1");
}

}  // namespace
