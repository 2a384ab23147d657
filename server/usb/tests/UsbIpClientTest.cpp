// The transmitter's import client on a simulated board (USB bus, USB/IP kernel side), with the
// USB/IP layer's fake exporter as the receiver's export side in a network namespace of the
// test's own. The rules run step by step under the manual clock (receivers recorded directly,
// notices handed in by the test); the link case runs the whole client with its threads against
// socat receivers on the far side of a veth.
#include "usb/UsbIpClient.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "hw/HardwareSeam.h"
#include "sim/SimBoard.h"
#include "sim/models/SimUsbBus.h"
#include "sim/models/SimUsbIp.h"
#include "testing/ChildProcess.h"
#include "testing/Eventually.h"
#include "testing/LogCapture.h"
#include "testing/ManualClockScope.h"
#include "testing/NetnsPair.h"
#include "testing/TestPaths.h"
#include "testing/system/ServerTestEngine.h"
#include "testing/system/SimBoardRoot.h"
#include "usb/UsbControlLink.h"
#include "xp/CClock.h"

class UsbIpClientTestPeer
{
public:
    explicit UsbIpClientTestPeer(UsbIpClient& client) : m_Client(client) {}
    void Accept(const std::string& ip, uint16_t port, int socket) { m_Client.AcceptClient(ip, port, socket); }
    void Incoming(const std::string& ip, uint16_t port, const std::string& text)
    {
        m_Client.IncomingMsg(ip, port, text);
    }
    void Disconnected(const std::string& ip, uint16_t port) { m_Client.Disconnected(ip, port, "closed"); }
    void Notice(const UsbDeviceNotifyMsg_t& msg) { m_Client.HandleDeviceNotice(msg); }
    void PostHeartbeat() { m_Client.PostHeartbeat(); }
    void InitTcpServer() { m_Client.InitTcpServer(); }
    void AcceptOne() { static_cast<void>(m_Client.ProcessTcpServerAcceptThread()); }
    int ReceiverSocket(const std::string& ip)
    {
        XP::CMutex::CLock lock(m_Client.m_ClientsMutex);
        return m_Client.m_Clients.count(ip) ? m_Client.m_Clients.at(ip).socket : -1;
    }
    size_t RxQueued() { return m_Client.m_RxQueue.GetSize(); }
    size_t Receivers()
    {
        XP::CMutex::CLock lock(m_Client.m_ClientsMutex);
        return m_Client.m_Clients.size();
    }
    // "remote bus id:ready" of every device, receivers in address order.
    std::vector<std::string> Devices()
    {
        XP::CMutex::CLock lock(m_Client.m_ClientsMutex);
        std::vector<std::string> devices;
        for (const auto& [ip, client] : m_Client.m_Clients)
            for (const auto& [busId, device] : client.devices)
                devices.push_back(busId + (device.ready ? ":ready" : ":unready"));
        return devices;
    }
    int SocketOf(const std::string& busId)
    {
        XP::CMutex::CLock lock(m_Client.m_ClientsMutex);
        for (const auto& [ip, client] : m_Client.m_Clients)
            if (client.devices.count(busId))
                return client.devices.at(busId).socket;
        return -1;
    }

private:
    UsbIpClient& m_Client;
};

namespace
{

using namespace std::chrono_literals;

const uint16_t KEYBOARD_VID = 0x046d;
const uint16_t KEYBOARD_PID = 0xc31c;
const uint16_t RECEIVER_PORT = 40000;
const int RECEIVER_SOCKET = 1000;  // no connection of the (unstarted) control-link server

bool IsOpen(int fd)
{
    return ::fcntl(fd, F_GETFD) != -1;
}

class UsbIpClientTest : public ::testing::Test
{
protected:
    virtual bool ManualClock() const { return true; }

    void SetUp() override
    {
        m_Net.EnterA();
        if (ManualClock())
            m_Clock = std::make_unique<ManualClockScope>();
        const nlohmann::json description = {{"models",
                                             {{{"name", "usbip"}, {"type", "usbip"}, {"vhciPorts", 8}},
                                              {{"name", "usb"}, {"type", "usbbus"}}}}};
        m_Board.Write(SimBoard::kDescriptionPath, description.dump());
        m_Sim = std::make_unique<SimBoard>(m_Board.Root());
        ASSERT_TRUE(m_Sim->Start());
        HW::CHardwareSeam::Install(m_Sim.get());
        m_Engine = std::make_unique<ServerTestEngine>();
        m_Client = std::make_unique<UsbIpClient>(**m_Engine, m_Schedule);
        m_Peer = std::make_unique<UsbIpClientTestPeer>(*m_Client);
        ASSERT_EQ(m_Client->SubscribeDeviceList(XP::MakeFunctor(&UsbIpClientTest::Published, this)), 1u);
        if (ManualClock())
            m_Peer->PostHeartbeat();
    }

    void TearDown() override
    {
        m_Peer.reset();
        m_Client.reset();
        m_Engine.reset();
        HW::CHardwareSeam::Install(nullptr);
        m_Sim.reset();
        m_Clock.reset();
    }

    void Published(const UsbIpClient::DeviceList_t& list)
    {
        std::lock_guard<std::mutex> lock(m_PublishedMutex);
        m_Published.push_back(list);
    }
    std::vector<UsbIpClient::DeviceList_t> PublishedLists()
    {
        std::lock_guard<std::mutex> lock(m_PublishedMutex);
        return m_Published;
    }

    // A fake exporter on 10.231.0.2:3240 that serves `connections` imports; with serve, their
    // devices (a keyboard) show up on the vhci bus.
    // `reply` is the exporter's answer to every import (see fake_exporter.py).
    void StartExporter(int connections, bool serve = true, const std::string& reply = "ok")
    {
        std::vector<std::string> argv = {
            "/usr/bin/python3", std::string(QVL_USBIP_TEST_DIR) + "/fake_exporter.py",
            "--listen",         NetnsPair::kAddressB,
            "--connections",    std::to_string(connections),
            "--reply",          reply};
        if (serve)
            argv.push_back("--serve");
        ASSERT_TRUE(m_Exporter.Start(m_Net.InB(argv))) << m_Exporter.Error();
        ASSERT_TRUE(m_Exporter.WaitForStdout("listening")) << m_Exporter.Stderr();
    }

    // The chunk arrives from ip:port and the receive job runs (its last 5 ms wait included).
    void Deliver(const std::string& text, const std::string& ip = NetnsPair::kAddressB,
                 uint16_t port = RECEIVER_PORT)
    {
        m_Peer->Incoming(ip, port, text);
        std::thread job([&] { m_Schedule.RunDueEvents(); });
        ASSERT_TRUE(WaitersAtLeast(1));
        XP::CClock::Advance(UsbIpClient::RX_BATCH_WAIT_MS);
        job.join();
    }

    static UsbDeviceNotifyMsg_t Arrival(const std::string& busId)
    {
        UsbDeviceNotifyMsg_t msg;
        msg.busId = busId;
        msg.busNumber = 3;
        msg.attach = true;
        msg.id = {KEYBOARD_VID, KEYBOARD_PID};
        msg.type = USB_DEVICE_TYPE_KEYBOARD;
        return msg;
    }
    static UsbDeviceNotifyMsg_t Departure(const std::string& busId)
    {
        UsbDeviceNotifyMsg_t msg;
        msg.busId = busId;
        msg.busNumber = 3;
        return msg;
    }

    // Waits until the fake exporter has served the device read, so the keyboard is on the bus.
    bool OnBus(const std::string& busId)
    {
        return Eventually(
            [&]
            {
                for (const SimUsbBus::Device& device : Bus().Devices())
                    if (device.busId == busId)
                        return true;
                return false;
            });
    }

    // An announced keyboard, imported and arrived: ready at .3.1.
    void ImportKeyboard()
    {
        m_Peer->Accept(NetnsPair::kAddressB, RECEIVER_PORT, RECEIVER_SOCKET);
        Deliver("[export:1-1.2]");
        ASSERT_TRUE(OnBus("3-1"));
        m_Peer->Notice(Arrival("3-1"));
        ASSERT_EQ(m_Peer->Devices(), std::vector<std::string>{"1-1.2:ready"});
    }

    std::string Get(const std::string& name, const std::string& instance)
    {
        return (*m_Engine)->GetVar(CSF::CDataEngine::DB_AUTH_USER, name, instance).Val().ToString();
    }
    std::vector<CSF::COid> Rows() { return (*m_Engine)->GetTableInstances("UsbDevice"); }
    SimUsbBus& Bus() { return *m_Sim->ModelAs<SimUsbBus>("usb"); }
    SimUsbIp& UsbIp() { return *m_Sim->ModelAs<SimUsbIp>("usbip"); }
    std::vector<int> PortStatus()
    {
        std::vector<int> status;
        const nlohmann::json state = UsbIp().HandleControl({{"op", "usbip.state"}});
        for (const auto& port : state["ports"])
            status.push_back(port["status"].get<int>());
        return status;
    }

    size_t After(uint64_t ms)
    {
        XP::CClock::Advance(ms);
        return m_Schedule.RunDueEvents();
    }

    NetnsPair m_Net;
    SimBoardRoot m_Board;
    std::unique_ptr<ManualClockScope> m_Clock;
    std::unique_ptr<SimBoard> m_Sim;
    std::unique_ptr<ServerTestEngine> m_Engine;
    XP::CSchedule m_Schedule;
    std::unique_ptr<UsbIpClient> m_Client;
    std::unique_ptr<UsbIpClientTestPeer> m_Peer;
    ChildProcess m_Exporter;
    std::mutex m_PublishedMutex;
    std::vector<UsbIpClient::DeviceList_t> m_Published;  // guarded by m_PublishedMutex
};

const UsbIpClient::DeviceList_t KEYBOARD_LIST{{KEYBOARD_VID, KEYBOARD_PID}};

TEST_F(UsbIpClientTest, ImportListsPublishesAndTheNinthSilentBeatDropsIt)
{
    StartExporter(1);
    LogCapture log("qvl.usbipclient");
    ImportKeyboard();
    EXPECT_TRUE(m_Exporter.WaitForStdout("request 0x8003 1-1.2"));
    EXPECT_EQ(Get("usbdeviceBusId", ".3.1"), "3-1");
    EXPECT_EQ(Get("usbdeviceVendorId", ".3.1"), "1133");
    EXPECT_EQ(Get("usbdeviceProductId", ".3.1"), "49948");
    EXPECT_EQ(Get("usbdeviceType", ".3.1"), "1");
    EXPECT_EQ(Get("usbdevicePort", ".3.1"), "0");
    EXPECT_EQ(Get("usbdeviceConnect", ".3.1"), "1");
    EXPECT_EQ(Get("usbdeviceManufacturer", ".3.1"), "Generic");
    EXPECT_EQ(Get("usbdeviceProduct", ".3.1"), "USB Keyboard");
    EXPECT_TRUE(log.Contains("add remote dev 3-1("));
    EXPECT_TRUE(log.Contains("046d:c31c <- 10.231.0.2/1-1.2"));
    EXPECT_EQ(After(0), 1u) << "published at once after the arrival";
    EXPECT_EQ(PublishedLists(), std::vector<UsbIpClient::DeviceList_t>{KEYBOARD_LIST});
    EXPECT_TRUE(log.Contains("put 1 devs to subscriber"));

    // The receiver stays silent: eight heartbeats keep it, the ninth drops it.
    for (int beat = 1; beat <= 8; ++beat)
        After(UsbControlLink::TRANSMITTER_HEARTBEAT_MS);
    EXPECT_EQ(m_Peer->Receivers(), 1u);
    EXPECT_EQ(Rows().size(), 1u);
    After(UsbControlLink::TRANSMITTER_HEARTBEAT_MS);
    EXPECT_EQ(m_Peer->Receivers(), 0u);
    EXPECT_TRUE(log.Contains("disconnect 10.231.0.2:40000(1000) because heartbeat timeout"));
    EXPECT_TRUE(Rows().empty());
    EXPECT_EQ(PortStatus()[0], 4) << "the port is detached";
    EXPECT_TRUE(m_Exporter.WaitForStdout("peer closed"));
    After(1000);
    After(999);
    EXPECT_EQ(PublishedLists().size(), 1u);
    After(1);
    ASSERT_EQ(PublishedLists().size(), 2u) << "the shorter list 2 s after the removal";
    EXPECT_EQ(PublishedLists().back(), UsbIpClient::DeviceList_t{});
}

TEST_F(UsbIpClientTest, OnlyARecordedPeerResetsTheSilenceAndAnnouncementsAreChecked)
{
    StartExporter(1, false);
    m_Peer->Accept(NetnsPair::kAddressB, RECEIVER_PORT, RECEIVER_SOCKET);
    LogCapture log("qvl.usbipclient");
    for (int beat = 1; beat <= 8; ++beat)
        After(UsbControlLink::TRANSMITTER_HEARTBEAT_MS);
    // Nothing of this resets the counter or imports anything.
    Deliver("[export:1-1.2]", NetnsPair::kAddressB, RECEIVER_PORT + 1);
    Deliver("[export:1-1.2]", "10.231.0.3", RECEIVER_PORT);
    EXPECT_EQ(m_Peer->Receivers(), 1u);
    After(UsbControlLink::TRANSMITTER_HEARTBEAT_MS);
    EXPECT_EQ(m_Peer->Receivers(), 0u) << "dropped at the ninth beat all the same";

    // Texts that import nothing from the recorded receiver; its counter is reset by each.
    m_Peer->Accept(NetnsPair::kAddressB, RECEIVER_PORT, RECEIVER_SOCKET);
    const std::vector<std::string> chunks = {
        "[export:1-1.2",
        "[export:]",
        "[export:1-1 .2]",
        "[export:1-1/2]",
        "[export:" + std::string(40, '1') + "]",
        "[hbeat]",
        "disconnect",
        "",
    };
    for (const std::string& chunk : chunks)
    {
        After(UsbControlLink::TRANSMITTER_HEARTBEAT_MS);
        Deliver(chunk);
    }
    EXPECT_EQ(m_Peer->Receivers(), 1u) << "each chunk counted as a sign of life";
    EXPECT_EQ(log.Count("announced an invalid bus id"), 4u);
    EXPECT_FALSE(log.Contains("try to attach"));
    EXPECT_EQ(m_Exporter.Stdout(), "listening\n") << "no import was tried";
    EXPECT_TRUE(m_Peer->Devices().empty());
}

// A receiver that announces a device its exporter refuses, again and again (each chunk holding
// the announcement many times): the client tries the import once per back-off, which doubles
// from 1 s to 30 s; the receiver stays served, as its chunks are signs of life.
TEST_F(UsbIpClientTest, AnnouncementsOfARefusedDeviceBackOff)
{
    StartExporter(8, false, "status:1");
    m_Peer->Accept(NetnsPair::kAddressB, RECEIVER_PORT, RECEIVER_SOCKET);
    std::string flood;
    for (int i = 0; i < 100; ++i)
        flood += "[export:9-9]";
    const auto imports = [&]
    {
        const std::string out = m_Exporter.Stdout();
        size_t count = 0;
        for (size_t at = out.find("request "); at != std::string::npos; at = out.find("request ", at + 1))
            ++count;
        return count;
    };
    const std::set<int> turns{0, 1, 3, 7, 15, 31, 61};
    size_t expected = 0;
    for (int second = 0; second <= 61; ++second)
    {
        Deliver(flood);
        expected += turns.count(second);
        // The exporter's line of a refused import may come late; an import too many shows at
        // the latest in the next turn's count.
        ASSERT_TRUE(Eventually([&] { return imports() == expected; })) << "second " << second << ": " << imports();
        After(1000 - UsbIpClient::RX_BATCH_WAIT_MS);
    }
    EXPECT_EQ(m_Peer->Receivers(), 1u);
    EXPECT_TRUE(m_Peer->Devices().empty());
}

TEST_F(UsbIpClientTest, RepeatedAnnouncementReplacesTheReadyImport)
{
    StartExporter(2);
    ImportKeyboard();
    After(0);
    LogCapture log("qvl.usbipclient");
    Deliver("[export:1-1.2]");
    EXPECT_TRUE(log.Contains("remove old ready dev 10.231.0.2/1-1.2"));
    EXPECT_EQ(m_Peer->Devices(), std::vector<std::string>{"1-1.2:unready"});
    EXPECT_TRUE(Rows().empty()) << "the old row went with the old import";
    // The new import took the next port before the old one was detached, ending its connection.
    EXPECT_TRUE(m_Exporter.WaitForStdout("peer closed"));
    EXPECT_EQ(PortStatus()[0], 4);
    ASSERT_TRUE(OnBus("3-2"));
    // The old device's departure finds nothing to remove.
    m_Peer->Notice(Departure("3-1"));
    EXPECT_TRUE(log.Contains("ignore removing 3-1"));
    m_Peer->Notice(Arrival("3-2"));
    EXPECT_EQ(m_Peer->Devices(), std::vector<std::string>{"1-1.2:ready"});
    EXPECT_EQ(Get("usbdeviceBusId", ".3.2"), "3-2");
    After(0);
    EXPECT_EQ(PublishedLists().back(), KEYBOARD_LIST);
}

TEST_F(UsbIpClientTest, UnreadyImportsGoFourSecondsAfterTheLastImport)
{
    StartExporter(3, false);
    m_Peer->Accept(NetnsPair::kAddressB, RECEIVER_PORT, RECEIVER_SOCKET);
    LogCapture log("qvl.usbipclient");
    Deliver("[export:1-1.2]");
    const int socket = m_Peer->SocketOf("1-1.2");
    ASSERT_GE(socket, 0);
    After(3000);
    Deliver("[export:1-1.3]");
    After(3990);
    EXPECT_EQ(m_Peer->Devices(), (std::vector<std::string>{"1-1.2:unready", "1-1.3:unready"}));
    After(5);
    EXPECT_TRUE(m_Peer->Devices().empty());
    EXPECT_TRUE(log.Contains("remove unready dev 10.231.0.2/1-1.2 after timeout"));
    EXPECT_TRUE(log.Contains("remove unready dev 10.231.0.2/1-1.3 after timeout"));
    EXPECT_TRUE(PublishedLists().empty()) << "the list never held them";
    // Their ports were attached without a device: found by the import's socket and freed.
    EXPECT_EQ(PortStatus()[0], 4);
    EXPECT_EQ(PortStatus()[1], 4);

    // A notice of the first device still in flight, when its socket's number names another
    // descriptor: the port has no record any more and that descriptor stays open.
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    const int other = pair[0] == socket ? pair[0] : pair[1];
    ASSERT_EQ(other, socket) << "the freed number is taken again";
    m_Peer->Notice(Arrival("3-1"));
    EXPECT_TRUE(log.Contains("get remote info failed for 3-1"));
    EXPECT_EQ(PortStatus()[0], 4);
    EXPECT_TRUE(IsOpen(other));
    ::close(pair[0]);
    ::close(pair[1]);
}

TEST_F(UsbIpClientTest, OneReadyAndOneUnreadyPublishAfter3000Ms)
{
    StartExporter(2, false);
    m_Peer->Accept(NetnsPair::kAddressB, RECEIVER_PORT, RECEIVER_SOCKET);
    Deliver("[export:1-1.3][export:1-1.2]");
    EXPECT_EQ(m_Peer->Devices(), (std::vector<std::string>{"1-1.2:unready", "1-1.3:unready"}));
    m_Peer->Notice(Arrival("3-1"));  // the first import, 1-1.3
    EXPECT_EQ(m_Peer->Devices(), (std::vector<std::string>{"1-1.2:unready", "1-1.3:ready"}));
    After(2999);
    EXPECT_TRUE(PublishedLists().empty());
    After(1);
    EXPECT_EQ(PublishedLists(), std::vector<UsbIpClient::DeviceList_t>{KEYBOARD_LIST});

    // The receiver is lost: the ready device's port and the unready import's port are both
    // detached; a late notice of the unready one finds no record.
    m_Peer->Disconnected(NetnsPair::kAddressB, RECEIVER_PORT);
    After(0);
    EXPECT_TRUE(m_Peer->Devices().empty());
    EXPECT_EQ(PortStatus()[0], 4);
    EXPECT_EQ(PortStatus()[1], 4);
    LogCapture log("qvl.usbipclient");
    m_Peer->Notice(Arrival("3-2"));
    EXPECT_TRUE(log.Contains("get remote info failed for 3-2"));
    EXPECT_EQ(PortStatus()[1], 4);
    EXPECT_TRUE(Rows().empty());
}

// Nothing on the link proves who a peer is: a stranger beside a live receiver is refused, and
// served only once the receiver's link is gone.
TEST_F(UsbIpClientTest, AnotherAddressWaitsUntilTheServedLinkIsGoneAndTheSameAddressStartsAfresh)
{
    StartExporter(1);
    ImportKeyboard();
    After(0);
    LogCapture log("qvl.usbipclient");
    const std::string refused = "refuse client 10.231.0.3:40000: receiver 10.231.0.2:40000 is served and alive";
    const auto refusals = [&]
    {
        size_t count = 0;
        for (const std::string& line : log.Lines())
            count += line.find(refused) != std::string::npos ? 1 : 0;
        return count;
    };
    // The receiver speaks every second; the stranger knocks every second for 20 s.
    for (int second = 1; second <= 20; ++second)
    {
        After(UsbControlLink::TRANSMITTER_HEARTBEAT_MS);
        Deliver("[hbeat]");
        m_Peer->Accept("10.231.0.3", RECEIVER_PORT, RECEIVER_SOCKET + second);
    }
    EXPECT_EQ(refusals(), 20u) << "one line per refusal, naming both";
    EXPECT_EQ(m_Peer->Receivers(), 1u);
    EXPECT_EQ(m_Peer->ReceiverSocket(NetnsPair::kAddressB), RECEIVER_SOCKET) << "the receiver keeps its link";
    EXPECT_EQ(m_Peer->Devices(), std::vector<std::string>{"1-1.2:ready"});
    EXPECT_EQ(Rows().size(), 1u);
    EXPECT_EQ(PortStatus()[0], 6) << "the import stays attached";
    EXPECT_EQ(PublishedLists().size(), 1u);

    // The receiver falls silent: refused up to the eighth silent beat, served after the ninth.
    for (int beat = 1; beat <= 8; ++beat)
        After(UsbControlLink::TRANSMITTER_HEARTBEAT_MS);
    m_Peer->Accept("10.231.0.3", RECEIVER_PORT, RECEIVER_SOCKET + 30);
    EXPECT_EQ(refusals(), 21u);
    EXPECT_EQ(m_Peer->ReceiverSocket(NetnsPair::kAddressB), RECEIVER_SOCKET);
    After(UsbControlLink::TRANSMITTER_HEARTBEAT_MS);
    EXPECT_EQ(m_Peer->Receivers(), 0u);
    EXPECT_TRUE(Rows().empty());
    EXPECT_TRUE(m_Exporter.WaitForStdout("peer closed"));
    m_Peer->Accept("10.231.0.3", RECEIVER_PORT, RECEIVER_SOCKET + 31);
    EXPECT_EQ(m_Peer->ReceiverSocket("10.231.0.3"), RECEIVER_SOCKET + 31) << "the newcomer is served";
    EXPECT_TRUE(log.Contains("add client 10.231.0.3:40000(1031)"));
    EXPECT_EQ(refusals(), 21u);

    // The served address connects again: the new connection closed and every record removed,
    // then its next connection is served.
    m_Peer->Accept("10.231.0.3", RECEIVER_PORT + 1, RECEIVER_SOCKET + 32);
    EXPECT_TRUE(log.Contains("remove exist client [10.231.0.3]"));
    EXPECT_EQ(m_Peer->Receivers(), 0u);
    m_Peer->Accept("10.231.0.3", RECEIVER_PORT + 2, RECEIVER_SOCKET + 33);
    EXPECT_EQ(m_Peer->Receivers(), 1u);

    // A lost connection removes the record of that address and port only; another address is
    // refused until then, and served after.
    m_Peer->Disconnected("10.231.0.3", RECEIVER_PORT);
    After(0);
    EXPECT_EQ(m_Peer->Receivers(), 1u);
    m_Peer->Accept("10.231.0.4", RECEIVER_PORT, RECEIVER_SOCKET + 34);
    EXPECT_TRUE(log.Contains("refuse client 10.231.0.4:40000: receiver 10.231.0.3:40002 is served and alive"));
    EXPECT_EQ(m_Peer->ReceiverSocket("10.231.0.3"), RECEIVER_SOCKET + 33);
    m_Peer->Disconnected("10.231.0.3", RECEIVER_PORT + 2);
    After(0);
    EXPECT_EQ(m_Peer->Receivers(), 0u);
    m_Peer->Accept("10.231.0.4", RECEIVER_PORT, RECEIVER_SOCKET + 35);
    EXPECT_EQ(m_Peer->ReceiverSocket("10.231.0.4"), RECEIVER_SOCKET + 35);
    After(2000);
    ASSERT_EQ(PublishedLists().size(), 2u) << "the shorter list after the receiver was lost";
    EXPECT_EQ(PublishedLists().back(), UsbIpClient::DeviceList_t{});
}

TEST_F(UsbIpClientTest, DisabledClientDropsItsReceiverAndRefusesNewOnes)
{
    StartExporter(1);
    ImportKeyboard();
    LogCapture log("qvl.usbipclient");
    m_Client->HandleEvent("usbipclientEnable", CSF::COid(".1"), "1", "2", CSF::CParam());
    After(0);
    EXPECT_EQ(m_Peer->Receivers(), 0u);
    EXPECT_TRUE(Rows().empty());
    EXPECT_EQ(PortStatus()[0], 4);
    m_Peer->Accept("10.231.0.3", RECEIVER_PORT, RECEIVER_SOCKET);
    EXPECT_TRUE(log.Contains("refuse client 10.231.0.3:40000(1000): usbip client disabled"));
    EXPECT_EQ(m_Peer->Receivers(), 0u);
    m_Client->HandleEvent("usbipclientEnable", CSF::COid(".1"), "2", "TRUE", CSF::CParam());
    m_Peer->Accept("10.231.0.3", RECEIVER_PORT, RECEIVER_SOCKET);
    EXPECT_EQ(m_Peer->Receivers(), 1u);
}

TEST_F(UsbIpClientTest, NoticesThatAreNoImportChangeNothing)
{
    StartExporter(1);
    ImportKeyboard();
    After(0);
    LogCapture log("qvl.usbipclient");
    m_Peer->Notice(Arrival("1-1.2"));
    EXPECT_TRUE(log.Contains("ignore local dev 1-1.2"));
    m_Peer->Notice(Arrival("3-5"));
    EXPECT_TRUE(log.Contains("get remote info failed for 3-5, will re-attach it later"));
    m_Peer->Notice(Departure("3-4"));
    EXPECT_TRUE(log.Contains("ignore removing 3-4"));
    m_Peer->Notice(Arrival("3-1"));
    EXPECT_TRUE(log.Contains("ignore adding dev 3-1, already listed"));
    EXPECT_EQ(Rows().size(), 1u);
    EXPECT_EQ(PortStatus()[0], 6) << "the port stays in use";

    // The device leaves: detached, row removed, the list 2 s later.
    m_Peer->Notice(Departure("3-1"));
    EXPECT_TRUE(log.Contains("remove dev 3-1"));
    EXPECT_TRUE(Rows().empty());
    EXPECT_EQ(PortStatus()[0], 4);
    After(1999);
    EXPECT_EQ(PublishedLists().size(), 1u);
    After(1);
    EXPECT_EQ(PublishedLists().back(), UsbIpClient::DeviceList_t{});
}

// A receiver's connection ends and the library frees its number; a new receiver's connection is
// given that number. Replacing the first must not close the second.
TEST_F(UsbIpClientTest, ReplacingAnEndedConnectionLeavesItsReusedNumberAlone)
{
    m_Peer->InitTcpServer();
    const auto connect = [](const char* from, const char* to)
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, from, &local.sin_addr);
        sockaddr_in remote{};
        remote.sin_family = AF_INET;
        remote.sin_port = htons(UsbControlLink::PORT);
        ::inet_pton(AF_INET, to, &remote.sin_addr);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0 ||
            ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof(remote)) != 0)
        {
            ::close(fd);
            return -1;
        }
        return fd;
    };
    const int first = connect("127.0.0.1", "127.0.0.1");
    ASSERT_GE(first, 0);
    m_Peer->AcceptOne();
    const int number = m_Peer->ReceiverSocket("127.0.0.1");
    ASSERT_GE(number, 0);
    ::close(first);
    ASSERT_TRUE(Eventually([&] { return !IsOpen(number); })) << "the library drops the ended connection";

    const int second = connect(NetnsPair::kAddressA, NetnsPair::kAddressA);
    ASSERT_GE(second, 0);
    m_Peer->AcceptOne();
    ASSERT_EQ(m_Peer->ReceiverSocket(NetnsPair::kAddressA), number) << "the number is taken again";
    EXPECT_EQ(m_Peer->Receivers(), 1u);
    After(UsbControlLink::TRANSMITTER_HEARTBEAT_MS);
    char received[16] = {};
    EXPECT_EQ(::recv(second, received, sizeof(received), 0), 7)
        << "the new connection still carries the heartbeat";
    EXPECT_EQ(std::string(received), "[hbeat]");
    ::close(second);
}

TEST_F(UsbIpClientTest, FullReceiveQueueDropsTheChunkAfter400Ms)
{
    for (size_t i = 0; i < UsbIpClient::RX_QUEUE_SIZE; ++i)
        m_Peer->Incoming(NetnsPair::kAddressB, RECEIVER_PORT, "[hbeat]");
    std::atomic<bool> returned{false};
    std::thread producer(
        [&]
        {
            m_Peer->Incoming(NetnsPair::kAddressB, RECEIVER_PORT, "[export:1-1.2]");
            returned = true;
        });
    ASSERT_TRUE(WaitersAtLeast(1));
    XP::CClock::Advance(399);
    ASSERT_TRUE(WaitersAtLeast(1));
    EXPECT_FALSE(returned) << "still waiting for room";
    XP::CClock::Advance(1);
    producer.join();
    EXPECT_EQ(m_Peer->RxQueued(), UsbIpClient::RX_QUEUE_SIZE);
    EXPECT_EQ(m_Schedule.GetPendingCount(), 2u) << "one receive job for all chunks, and the heartbeat";
}

// A live receiver's "[hbeat]" about twice a second into its socat's input, until stopped: a
// silent one is dropped after nine heartbeats, which a loaded machine can reach mid-test.
class Heartbeats
{
public:
    explicit Heartbeats(int input)
        : m_Thread(
              [this, input]
              {
                  std::unique_lock<std::mutex> lock(m_Mutex);
                  while (!m_Stop)
                  {
                      static_cast<void>(::write(input, "[hbeat]", 7));
                      m_Cv.wait_for(lock, 500ms, [this] { return m_Stop; });
                  }
              })
    {
    }
    ~Heartbeats() { Stop(); }
    Heartbeats(const Heartbeats&) = delete;
    Heartbeats& operator=(const Heartbeats&) = delete;

    void Stop()
    {
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            m_Stop = true;
        }
        m_Cv.notify_all();
        if (m_Thread.joinable())
            m_Thread.join();
    }

private:
    std::mutex m_Mutex;
    std::condition_variable m_Cv;
    bool m_Stop = false;  // guarded by m_Mutex
    std::thread m_Thread;
};

// The whole client with its threads: socat receivers on the far side of the veth (10.231.0.2,
// then 10.231.0.3), the fake exporter behind the first, the device monitor on the simulated bus.
class UsbIpClientLinkTest : public UsbIpClientTest
{
protected:
    bool ManualClock() const override { return false; }

    // A receiver connecting from address; what the test writes into *input goes to the client.
    void StartReceiver(ChildProcess& receiver, const std::string& address, int& input)
    {
        int pipeFds[2];
        ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
        ASSERT_TRUE(
            receiver.Start(m_Net.InB({"socat", "-b", "4096", "STDIO",
                                      std::string("TCP:") + NetnsPair::kAddressA + ":65128,bind=" + address}),
                           pipeFds[0]))
            << receiver.Error();
        ::close(pipeFds[0]);
        input = pipeFds[1];
    }

    static size_t Count(const std::string& text, const std::string& word)
    {
        size_t count = 0;
        for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1))
            ++count;
        return count;
    }
};

TEST_F(UsbIpClientLinkTest, AcceptsImportsBeatsAndHandsOver)
{
    ChildProcess address;
    ASSERT_EQ(address.Run({"ip", "netns", "exec", m_Net.NameB(), "ip", "addr", "add", "10.231.0.3/24", "dev",
                           "eth0"}),
              0)
        << address.Stderr();
    StartExporter(1);
    LogCapture log("qvl.usbipclient");
    XP::CThread scheduleThread(XP::MakeFunctor(&XP::CSchedule::ProcessSchedule, &m_Schedule), "QVL-TestUsb");
    ASSERT_TRUE(scheduleThread.Run());
    const std::string stubCalls = m_Board.StubCalls();
    m_Client->StartClient();

    // A device on the transmitter's own bus is no import.
    std::string error;
    ASSERT_TRUE(Bus().Plug("1-1.2", "keyboard", error)) << error;
    EXPECT_TRUE(EventuallyFromProcess([&] { return log.Contains("ignore local dev 1-1.2"); }));

    ChildProcess first;
    int firstInput = -1;
    StartReceiver(first, NetnsPair::kAddressB, firstInput);
    ASSERT_TRUE(EventuallyFromProcess([&] { return log.Contains("add client 10.231.0.2:"); }));
    const std::string announcement = "[export:1-1.2]";
    ASSERT_EQ(::write(firstInput, announcement.data(), announcement.size()),
              static_cast<ssize_t>(announcement.size()));
    Heartbeats firstSpeaks(firstInput);
    EXPECT_TRUE(m_Exporter.WaitForStdout("request 0x8003 1-1.2"));
    EXPECT_TRUE(EventuallyFromProcess([&] { return Get("usbdeviceBusId", ".3.1") == "3-1"; }));
    EXPECT_EQ(Get("usbdeviceProduct", ".3.1"), "USB Keyboard");
    EXPECT_TRUE(EventuallyFromProcess(
        [&]
        {
            const auto lists = PublishedLists();
            return !lists.empty() && lists.back() == KEYBOARD_LIST;
        }));
    EXPECT_TRUE(log.Contains("put 1 devs to subscriber"));

    // The heartbeat, about once a second (three take at least two seconds).
    const size_t beats = Count(first.Stdout(), "[hbeat]");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(EventuallyFromProcess([&] { return Count(first.Stdout(), "[hbeat]") >= beats + 3; }));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1500ms);

    // A stranger from another address beside the live receiver: its connection is closed with
    // nothing said, and the receiver keeps its link and its device.
    ChildProcess stranger;
    int strangerInput = -1;
    StartReceiver(stranger, "10.231.0.3", strangerInput);
    EXPECT_EQ(stranger.Wait(), 0) << "its connection was closed";
    EXPECT_EQ(stranger.Stdout(), "");
    ::close(strangerInput);
    EXPECT_TRUE(log.Contains("refuse client 10.231.0.3:"));
    const size_t beatsBefore = Count(first.Stdout(), "[hbeat]");
    EXPECT_TRUE(EventuallyFromProcess([&] { return Count(first.Stdout(), "[hbeat]") >= beatsBefore + 2; }));
    EXPECT_EQ(Count(first.Stdout(), "disconnect"), 0u);
    EXPECT_EQ(Get("usbdeviceBusId", ".3.1"), "3-1");
    EXPECT_FALSE(log.Contains("add client 10.231.0.3:"));

    // The receiver stops: the next connection from the other address is served, and the
    // first receiver's device goes.
    firstSpeaks.Stop();
    ::close(firstInput);
    EXPECT_EQ(first.Wait(), 0);
    EXPECT_TRUE(EventuallyFromProcess([&] { return log.Contains("remove client 10.231.0.2:"); }));
    ChildProcess second;
    int secondInput = -1;
    StartReceiver(second, "10.231.0.3", secondInput);
    EXPECT_TRUE(EventuallyFromProcess([&] { return log.Contains("add client 10.231.0.3:"); }));
    EXPECT_TRUE(Rows().empty());
    EXPECT_TRUE(m_Exporter.WaitForStdout("peer closed"));
    EXPECT_TRUE(EventuallyFromProcess(
        [&]
        {
            const auto lists = PublishedLists();
            return !lists.empty() && lists.back().empty();
        }));

    m_Client->StopClient();
    EXPECT_EQ(second.Wait(), 0) << "stopping closes the connection";
    scheduleThread.Cancel();
    ::close(secondInput);
    EXPECT_EQ(m_Board.StubCalls().substr(stubCalls.size()),
              "/sbin/modprobe usbip-core\n/sbin/modprobe vhci-hcd\n/sbin/modprobe -r vhci-hcd\n"
              "/sbin/modprobe -r usbip-core\n");
}

}  // namespace
