// The receiver's daemon functions against Debian's usbip tool as the importer, with tshark's
// USB/IP dissector reading the exchange off the veth; and the status texts against the tool's.
#include "usb/usbip/usbip-utils/UsbIpUtils.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "hw/HardwareSeam.h"
#include "server/usb/usbip/usbip-utils/tests/UsbIpTestBoard.h"
#include "testing/ChildProcess.h"
#include "testing/Eventually.h"
#include "testing/LogCapture.h"
#include "testing/NetnsPair.h"
#include "testing/TempFolder.h"
#include "testing/TestPaths.h"
#include "usbip/UsbIpLib.h"

namespace
{

// "1-1.2" is the device the receiver exports.
nlohmann::json ExportingDevices()
{
    return nlohmann::json::parse(R"([
        {"busid": "1-1", "driver": "hub", "class": "09"},
        {"busid": "1-1.2", "driver": "usbip-host", "usualDriver": "usbhid", "speed": "12",
         "idVendor": "046d", "idProduct": "c31c"}
    ])");
}

struct Served
{
    std::string peer;
    bool ok = false;
    std::string busId;
    int fd = -1;
};

// One line per USB/IP message of the capture: "<operation>\t<bus id>\t<malformed>".
std::vector<std::string> Decode(const std::string& pcap, const std::vector<std::string>& extra)
{
    std::vector<std::string> argv = {"tshark", "-r", pcap, "-d", "tcp.port==3240,usbip"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    ChildProcess tshark;
    EXPECT_EQ(tshark.Run(argv), 0) << tshark.Stderr();
    std::vector<std::string> lines;
    std::istringstream in(tshark.Stdout());
    for (std::string line; std::getline(in, line);)
    {
        if (line.find_first_not_of('\t') != std::string::npos)
            lines.push_back(line);
    }
    return lines;
}

size_t CountOf(const std::vector<std::string>& lines, const std::string& line)
{
    size_t count = 0;
    for (const auto& l : lines)
        count += l == line ? 1 : 0;
    return count;
}

// Connection attempts from side A to a closed port of side B until the capture shows one of them:
// a capture shows a packet only some time after it passed, and misses what passes in the
// moments after it says "Capturing on". The match is the attempt's own "<port> [SYN]": the bare
// port number also turns up inside time stamps, sequence numbers and other ports of earlier
// lines, and such a match stopped the capture before the last messages were in the file.
bool ProbeUntilSeen(const ChildProcess& capture, int port)
{
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, NetnsPair::kAddressB, &peer.sin_addr);
    return Eventually(
        [&]
        {
            const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            (void)::connect(probe, reinterpret_cast<const sockaddr*>(&peer), sizeof(peer));
            ::close(probe);
            return capture.WaitForStdout(std::to_string(port) + " [SYN]", std::chrono::milliseconds(100));
        },
        std::chrono::milliseconds(20000), std::chrono::milliseconds(1));
}

// tshark on side A's "eth0", writing pcap and naming each packet on its output; running once it
// has seen a probe to port 3241.
bool StartCapture(ChildProcess& capture, const NetnsPair& net, const std::string& pcap)
{
    if (!capture.Start(net.InA({"tshark", "-i", NetnsPair::kInterface, "-f", "tcp portrange 3240-3242", "-l",
                                "-P", "-w", pcap})) ||
        !capture.WaitForStderr("Capturing on"))
    {
        ADD_FAILURE() << "tshark did not start: " << capture.Error() << capture.Stderr();
        return false;
    }
    if (!ProbeUntilSeen(capture, 3241))
    {
        ADD_FAILURE() << "tshark saw no probe: " << capture.Stderr();
        return false;
    }
    return true;
}

// Stops the capture once it has seen a last probe (to port 3242), so everything before it is in
// the file: a capture stopped at once drops the packets it has not read yet.
bool StopCapture(ChildProcess& capture)
{
    const bool seen = ProbeUntilSeen(capture, 3242);
    const int status = capture.Stop(SIGINT);
    EXPECT_TRUE(seen) << "tshark saw no final probe";
    EXPECT_EQ(status, 0) << capture.Stderr();
    return seen && status == 0;
}

TEST(UsbIpDaemonTest, DebianToolImportsFromTheDaemon)
{
    UsbIpTestBoard board(ExportingDevices());
    NetnsPair net;
    net.EnterA();
    StdoutCapture out;
    LogCapture log("qvl.usbiputils");
    TempFolder folder("qvl-capture");
    const std::string pcap = folder.Path() + "/usbip.pcap";

    ASSERT_TRUE(UsbIpUtils::DaemonInit());
    const int listenFd = UsbIpUtils::DaemonListen();
    ASSERT_GE(listenFd, 0);
    EXPECT_TRUE(out.Contains("usbip: info: listening on 0.0.0.0:3240"));
    // A tool that never connects must not hang the test: accept gives up after 20 s.
    timeval limit{20, 0};
    ASSERT_EQ(::setsockopt(listenFd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit)), 0);

    ChildProcess capture;
    ASSERT_TRUE(StartCapture(capture, net, pcap));

    std::vector<Served> served;
    std::thread daemon(
        [&]
        {
            for (int i = 0; i < 3; ++i)
            {
                Served one;
                one.fd = UsbIpUtils::DaemonAccept(listenFd, one.peer);
                if (one.fd < 0)
                    return;
                one.ok = UsbIpUtils::DaemonReceiveAttaching(one.fd, one.busId);
                // The export server drops a connection whose request failed.
                if (!one.ok)
                    ::close(one.fd);
                served.push_back(one);
            }
        });

    ChildProcess attach;
    EXPECT_NE(attach.Run(net.InB({"usbip", "attach", "-r", NetnsPair::kAddressA, "-b", "1-1.2"})), 0);
    EXPECT_NE(attach.Stderr().find("usbip: error: open vhci_driver"), std::string::npos) << attach.Stderr();
    EXPECT_TRUE(out.WaitFor("usbip: info: found requested device: 1-1.2"));

    ChildProcess missing;
    EXPECT_NE(missing.Run(net.InB({"usbip", "attach", "-r", NetnsPair::kAddressA, "-b", "1-1.9"})), 0);
    EXPECT_NE(missing.Stderr().find("usbip: error: Attach Request for 1-1.9 failed - Device not found"),
              std::string::npos)
        << missing.Stderr();

    ChildProcess list;
    EXPECT_NE(list.Run(net.InB({"usbip", "list", "-r", NetnsPair::kAddressA})), 0);
    daemon.join();
    EXPECT_TRUE(out.Contains("usbip: error: received an unknown opcode: 0x8005"));
    EXPECT_TRUE(out.Contains("usbip: info: requested device not found: 1-1.9"));

    ASSERT_EQ(served.size(), 3u);
    EXPECT_TRUE(served[0].ok);
    EXPECT_EQ(served[0].busId, "1-1.2");
    EXPECT_EQ(served[0].peer, NetnsPair::kAddressB) << "the caller learns who is asking";
    EXPECT_GE(::fcntl(served[0].fd, F_GETFD), 0) << "the device's connection is kept";
    EXPECT_FALSE(served[1].ok);
    EXPECT_FALSE(served[2].ok);
    EXPECT_TRUE(
        log.Contains("usbipd accept attaching success, dev 1-1.2 fd " + std::to_string(served[0].fd)));
    const auto writes = board.Model().Writes();
    const std::string handed = "/1-1.2/usbip_sockfd=" + std::to_string(served[0].fd) + "\n";
    EXPECT_TRUE(std::any_of(writes.begin(), writes.end(),
                            [&](const auto& write)
                            {
                                const std::string line = write.first + "=" + write.second;
                                return line.size() >= handed.size() &&
                                       line.compare(line.size() - handed.size(), handed.size(), handed) == 0;
                            }))
        << "the kernel was handed the device's socket";
    // The tool closed its end (it has no vhci driver here): usbip-host offers the device again.
    EXPECT_TRUE(Eventually(
        [&]
        {
            std::string status;
            return HW::CHardwareSeam::UsbIpSysfs().ReadAttribute("/sys/bus/usb/devices/1-1.2/usbip_status",
                                                                 status) == 0 &&
                   status == "1\n";
        }));

    ASSERT_TRUE(StopCapture(capture));
    const auto messages = Decode(pcap, {"-T", "fields", "-e", "usbip.operation", "-e", "usbip.busid"});
    // Tolerant of how segments were cut: each message is seen at least once.
    std::string all;
    for (const auto& message : messages)
        all += message + "\n";
    SCOPED_TRACE("decoded:\n" + all);
    EXPECT_GE(CountOf(messages, "0x8003\t1-1.2"), 1u);
    EXPECT_GE(CountOf(messages, "0x0003\t1-1.2"), 1u) << "the reply carries the device record";
    EXPECT_GE(CountOf(messages, "0x8003\t1-1.9"), 1u);
    EXPECT_GE(CountOf(messages, "0x8005\t"), 1u);
    for (const auto& message : messages)
        EXPECT_EQ(message.find("0x0005"), std::string::npos) << "the device-list request is not answered";
    EXPECT_TRUE(Decode(pcap, {"-Y", "_ws.malformed"}).empty());

    ::close(served[0].fd);
    ::close(listenFd);
    UsbIpUtils::DaemonUninit();
}

// The status texts are the ones Debian's tool prints for the same reply.
TEST(UsbIpDaemonTest, StatusTextsAreTheToolsTexts)
{
    NetnsPair net;
    for (int status : {1, 2, 3, 4, 5, 9})
    {
        ChildProcess exporter;
        ASSERT_TRUE(exporter.Start(
            net.InA({"/usr/bin/python3", std::string(QVL_USBIP_TEST_DIR) + "/fake_exporter.py", "--listen",
                     NetnsPair::kAddressA, "--reply", "status:" + std::to_string(status)})));
        ASSERT_TRUE(exporter.WaitForStdout("listening")) << exporter.Stderr();
        ChildProcess tool;
        EXPECT_NE(tool.Run(net.InB({"usbip", "attach", "-r", NetnsPair::kAddressA, "-b", "1-1.2"})), 0);
        EXPECT_NE(tool.Stderr().find(std::string("Attach Request for 1-1.2 failed - ") +
                                     USBIP::StatusText(status) + "\n"),
                  std::string::npos)
            << status << ": " << tool.Stderr();
    }
}

}  // namespace
