// The USB/IP library over the simulated board's USB/IP model, and over plain sysfs files.
#include "usbip/CVhciDriver.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "hw/HardwareSeam.h"
#include "sim/SimBoard.h"
#include "testing/TestBoardRoot.h"
#include "usbip/CHostDriver.h"
#include "usbip/CUsbDevice.h"
#include "usbip/UsbIpLib.h"

namespace
{

// Gives each test a started simulated board with two USB devices, one bound to usbhid and one to
// usbip-host, plus a connected socket pair whose first end plays the connection handed to the
// kernel.
class UsbIpLibTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Values are given as sysfs text: the tests expect speed "12" to read back as
        // USB_SPEED_FULL and "5000" as USB_SPEED_SUPER, while ids, bcdDevice and class are
        // hexadecimal.
        const auto devices = nlohmann::json::parse(R"([
            {"busid": "1-1.2", "driver": "usbhid", "speed": "12", "idVendor": "046d", "idProduct": "c31c",
             "bcdDevice": "6400"},
            {"busid": "1-1.3", "driver": "usbip-host", "speed": "5000", "class": "ef", "usualDriver": "uvcvideo"}
        ])");
        m_root.Write(
            SimBoard::kDescriptionPath,
            nlohmann::json({{"models", {{{"name", "usbip"}, {"type", "usbip"}, {"devices", devices}}}}})
                .dump());
        m_board = std::make_unique<SimBoard>(m_root.Root());
        ASSERT_TRUE(m_board->Start());
        // The seam gets a plain pointer; m_board keeps the ownership.
        HW::CHardwareSeam::Install(m_board.get());
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, m_sockets), 0);
    }
    void TearDown() override
    {
        // Taken out of the seam before the board is destroyed, so that the seam is not left with a
        // dangling pointer.
        HW::CHardwareSeam::Install(nullptr);
        m_board.reset();
        ::close(m_sockets[0]);
        ::close(m_sockets[1]);
    }

    TestBoardRoot m_root{TestBoardRoot::Tree_e::Empty, "qvl-usbip"};
    std::unique_ptr<SimBoard> m_board;
    // Start at -1 because gtest runs TearDown even after a fatal failure in SetUp; close(-1) then
    // just fails with EBADF.
    int m_sockets[2] = {-1, -1};
};

// Follows port 0 through a whole cycle: found free, attached, refused a second time, seen as used,
// detached and found free again.
TEST_F(UsbIpLibTest, VhciPortsAreTakenAndFreed)
{
    USBIP::CVhciDriver vhci;
    ASSERT_TRUE(vhci.Open());
    ASSERT_EQ(vhci.Ports().size(), 8u);
    // Ports 3 and 4 mark the border between the two hubs, which is why the first free SuperSpeed
    // port below is 4.
    EXPECT_FALSE(vhci.Ports()[3].superSpeed);
    EXPECT_TRUE(vhci.Ports()[4].superSpeed);
    EXPECT_EQ(vhci.FreePort(USBIP::USB_SPEED_HIGH), 0);
    EXPECT_EQ(vhci.FreePort(USBIP::USB_SPEED_SUPER), 4);

    EXPECT_EQ(vhci.Attach(0, m_sockets[0], 1, 5, USBIP::USB_SPEED_HIGH), 0);
    EXPECT_EQ(vhci.Attach(0, m_sockets[0], 1, 5, USBIP::USB_SPEED_HIGH), -EBUSY) << "the port is taken";
    // Port 1 is free, so the refusal comes from the speed and not from the port's state.
    EXPECT_EQ(vhci.Attach(1, m_sockets[0], 1, 5, USBIP::USB_SPEED_SUPER), -EINVAL)
        << "a SuperSpeed device on hs";
    // An open descriptor that is no socket, so the attach is not refused merely for a closed one.
    const int notSocket = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    EXPECT_EQ(vhci.Attach(1, notSocket, 1, 5, USBIP::USB_SPEED_HIGH), -EINVAL) << "the kernel wants a socket";
    ::close(notSocket);
    EXPECT_EQ(vhci.FreePort(USBIP::USB_SPEED_HIGH), 1) << "the search reads the kernel's state again";
    // Taken after the FreePort above has read the ports again; the FreePort at the end of the test
    // replaces the list and would leave this reference dangling.
    const auto& port = vhci.Ports()[0];
    EXPECT_EQ(port.status, USBIP::CVhciDriver::kPortUsed);
    EXPECT_STREQ(port.device.busid, "3-1");
    // Bus 1 and device 5 are the numbers passed to Attach, whereas "3-1" is the local bus id on
    // the vhci bus.
    EXPECT_EQ(port.device.busnum, 1u);
    EXPECT_EQ(port.device.devnum, 5u);
    EXPECT_EQ(port.device.speed, USBIP::USB_SPEED_HIGH);

    EXPECT_EQ(vhci.Detach(0), 0);
    EXPECT_EQ(vhci.Detach(0), -EINVAL) << "nothing on the port";
    EXPECT_EQ(vhci.FreePort(USBIP::USB_SPEED_HIGH), 0);
}

TEST_F(UsbIpLibTest, HostDriverListsAndExportsItsDevices)
{
    USBIP::CHostDriver host;
    ASSERT_EQ(host.Open(), 0);
    // Only 1-1.3 is bound to usbip-host; the keyboard on usbhid must not be listed.
    ASSERT_EQ(host.ExportedDevices().size(), 1u);
    const USBIP::UsbIpDeviceRecord_t device = host.ExportedDevices()[0];
    EXPECT_STREQ(device.busid, "1-1.3");
    EXPECT_STREQ(device.path, "/sys/devices/platform/soc/ff9d0000.usb/xhci-hcd.0.auto/usb1/1-1/1-1.3");
    EXPECT_EQ(device.busnum, 1u);
    EXPECT_EQ(device.speed, USBIP::USB_SPEED_SUPER);
    EXPECT_EQ(device.bDeviceClass, 0xef);
    EXPECT_EQ(device.bNumInterfaces, 1);

    EXPECT_EQ(host.ExportDevice(device, m_sockets[0]), 0);
    EXPECT_EQ(host.ExportDevice(device, m_sockets[0]), -EBUSY) << "already exported";

    // A device outside the host driver's list can still be looked up directly by its bus id.
    USBIP::CUsbDevice keyboard;
    ASSERT_TRUE(keyboard.Find("1-1.2"));
    EXPECT_EQ(keyboard.Driver(), "usbhid");
    USBIP::UsbIpDeviceRecord_t record{};
    ASSERT_TRUE(keyboard.ReadRecord(record));
    EXPECT_EQ(record.idVendor, 0x046d);
    EXPECT_EQ(record.idProduct, 0xc31c);
    EXPECT_EQ(record.bcdDevice, 0x6400);
    EXPECT_EQ(record.speed, USBIP::USB_SPEED_FULL);
    // Comes last because a failed Find empties the object.
    EXPECT_FALSE(keyboard.Find("1-1.9"));
}

TEST_F(UsbIpLibTest, BoardWithoutTheModelHasNoUsbIp)
{
    // The fixture's board leaves the seam and stops before a second one starts over the same root
    // with a description that has no models.
    HW::CHardwareSeam::Install(nullptr);
    m_board->Stop();
    m_root.Write(SimBoard::kDescriptionPath, R"({"models": []})");
    SimBoard bare(m_root.Root());
    ASSERT_TRUE(bare.Start());
    HW::CHardwareSeam::Install(&bare);
    USBIP::CVhciDriver vhci;
    EXPECT_FALSE(vhci.Open());
    USBIP::CHostDriver host;
    EXPECT_EQ(host.Open(), -ENODEV);
    EXPECT_EQ(USBIP::WriteSysfsAttribute("/sys/bus/usb/drivers/usbip-host/bind", "1-1.2"), -ENODEV);
    // bare is a local and is destroyed before TearDown runs, so the seam has to let go of it here.
    HW::CHardwareSeam::Install(nullptr);
}

// On the unit the seam reads the kernel's files: the same parsing over the real text.
TEST(UsbIpSysfsFilesTest, VhciStateFromTheKernelsFiles)
{
    // No board is installed here; the files written below this root take the place of the
    // kernel's.
    TestBoardRoot root(TestBoardRoot::Tree_e::Empty, "qvl-usbip");
    root.Write("/sys/devices/platform/vhci_hcd.0/nports", "4\n");
    // Two controllers share the four ports, so ReadPorts has to go on to "status.1" and skip a
    // header line in each file. On port 0, devid 00010003 stands for bus 1, device 3.
    root.Write("/sys/devices/platform/vhci_hcd.0/status",
               "hub port sta spd dev      sockfd local_busid\n"
               "hs  0000 006 002 00010003 000007 3-1\n"
               "hs  0001 004 000 00000000 000000 0-0\n");
    root.Write("/sys/devices/platform/vhci_hcd.0/status.1",
               "hub port sta spd dev      sockfd local_busid\n"
               "ss  0002 004 000 00000000 000000 0-0\n"
               "ss  0003 004 000 00000000 000000 0-0\n");
    // A plain file that keeps what is written to it, so the exact attach request can be read back.
    root.Write("/sys/devices/platform/vhci_hcd.0/attach", "");
    USBIP::CVhciDriver vhci;
    ASSERT_TRUE(vhci.Open());
    ASSERT_EQ(vhci.Ports().size(), 4u);
    EXPECT_STREQ(vhci.Ports()[0].device.busid, "3-1");
    EXPECT_EQ(vhci.Ports()[0].device.devnum, 3u);
    EXPECT_STREQ(vhci.Ports()[1].device.busid, "");
    EXPECT_EQ(vhci.FreePort(USBIP::USB_SPEED_HIGH), 1);
    // USB_SPEED_SUPER_PLUS also belongs on the "ss" hub, whose first port is number 2 in the
    // second file.
    EXPECT_EQ(vhci.FreePort(USBIP::USB_SPEED_SUPER_PLUS), 2);
    // Descriptor 9 is only a number in the text here; a plain file does not check for a socket.
    EXPECT_EQ(vhci.Attach(1, 9, 1, 4, USBIP::USB_SPEED_HIGH), 0);
    // 65540 is bus 1 shifted left by 16 bits plus device 4.
    EXPECT_EQ(root.Read("/sys/devices/platform/vhci_hcd.0/attach"), "1 9 65540 3");

    root.Write(USBIP::PortRecordPath(0), "10.0.0.5 3240 1-1.2 7\n");
    std::string host;
    std::string busId;
    int fd = -1;
    ASSERT_TRUE(USBIP::CVhciDriver::RemoteInfo(0, host, busId, fd));
    EXPECT_EQ(host, "10.0.0.5");
    EXPECT_EQ(busId, "1-1.2");
    EXPECT_EQ(fd, 7);
    // Without a bus id and a socket the record is refused as a whole.
    root.Write(USBIP::PortRecordPath(1), "10.0.0.5 3240\n");
    EXPECT_FALSE(USBIP::CVhciDriver::RemoteInfo(1, host, busId, fd)) << "a record of another form";
    EXPECT_EQ(host, "10.0.0.5");
}

TEST(UsbIpLibStatusTest, StatusTexts)
{
    const char* texts[] = {"Request Completed Successfully", "Request Failed",   "Device busy (exported)",
                           "Device in error state",          "Device not found", "Unexpected response"};
    for (int status = 0; status < 6; ++status)
        EXPECT_STREQ(USBIP::StatusText(status), texts[status]);
    // 6 is the first value past the table and -1 the first below it.
    EXPECT_STREQ(USBIP::StatusText(6), "Unknown Op Common Status");
    EXPECT_STREQ(USBIP::StatusText(-1), "Unknown Op Common Status");
}

}  // namespace
