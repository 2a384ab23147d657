// The USB/IP model: its description, what the board refuses to start with, and the device
// connections of both ends (vhci-hcd enumerating an imported device onto the host bus,
// usbip-host answering for an exported one).
#include "sim/models/SimUsbIp.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "sim/models/SimUsbBus.h"
#include "sim/models/SimUsbFixture.h"
#include "sim/tests/SimBoardFixture.h"
#include "testing/Eventually.h"
#include "testing/LogCapture.h"

namespace
{
const std::string kVhci = "/sys/devices/platform/vhci_hcd.0";

uint32_t Be32(const std::vector<uint8_t>& bytes, size_t at)
{
    return static_cast<uint32_t>(bytes[at]) << 24 | static_cast<uint32_t>(bytes[at + 1]) << 16 |
           static_cast<uint32_t>(bytes[at + 2]) << 8 | bytes[at + 3];
}

// A USB/IP header as the protocol lays it out: five words, then the command's own.
std::vector<uint8_t> Header(std::vector<uint32_t> words, const std::vector<uint8_t>& tail = {})
{
    words.resize(10, 0);
    std::vector<uint8_t> bytes;
    for (const uint32_t word : words)
        for (int shift = 24; shift >= 0; shift -= 8)
            bytes.push_back(static_cast<uint8_t>(word >> shift));
    bytes.resize(48 - 8, 0);
    std::vector<uint8_t> setup = tail;
    setup.resize(8, 0);
    bytes.insert(bytes.end(), setup.begin(), setup.end());
    return bytes;
}

// A RET_SUBMIT for seqnum with the data appended.
std::vector<uint8_t> Answer(uint32_t seqnum, int32_t status, const std::vector<uint8_t>& data)
{
    std::vector<uint8_t> bytes =
        Header({3, seqnum, 0, 0, 0, static_cast<uint32_t>(status), static_cast<uint32_t>(data.size())});
    bytes.insert(bytes.end(), data.begin(), data.end());
    return bytes;
}

void Send(int fd, const std::vector<uint8_t>& bytes)
{
    ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

// Exactly count bytes, waiting at most 10 s; fewer when the connection ends first.
std::vector<uint8_t> Receive(int fd, size_t count)
{
    std::vector<uint8_t> bytes;
    while (bytes.size() < count)
    {
        pollfd wait{fd, POLLIN, 0};
        if (::poll(&wait, 1, 10000) <= 0)
            break;
        uint8_t buffer[256];
        const ssize_t got = ::recv(fd, buffer, std::min(sizeof(buffer), count - bytes.size()), 0);
        if (got <= 0)
            break;
        bytes.insert(bytes.end(), buffer, buffer + got);
    }
    return bytes;
}

// True once the other end has shut the connection down (a read gives end of file).
bool Ended(int fd)
{
    return Eventually(
        [&]
        {
            uint8_t byte = 0;
            return ::recv(fd, &byte, 1, MSG_DONTWAIT) == 0;
        });
}

class SimUsbIpTest : public SimBoardFixture
{
protected:
    void SetUp() override
    {
        SimBoardFixture::SetUp();
        CopyShippedDescription();
    }
    void TearDown() override
    {
        for (const int fd : m_fds)
            ::close(fd);
        SimBoardFixture::TearDown();
    }

    // The shipped fixtures and a board with both USB models; the USB/IP model exports "1-1.2"
    // (the keyboard's ids) and "1-1.3" (the webcam's, SuperSpeed).
    void StartUsbBoard()
    {
        ASSERT_TRUE(StartBoard(nlohmann::json::parse(R"([
            {"name": "usbip", "type": "usbip", "vhciPorts": 4, "devices": [
                {"busid": "1-1.2", "driver": "usbip-host", "idVendor": "046d", "idProduct": "c31c",
                 "bcdDevice": "6400"},
                {"busid": "1-1.3", "driver": "usbip-host", "idVendor": "046d", "idProduct": "0825",
                 "bcdDevice": "0012", "speed": "5000", "class": "ef"}]},
            {"name": "usb", "type": "usbbus"}])")));
        m_usbip = m_board->ModelAs<SimUsbIp>("usbip");
        m_bus = m_board->ModelAs<SimUsbBus>("usb");
    }

    // A connected pair: [0] for the model, [1] for the test's end.
    std::pair<int, int> Pair()
    {
        int fds[2] = {-1, -1};
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        m_fds.push_back(fds[0]);
        m_fds.push_back(fds[1]);
        return {fds[0], fds[1]};
    }

    int Attach(int port, int fd)
    {
        return m_usbip->WriteAttribute(kVhci + "/attach",
                                       std::to_string(port) + " " + std::to_string(fd) + " 65539 3");
    }

    // "fixture@busid" for each device of the host bus.
    std::vector<std::string> BusDevices() const
    {
        std::vector<std::string> devices;
        for (const auto& device : m_bus->Devices())
            devices.push_back(device.fixtureName + "@" + device.busId);
        return devices;
    }

    int PortStatus(int port) const
    {
        return m_usbip->HandleControl({{"op", "usbip.state"}})["ports"][port]["status"].get<int>();
    }

    std::vector<uint8_t> FixtureDescriptor(const std::string& name)
    {
        SimUsbFixture fixture;
        std::string error;
        EXPECT_TRUE(fixture.Load(m_root + "/etc/quorvale/simboard/usb/" + name + ".usb", error)) << error;
        return {fixture.Descriptors().begin(), fixture.Descriptors().begin() + 18};
    }

    SimUsbIp* m_usbip = nullptr;
    SimUsbBus* m_bus = nullptr;
    std::vector<int> m_fds;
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

namespace
{

// The importer's end: the first request reads the device descriptor; its ids pick the fixture
// plugged on the vhci bus, which a detach takes away again.
TEST_F(SimUsbIpTest, ImportedDeviceIsPluggedOnTheVhciBusUntilDetach)
{
    StartUsbBoard();
    const auto [mine, peer] = Pair();
    ASSERT_EQ(Attach(1, mine), 0);

    const std::vector<uint8_t> request = Receive(peer, 48);
    ASSERT_EQ(request.size(), 48u);
    EXPECT_EQ(Be32(request, 0), 1u) << "CMD_SUBMIT";
    EXPECT_EQ(Be32(request, 8), 65539u) << "the attach's devid";
    EXPECT_EQ(Be32(request, 12), 1u) << "IN";
    EXPECT_EQ(Be32(request, 16), 0u) << "endpoint 0";
    EXPECT_EQ(Be32(request, 24), 18u);
    EXPECT_EQ(std::vector<uint8_t>(request.begin() + 40, request.end()),
              (std::vector<uint8_t>{0x80, 0x06, 0x00, 0x01, 0x00, 0x00, 0x12, 0x00}))
        << "GET_DESCRIPTOR(DEVICE), 18 bytes";
    EXPECT_TRUE(BusDevices().empty()) << "nothing before the device answered";

    Send(peer, Answer(Be32(request, 4), 0, FixtureDescriptor("keyboard")));
    ASSERT_TRUE(Eventually([&] { return BusDevices() == std::vector<std::string>{"keyboard@3-2"}; }));

    // The daemon closing its descriptor ends nothing: the kernel holds the socket.
    ::close(mine);
    m_fds[0] = -1;
    uint8_t byte = 0;
    EXPECT_EQ(::recv(peer, &byte, 1, MSG_DONTWAIT), -1);
    EXPECT_EQ(PortStatus(1), 6);

    ASSERT_EQ(m_usbip->WriteAttribute(kVhci + "/detach", "1"), 0);
    EXPECT_TRUE(BusDevices().empty());
    EXPECT_TRUE(Ended(peer)) << "the detach shuts the connection down";
    EXPECT_EQ(PortStatus(1), 4);
}

TEST_F(SimUsbIpTest, ImportThatEndsOrAnswersWrong)
{
    const struct
    {
        const char* name;
        std::vector<uint8_t> answer;
        bool closePeer;   // the exporter goes away after answering
        const char* bus;  // what the host bus shows at the end ("" nothing)
        int portStatus;   // 6 in use, 4 free
        const char* log;  // a line the model logs, or nullptr
    } cases[] = {
        {"the exporter goes away", Answer(1, 0, FixtureDescriptor("keyboard")), true, "", 4,
         "the connection ended"},
        {"a request instead of an answer", Header({1, 1, 0, 1, 0, 0, 18}), false, "", 4,
         "no USB/IP message this end expects"},
        {"an answer longer than asked", Answer(1, 0, std::vector<uint8_t>(64, 0x12)), false, "", 4,
         "no USB/IP message this end expects"},
        {"a stall", Answer(1, -32, {}), false, "", 6, "device descriptor read failed: status -32"},
        {"ids no fixture has",
         Answer(1, 0, {0x12, 0x01, 0x00, 0x02, 0, 0, 0, 0x40, 0x34, 0x12, 0x78, 0x56, 0, 1, 0, 0, 0, 1}),
         false, "", 6, "the imported device 1234:5678 is not plugged"},
        {"an answer in two pieces", Answer(1, 0, FixtureDescriptor("mouse")), false, "mouse@3-1", 6, nullptr},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        StartUsbBoard();
        LogCapture log("qvl.sim.usbip");
        const auto [mine, peer] = Pair();
        ASSERT_EQ(Attach(0, mine), 0);
        ASSERT_EQ(Receive(peer, 48).size(), 48u);
        // Cut in two so a message split across reads shows.
        const size_t half = c.answer.size() / 2;
        Send(peer, std::vector<uint8_t>(c.answer.begin(), c.answer.begin() + half));
        // A header that announces more than was asked is refused on the first half alone, so
        // the model may have ended the connection before the second half goes.
        const std::vector<uint8_t> rest(c.answer.begin() + half, c.answer.end());
        const ssize_t sent = ::send(peer, rest.data(), rest.size(), MSG_NOSIGNAL);
        EXPECT_TRUE(sent == static_cast<ssize_t>(rest.size()) || (sent == -1 && errno == EPIPE))
            << std::strerror(errno);
        if (c.closePeer)
        {
            ASSERT_TRUE(Eventually([&] { return !BusDevices().empty(); })) << "first plugged";
            ::shutdown(peer, SHUT_RDWR);
        }
        const std::vector<std::string> expected =
            *c.bus ? std::vector<std::string>{c.bus} : std::vector<std::string>{};
        EXPECT_TRUE(Eventually([&] { return BusDevices() == expected && PortStatus(0) == c.portStatus; }))
            << PortStatus(0);
        if (c.log)
        {
            EXPECT_TRUE(Eventually([&] { return log.Contains(c.log); })) << c.log;
        }
        if (c.portStatus == 4 && !c.closePeer)
        {
            EXPECT_TRUE(Ended(peer));
        }
        m_board.reset();
    }
}

// The exporter's end serves the descriptor from the device's attributes; anything else it
// stalls, and what is no request ends the connection.
TEST_F(SimUsbIpTest, ExportedDeviceAnswersItsDeviceDescriptor)
{
    StartUsbBoard();
    const auto [mine, peer] = Pair();
    ASSERT_EQ(m_usbip->WriteAttribute("/sys/bus/usb/devices/1-1.3/usbip_sockfd", std::to_string(mine)), 0);
    const std::vector<uint8_t> getDescriptor = {0x80, 0x06, 0x00, 0x01, 0x00, 0x00, 0x12, 0x00};

    Send(peer, Header({1, 7, 0x10002, 1, 0, 0, 18}, getDescriptor));
    std::vector<uint8_t> answer = Receive(peer, 48 + 18);
    ASSERT_EQ(answer.size(), 66u);
    EXPECT_EQ(Be32(answer, 0), 3u) << "RET_SUBMIT";
    EXPECT_EQ(Be32(answer, 4), 7u) << "the request's seqnum";
    EXPECT_EQ(Be32(answer, 20), 0u);
    EXPECT_EQ(Be32(answer, 24), 18u);
    EXPECT_EQ(std::vector<uint8_t>(answer.begin() + 48, answer.end()),
              (std::vector<uint8_t>{0x12, 0x01, 0x00, 0x03, 0xef, 0x00, 0x00, 0x40, 0x6d, 0x04, 0x25, 0x08,
                                    0x12, 0x00, 0x00, 0x00, 0x00, 0x01}));

    // The first 8 bytes, as a hub driver asks for them before the address is set.
    std::vector<uint8_t> first8 = getDescriptor;
    first8[6] = 8;
    Send(peer, Header({1, 8, 0x10002, 1, 0, 0, 64}, first8));
    answer = Receive(peer, 48 + 8);
    ASSERT_EQ(answer.size(), 56u);
    EXPECT_EQ(Be32(answer, 24), 8u);

    // An OUT request with its data (SET_CONFIGURATION carries none, so: a vendor request with 4).
    std::vector<uint8_t> out = Header({1, 9, 0x10002, 0, 0, 0, 4}, {0x40, 0x01, 0, 0, 0, 0, 4, 0});
    out.insert(out.end(), {1, 2, 3, 4});
    Send(peer, out);
    answer = Receive(peer, 48);
    ASSERT_EQ(answer.size(), 48u);
    EXPECT_EQ(Be32(answer, 4), 9u);
    EXPECT_EQ(static_cast<int32_t>(Be32(answer, 20)), -32) << "stalled";
    EXPECT_EQ(Be32(answer, 24), 0u);

    Send(peer, Header({2, 10, 0x10002, 0, 0, 9}));  // CMD_UNLINK
    EXPECT_TRUE(Ended(peer));
}

// Both ends on one board: an import of the exported keyboard plugs the keyboard's fixture on
// the vhci bus; the exporter's EndConnection ends it and unplugs it again.
TEST_F(SimUsbIpTest, ImportOfAnExportedDevicePlugsItsFixture)
{
    StartUsbBoard();
    const auto [exported, imported] = Pair();
    ASSERT_EQ(m_usbip->WriteAttribute("/sys/bus/usb/devices/1-1.2/usbip_sockfd", std::to_string(exported)),
              0);
    ASSERT_EQ(Attach(0, imported), 0);
    ASSERT_TRUE(Eventually([&] { return BusDevices() == std::vector<std::string>{"keyboard@3-1"}; }));
    const auto state = m_bus->HandleControl({{"op", "usb.state"}});
    EXPECT_EQ(state["devices"][0]["bus"], 3);

    m_usbip->EndConnection("1-1.2");
    EXPECT_TRUE(Eventually([&] { return BusDevices().empty() && PortStatus(0) == 4; }));
}

// The importer goes away without a word: usbip-host offers the device again, so the next import
// is served, as the kernel's stub does.
TEST_F(SimUsbIpTest, ConnectionEndOffersTheDeviceAgain)
{
    StartUsbBoard();
    const std::string sockfd = "/sys/bus/usb/devices/1-1.2/usbip_sockfd";
    const auto status = [&]
    {
        std::string text;
        return m_usbip->ReadAttribute("/sys/bus/usb/devices/1-1.2/usbip_status", text) == 0 ? text : "?";
    };
    const auto [first, firstPeer] = Pair();
    ASSERT_EQ(m_usbip->WriteAttribute(sockfd, std::to_string(first)), 0);
    EXPECT_EQ(status(), "2\n");
    const auto [busy, busyPeer] = Pair();
    EXPECT_EQ(m_usbip->WriteAttribute(sockfd, std::to_string(busy)), -EINVAL) << "served: not offered";

    ::shutdown(firstPeer, SHUT_RDWR);
    ASSERT_TRUE(Ended(firstPeer));
    EXPECT_TRUE(Eventually([&] { return status() == "1\n"; }));

    const auto [second, secondPeer] = Pair();
    ASSERT_EQ(m_usbip->WriteAttribute(sockfd, std::to_string(second)), 0);
    Send(secondPeer, Header({1, 1, 0x10002, 1, 0, 0, 18}, {0x80, 0x06, 0x00, 0x01, 0x00, 0x00, 0x12, 0x00}));
    const std::vector<uint8_t> answer = Receive(secondPeer, 48 + 18);
    ASSERT_EQ(answer.size(), 66u);
    EXPECT_EQ(Be32(answer, 20), 0u);
    EXPECT_EQ(std::vector<uint8_t>(answer.begin() + 56, answer.begin() + 60),
              (std::vector<uint8_t>{0x6d, 0x04, 0x1c, 0xc3}))
        << "the keyboard's ids";
}

// A device enumerated on the host bus shows the speed its descriptor allows, which is what the
// import reply carries: a USB 1.1 or 8-byte endpoint 0 device is full speed, not high speed.
TEST_F(SimUsbIpTest, BusDevicesShowTheSpeedTheyRunAt)
{
    StartUsbBoard();
    const std::pair<const char*, const char*> cases[] = {
        {"keyboard", "12"}, {"mouse", "12"}, {"storage", "480"}, {"webcam", "480"}};
    int port = 5;
    for (const auto& [fixture, speed] : cases)
    {
        const std::string busId = "1-1." + std::to_string(port++);
        std::string error;
        ASSERT_TRUE(m_bus->Plug(busId, fixture, error)) << error;
        std::string text;
        ASSERT_EQ(m_usbip->ReadAttribute("/sys/bus/usb/devices/" + busId + "/speed", text), 0) << fixture;
        EXPECT_EQ(text, std::string(speed) + "\n") << fixture;
    }
}

// A device plugged on the host bus, bound to usbip-host and served: unplugging it ends the
// connection at once, as the kernel's disconnect does, with no sysfs call in between.
TEST_F(SimUsbIpTest, UnplugEndsTheExportedConnectionAtOnce)
{
    StartUsbBoard();
    std::string error;
    ASSERT_TRUE(m_bus->Plug("1-1.4", "keyboard", error)) << error;
    const std::string driver = "/sys/bus/usb/drivers/";
    ASSERT_EQ(m_usbip->WriteAttribute(driver + "usbip-host/match_busid", "add 1-1.4"), 0);
    ASSERT_EQ(m_usbip->WriteAttribute(driver + "usbhid/unbind", "1-1.4"), 0);
    ASSERT_EQ(m_usbip->WriteAttribute(driver + "usbip-host/bind", "1-1.4"), 0);
    const auto [mine, peer] = Pair();
    ASSERT_EQ(m_usbip->WriteAttribute("/sys/bus/usb/devices/1-1.4/usbip_sockfd", std::to_string(mine)), 0);
    ::close(mine);  // the exporter's copy goes, as the daemon's does
    m_fds.erase(std::find(m_fds.begin(), m_fds.end(), mine));

    ASSERT_TRUE(m_bus->Unplug("1-1.4"));
    EXPECT_TRUE(Ended(peer));
}

}  // namespace
