// Import and attach on the transmitter, against a fake exporter in a network namespace of the
// test's own and the simulated vhci-hcd; detach and the import records.
#include "usb/usbip/usbip-utils/usbip_utils.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/usb/usbip/usbip-utils/tests/UsbIpTestBoard.h"
#include "testing/ChildProcess.h"
#include "testing/LogCapture.h"
#include "testing/NetnsPair.h"
#include "testing/TestPaths.h"
#include "usb/usbip/usbip-utils/UsbIpUtils.h"
#include "usb/usbip/usbip-utils/usbip_network.h"

namespace
{
// Folder of the import records. An attached port N has a file "portN" here that names the
// exporter, its TCP port, the bus id on the exporter and the local socket. The folder appears with
// the first record and goes with the last detach, so the tests read its absence as "nothing is
// recorded".
const std::string kRecords = "/var/run/vhci_hcd";

size_t OpenDescriptors()
{
    // The count takes in "." and "..", and the descriptor that opendir itself holds, so it is
    // three too high each time. Only the difference between two calls has a meaning.
    size_t count = 0;
    if (DIR* dir = ::opendir("/proc/self/fd"))
    {
        while (::readdir(dir))
            ++count;
        ::closedir(dir);
    }
    return count;
}

// The test thread works in side A ("eth0" = 10.231.0.1); fake exporters listen in side B.
class UsbIpAttachTest : public ::testing::Test
{
protected:
    // A socket belongs to the network namespace of the thread that opens it, so this has to come
    // before the test body makes its first connection.
    void SetUp() override { m_net.EnterA(); }

    // A fake exporter on 10.231.0.2:3240 that answers as the arguments say.
    void StartExporter(ChildProcess& exporter, const std::vector<std::string>& args)
    {
        std::vector<std::string> argv = {"/usr/bin/python3",
                                         std::string(QVL_USBIP_TEST_DIR) + "/fake_exporter.py", "--listen",
                                         NetnsPair::kAddressB};
        argv.insert(argv.end(), args.begin(), args.end());
        // ASSERT_TRUE can only stand in a function that returns void, which is why the exporter is
        // passed in by reference and not returned.
        ASSERT_TRUE(exporter.Start(m_net.InB(argv))) << exporter.Error();
        // An attach before the exporter listens would be refused by the network, and the test
        // would then see a connection error in place of the reply it asked for.
        ASSERT_TRUE(exporter.WaitForStdout("listening")) << exporter.Stderr();
    }

    // The status of each vhci port, as the model reports it.
    std::vector<int> PortStatus(UsbIpTestBoard& board)
    {
        // Index N of the result is port N, which the tests rely on. In the values they compare, 4
        // is a free port and 6 one in use, and the board has eight ports.
        std::vector<int> status;
        const nlohmann::json state = board.Model().HandleControl({{"op", "usbip.state"}});
        for (const auto& port : state["ports"])
            status.push_back(port["status"].get<int>());
        return status;
    }

    NetnsPair m_net;
    // The usbip functions print their messages to standard output. Tests clear this before a call
    // whose own messages matter, so that a text left by an earlier call can't satisfy the check.
    StdoutCapture m_out;
};

// Runs the same attach once per kind of reply. A failed attach must leave no socket, no extra
// descriptor and no record. A successful one must leave port 6, a record and an open connection,
// which the detach at the end then closes.
TEST_F(UsbIpAttachTest, AttachAgainstTheFakeExporter)
{
    struct Case
    {
        const char* name;
        std::vector<std::string> exporter;
        int busy;  // attaches that find their port taken (-1: every one)
        int port;  // where the device ends up; -1: not attached
        // Parts of the expected output. Each must turn up somewhere in it; their order and the
        // text around them are not checked.
        std::vector<std::string> lines;
    };
    // Ports 0 to 3 take the slower devices and the SuperSpeed one starts at port 4. That is why
    // "EBUSY on every port" ends after port 3 although ports 4 to 7 are still free. The version
    // message prints decimal numbers: the reply's 0x0110 is 272, and 273 is 0x0111, the version
    // expected.
    const Case cases[] = {
        {"status 0 and the same bus id", {"--reply", "ok"}, 0, 0, {"usbip: debug: ", "got free port 0"}},
        {"a SuperSpeed device", {"--reply", "ok", "--speed", "5"}, 0, 4, {"got free port 4"}},
        {"status 4",
         {"--reply", "status:4"},
         0,
         -1,
         {"usbip: error: Attach Request for 1-1.2 failed - Device not found"}},
        {"status 0 and another bus id",
         {"--reply", "ok", "--record-busid", "1-1.9"},
         0,
         -1,
         {"usbip: error: recv different busid 1-1.9"}},
        {"EBUSY once", {"--reply", "ok"}, 1, 1, {"got free port 0", "got free port 1"}},
        {"EBUSY on every port", {"--reply", "ok"}, -1, -1, {"got free port 3", "usbip: error: no free port"}},
        {"status 1", {"--reply", "status:1"}, 0, -1, {"Attach Request for 1-1.2 failed - Request Failed"}},
        {"another version",
         {"--reply", "version:0x0110"},
         0,
         -1,
         {"usbip: error: USBIP Kernel and tool version mismatch: 272 273:",
          "Attach Request for 1-1.2 failed - Unexpected response"}},
        {"another code",
         {"--reply", "code:0x0005"},
         0,
         -1,
         {"Attach Request for 1-1.2 failed - Unexpected response"}},
        {"a short header",
         {"--reply", "short-header"},
         0,
         -1,
         {"Attach Request for 1-1.2 failed - Unexpected response"}},
        {"a short record", {"--reply", "short-record"}, 0, -1, {"usbip: error: recv op_import_reply"}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Board and exporter are new for each case, so a port taken, a busy count or a record from
        // one case can't change the port numbers the next one expects.
        UsbIpTestBoard board;
        ChildProcess exporter;
        StartExporter(exporter, c.exporter);
        // With 1, the attach to port 0 is told the port is taken and the code goes on to port 1,
        // so the output names both ports. With 0 the first port tried is accepted.
        board.Model().InjectBusy(c.busy);
        m_out.Clear();
        // Taken after the exporter has started, so that whatever descriptors its start opened are
        // in both counts and only those of the attach can make a difference.
        const size_t descriptors = OpenDescriptors();

        const int fd = usbip_attach_device(NetnsPair::kAddressB, "1-1.2", NetnsPair::kInterface);

        // The request goes out in the failing cases too: what makes them fail is the reply or the
        // port, not a check made beforehand.
        EXPECT_TRUE(exporter.WaitForStdout("request 0x8003 1-1.2")) << exporter.Stdout();
        for (const auto& line : c.lines)
            EXPECT_NE(m_out.Text().find(line), std::string::npos) << line << "\n" << m_out.Text();
        // Read before the detach below, which would set the port back to free.
        const std::vector<int> ports = PortStatus(board);
        if (c.port < 0)
        {
            EXPECT_EQ(fd, -1);
            EXPECT_TRUE(m_out.Contains("usbip: error: query import device"));
            EXPECT_TRUE(exporter.WaitForStdout("peer closed")) << "the socket is closed";
            // The wait for "peer closed" shows that the connection ended; the equal count shows
            // that no other descriptor of the failed attach stayed open either.
            EXPECT_EQ(OpenDescriptors(), descriptors);
            EXPECT_FALSE(board.Root().Exists(kRecords)) << "nothing is recorded";
            continue;
        }
        ASSERT_GE(fd, 0);
        EXPECT_EQ(ports[c.port], 6) << "the port is in use";
        EXPECT_EQ(board.Root().Read(kRecords + "/port" + std::to_string(c.port)),
                  std::string(NetnsPair::kAddressB) + " 3240 1-1.2 " + std::to_string(fd) + "\n");
        EXPECT_FALSE(exporter.Stdout().find("peer closed") != std::string::npos) << "the socket is kept";
        // vhci-hcd holds the socket until the port is detached, which shuts it down.
        ::close(fd);
        // The ports of each speed have a bus of their own, and its devices count from 1: port 1 is
        // "3-2", port 4 is "4-1".
        const std::string localBusId =
            c.port < 4 ? "3-" + std::to_string(c.port + 1) : "4-" + std::to_string(c.port - 3);
        EXPECT_EQ(usbip_detach_device(localBusId.c_str()), 0);
        EXPECT_TRUE(exporter.WaitForStdout("peer closed"));
    }
}

// Texts from the other unit are checked before anything is sent or written.
TEST_F(UsbIpAttachTest, BadBusIdOrHostTouchesNothing)
{
    UsbIpTestBoard board;
    ChildProcess exporter;
    // The exporter would accept the import, so its silence at the end proves that the refusal came
    // from the check and not from a missing peer.
    StartExporter(exporter, {"--reply", "ok"});
    // Only a plain dotted IPv4 address passes as host: a trailing space, an IPv6 address and a
    // host name are all refused. The line end in the fourth bus id is printed as "?", so foreign
    // text can't start a new line in the output.
    const struct
    {
        std::string host;
        std::string busId;
        const char* line;
    } cases[] = {
        {NetnsPair::kAddressB, std::string(40, '1'), "usbip: error: invalid busid: 1111"},
        {NetnsPair::kAddressB, "1-1.2]x", "usbip: error: invalid busid: 1-1.2]x"},
        {NetnsPair::kAddressB, "", "usbip: error: invalid busid: "},
        {NetnsPair::kAddressB, "1-1.2\n", "usbip: error: invalid busid: 1-1.2?"},
        {"10.231.0.2 ", "1-1.2", "usbip: error: invalid host: 10.231.0.2 "},
        {"::1", "1-1.2", "usbip: error: invalid host: ::1"},
        {"exporter.invalid", "1-1.2", "usbip: error: invalid host: exporter.invalid"},
    };
    for (const auto& c : cases)
    {
        m_out.Clear();
        EXPECT_EQ(usbip_attach_device(c.host.c_str(), c.busId.c_str(), nullptr), -1) << c.busId;
        // Position 0 means that the refusal is the first thing printed, with no message of a later
        // step before it.
        EXPECT_EQ(m_out.Text().find(c.line), 0u) << m_out.Text();
    }
    // The whole output is compared, so one more line of any kind from the exporter fails the test.
    EXPECT_EQ(exporter.Stdout(), "listening\n") << "no connection was made";
    EXPECT_TRUE(board.Model().Writes().empty());
    EXPECT_FALSE(board.Root().Exists(kRecords));
}

TEST_F(UsbIpAttachTest, DetachAndRemoteInfoFollowTheRecords)
{
    UsbIpTestBoard board;
    ChildProcess exporter;
    // Two imports follow, and one exporter has to serve both.
    StartExporter(exporter, {"--reply", "ok", "--connections", "2"});
    UsbIpUtils::ClientInit();
    const int first = UsbIpUtils::AttachDevice(NetnsPair::kAddressB, "1-1.2", NETWORK_CONNECTOR_1);
    // "eth1" is not in this namespace: the binding fails, is said at debug level, and the
    // import goes on without it.
    const int second = UsbIpUtils::AttachDevice(NetnsPair::kAddressB, "1-1.3", NETWORK_CONNECTOR_2);
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    EXPECT_TRUE(m_out.Contains("setsockopt: SO_BINDTODEVICE"));

    // Ports 0 and 1 show the devices as "3-1" and "3-2" on the vhci bus.
    std::string host;
    std::string busId;
    int fd = -1;
    // The lookup goes from the local bus id to the port and on to its record: "3-2" is port 1,
    // whose record holds the second import.
    ASSERT_TRUE(UsbIpUtils::GetRemoteInfo("3-2", host, busId, fd));
    EXPECT_EQ(host, NetnsPair::kAddressB);
    EXPECT_EQ(busId, "1-1.3");
    EXPECT_EQ(fd, second);
    EXPECT_FALSE(UsbIpUtils::GetRemoteInfo("3-7", host, busId, fd));

    // Drops the writes of the two attaches, so that the list compared at the end holds detaches
    // alone.
    board.Model().ClearWrites();
    m_out.Clear();
    EXPECT_FALSE(UsbIpUtils::DetachDevice("9-9"));
    EXPECT_TRUE(m_out.Contains("usbip: error: Invalid busid 9-9"));
    // A device that never got a local bus id: the first free port, already detached.
    EXPECT_TRUE(UsbIpUtils::DetachDevice(""));
    EXPECT_TRUE(m_out.Contains("usbip: info: Port 2 is already detached!"));
    // Neither the unknown bus id nor the port that was already free led to a write, so both real
    // imports are untouched.
    EXPECT_TRUE(board.Model().Writes().empty());
    EXPECT_TRUE(board.Root().Exists(kRecords + "/port0"));

    EXPECT_TRUE(UsbIpUtils::DetachDevice("3-1"));
    EXPECT_TRUE(m_out.Contains("usbip: info: Port 0 is now detached!"));
    EXPECT_FALSE(board.Root().Exists(kRecords + "/port0"));
    EXPECT_TRUE(board.Root().Exists(kRecords + "/port1")) << "the folder stays for the second record";
    EXPECT_TRUE(UsbIpUtils::DetachDevice("3-2"));
    EXPECT_FALSE(board.Root().Exists(kRecords)) << "the last detach takes the folder";
    EXPECT_EQ(PortStatus(board), std::vector<int>(8, 4));
    // Exactly two writes, each with the number of the port to free. Port 2, reported as already
    // detached, must not be among them.
    EXPECT_EQ(board.Model().Writes(), (std::vector<std::pair<std::string, std::string>>{
                                          {"/sys/devices/platform/vhci_hcd.0/detach", "0"},
                                          {"/sys/devices/platform/vhci_hcd.0/detach", "1"}}));
    UsbIpUtils::ClientUninit();
    ::close(first);
    ::close(second);
}

// An import whose device never got a local bus id is detached by its socket, and only its port.
TEST_F(UsbIpAttachTest, DetachImportFindsThePortBySocket)
{
    UsbIpTestBoard board;
    ChildProcess exporter;
    StartExporter(exporter, {"--reply", "ok", "--connections", "2"});
    const int first = UsbIpUtils::AttachDevice(NetnsPair::kAddressB, "1-1.2", NETWORK_CONNECTOR_1);
    const int second = UsbIpUtils::AttachDevice(NetnsPair::kAddressB, "1-1.3", NETWORK_CONNECTOR_1);
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);

    board.Model().ClearWrites();
    m_out.Clear();
    // No record holds this socket number, so the search ends without a port and nothing may be
    // written.
    EXPECT_FALSE(UsbIpUtils::DetachImport(second + 100));
    EXPECT_TRUE(m_out.Contains("no port recorded for socket"));
    EXPECT_TRUE(board.Model().Writes().empty());

    // The second import sits on port 1, and its record ends with this socket number. That is how
    // the port is found without a local bus id.
    EXPECT_TRUE(UsbIpUtils::DetachImport(second));
    EXPECT_FALSE(board.Root().Exists(kRecords + "/port1"));
    EXPECT_TRUE(board.Root().Exists(kRecords + "/port0"));
    EXPECT_EQ(PortStatus(board)[1], 4);
    EXPECT_EQ(
        board.Model().Writes(),
        (std::vector<std::pair<std::string, std::string>>{{"/sys/devices/platform/vhci_hcd.0/detach", "1"}}));
    EXPECT_FALSE(UsbIpUtils::DetachImport(second)) << "its port is free now";
    ::close(first);
    ::close(second);
}

// A port attached without its record would keep an import nobody owns: it is freed again.
TEST_F(UsbIpAttachTest, UnrecordedImportIsReleased)
{
    UsbIpTestBoard board;
    // A plain file in the place of the folder lets the import and the port attach succeed and
    // makes only the last step, writing the record, fail.
    board.Root().Write(kRecords, "not a folder");
    ChildProcess exporter;
    StartExporter(exporter, {"--reply", "ok"});
    LogCapture log("qvl.usbiputils");
    EXPECT_LT(UsbIpUtils::AttachDevice(NetnsPair::kAddressB, "1-1.2", NETWORK_CONNECTOR_1), 0);
    EXPECT_TRUE(m_out.Contains("usbip: error: record connection"));
    EXPECT_TRUE(log.Contains("usbip attach dev 1-1.2(-1) failed"));
    // All eight ports are free again, so the port that had been attached was given back when its
    // record failed.
    EXPECT_EQ(PortStatus(board), std::vector<int>(8, 4));
    EXPECT_TRUE(exporter.WaitForStdout("peer closed"));
}

// A peer that is gone makes a send fail; it never raises SIGPIPE in the daemon.
TEST(UsbIpNetworkTest, SendToAClosedPeerFails)
{
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    ::close(pair[1]);
    // Closing the other end first makes the send hit a broken connection. SIGPIPE would by default
    // end the whole test process, so reaching the line after the send is part of the check.
    const char bytes[8] = {};
    EXPECT_EQ(usbip_net_send(pair[0], bytes, sizeof(bytes)), -1);
    EXPECT_EQ(usbip_net_send(pair[0], bytes, 0), 0) << "an empty buffer succeeds at once";
    ::close(pair[0]);
}

}  // namespace
