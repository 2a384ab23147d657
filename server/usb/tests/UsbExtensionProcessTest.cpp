// The USB extension's main road between two daemons: a receiver and a transmitter, each
// quorvaled on a simulated board of its own in a network namespace of its own, joined by a veth
// link. A keyboard plugged on the receiver's bus is exported, announced, imported over USB/IP,
// listed by the transmitter and presented by its composite gadget, whose HID node carries the
// keyboard's reports; a webcam with a microphone adds a camera and an audio function to the same
// gadget; unplugging and stopping the transmitter undo the road. tshark reads the
// import off the veth. Driven with qvlctl and qvlsim, checked on both daemons and the
// transmitter's configfs tree.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/ChildProcess.h"
#include "testing/Eventually.h"
#include "testing/NetnsPair.h"
#include "testing/TempFolder.h"
#include "testing/TestPaths.h"
#include "testing/system/CDaemonHarness.h"

namespace
{

using CSF::CDaemonHarness;
using json = nlohmann::json;

const char* const RECEIVER_IP = "192.0.2.1";     // side A
const char* const TRANSMITTER_IP = "192.0.2.2";  // side B
const char* const GADGET = "/sys/kernel/config/usb_gadget/dorvin_gadget";
const std::vector<uint8_t> KEY_DOWN = {0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00};  // "a"

std::string ReadHost(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The board's description without the devices plugged at start (the hub stays): the test plugs
// what it needs.
void OnlyTheHub(const std::string& root)
{
    const std::string path = root + "/etc/quorvale/simboard.json";
    json description = json::parse(ReadHost(path));
    for (auto& model : description["models"])
    {
        if (model.value("type", "") != "usbbus" && model.value("type", "") != "usbip")
            continue;
        json devices = json::array();
        for (const auto& device : model["devices"])
        {
            if (device.value("busid", "") == "1-1")
                devices.push_back(device);
        }
        model["devices"] = devices;
    }
    std::ofstream(path) << description.dump(2);
}

bool Refused(const std::string& value)
{
    return value.rfind("<refused", 0) == 0;
}

class UsbExtensionProcessTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        for (const char* tool : {"/usr/bin/tshark", "/usr/sbin/ip"})
        {
            if (::getuid() != 0 || ::access(tool, X_OK) != 0)
                GTEST_SKIP() << "needs root, ip and tshark (tools/install-deps installs them)";
        }
        try
        {
            m_pair = std::make_unique<NetnsPair>();
        }
        catch (const std::runtime_error& error)
        {
            GTEST_SKIP() << "no network namespaces here: " << error.what();
        }
        ASSERT_TRUE(ChildProcess::RunTool(
            {"ip", "-n", m_pair->NameA(), "addr", "add", std::string(RECEIVER_IP) + "/24", "dev", "eth0"}));
        ASSERT_TRUE(ChildProcess::RunTool({"ip", "-n", m_pair->NameB(), "addr", "add",
                                           std::string(TRANSMITTER_IP) + "/24", "dev", "eth0"}));
    }

    static CDaemonHarness::Options Options(const std::string& nameSpace)
    {
        CDaemonHarness::Options options;
        options.daemonPath = QVL_DAEMON_PATH;
        options.qvlctlPath = QVL_QVLCTL_PATH;
        options.launcher = CDaemonHarness::InNamespace(nameSpace);
        options.prepareBoard = OnlyTheHub;
        return options;
    }

    // One qvlsim request to a daemon's board; its reply.
    static json Sim(const CDaemonHarness& daemon, const std::vector<std::string>& request)
    {
        std::vector<std::string> argv = {QVL_QVLSIM_PATH, "--root", daemon.Root()};
        argv.insert(argv.end(), request.begin(), request.end());
        ChildProcess qvlsim;
        EXPECT_EQ(qvlsim.Run(argv), 0) << qvlsim.Stderr() << qvlsim.Stdout();
        return json::parse(qvlsim.Stdout(), nullptr, false);
    }

    // usbip_status of a device of the receiver's usbip-host: 1 offered, 2 served; -1 when not
    // listed.
    int ExportStatus(const std::string& busId) const
    {
        const json state = Sim(m_receiver, {"usbip.state", "model=usbip"});
        for (const auto& device : state["devices"])
        {
            if (device.value("busid", "") == busId)
                return device.value("usbipStatus", 0);
        }
        return -1;
    }
    std::string GadgetFile(const std::string& relative) const
    {
        return ReadHost(m_transmitter.Root() + GADGET + "/" + relative);
    }
    bool HasGadget() const { return std::filesystem::exists(m_transmitter.Root() + GADGET); }
    // The gadget's functions of a kind ("hid", "uvc", "uac1").
    size_t Functions(const std::string& kind) const
    {
        size_t count = 0;
        std::error_code error;
        for (const auto& entry :
             std::filesystem::directory_iterator(m_transmitter.Root() + GADGET + "/functions", error))
            count += entry.path().filename().string().rfind(kind + ".", 0) == 0;
        return count;
    }
    // An attribute of the gadget's first function of a kind; empty when there is none.
    std::string FunctionFile(const std::string& kind, const std::string& attribute) const
    {
        std::error_code error;
        for (const auto& entry :
             std::filesystem::directory_iterator(m_transmitter.Root() + GADGET + "/functions", error))
        {
            if (entry.path().filename().string().rfind(kind + ".", 0) == 0)
                return ReadHost(entry.path().string() + "/" + attribute);
        }
        return "";
    }

    std::unique_ptr<NetnsPair> m_pair;
    TempFolder m_folder{"qvl-usb-e2e"};
    CDaemonHarness m_receiver;
    CDaemonHarness m_transmitter;
};

TEST_F(UsbExtensionProcessTest, KeyboardTravelsFromReceiverToTransmitterHostAndBack)
{
    // The capture runs before either daemon, so the import is on it.
    const std::string pcap = m_folder.Path() + "/usbip.pcap";
    ChildProcess capture;
    ASSERT_TRUE(capture.Start(
        m_pair->InA({"tshark", "-i", NetnsPair::kInterface, "-f", "tcp port 3240", "-l", "-w", pcap})))
        << capture.Error();
    ASSERT_TRUE(capture.WaitForStderr("Capturing on")) << capture.Stderr();

    // The transmitter: its image and mode set, then started again as one.
    CDaemonHarness::Options transmitter = Options(m_pair->NameB());
    transmitter.prepareBoard = [](const std::string& root)
    {
        OnlyTheHub(root);
        const std::string link = root + "/rfs/active/boot/system.bit";
        std::filesystem::remove(link);
        std::filesystem::create_symlink("lite_transmit.bit", link);
    };
    ASSERT_TRUE(m_transmitter.Start(transmitter)) << m_transmitter.Log();
    ASSERT_TRUE(m_transmitter.Set({"unitMode.0=2"}));
    ASSERT_TRUE(m_transmitter.Restart()) << m_transmitter.Log();
    ASSERT_EQ(m_transmitter.Get("usbipclientEnable.1"), "1") << m_transmitter.Log();
    const std::string model = m_transmitter.Get("unitModel.0");

    ASSERT_TRUE(m_receiver.Start(Options(m_pair->NameA()))) << m_receiver.Log();
    ASSERT_TRUE(m_receiver.Set(
        {std::string("usbipserverServerIpAddress.1=") + TRANSMITTER_IP, "usbipserverEnable.1=1"}));
    ASSERT_TRUE(EventuallyFromProcess([&] { return m_receiver.Get("usbipserverConnectStatus.1") == "1"; }))
        << m_receiver.Log();

    // 1. Plugged on the receiver: listed, selected and bound to usbip-host.
    Sim(m_receiver, {"usb.plug", "model=usb", "busid=1-1.2", "fixture=keyboard"});
    ASSERT_TRUE(EventuallyFromProcess([&] { return m_receiver.Get("usbdeviceConnect.1.1.2") == "1"; }))
        << m_receiver.Log();
    EXPECT_EQ(m_receiver.Get("usbdeviceType.1.1.2"), "1");

    // 2. Imported by the transmitter: its vhci plugs the keyboard on bus 3, listed as ".3.1".
    ASSERT_TRUE(EventuallyFromProcess([&] { return m_transmitter.Get("usbdeviceBusId.3.1") == "3-1"; }))
        << m_transmitter.Log() << m_receiver.Log();
    EXPECT_EQ(m_transmitter.Get("usbdeviceVendorId.3.1"), std::to_string(0x046d));
    EXPECT_EQ(m_transmitter.Get("usbdeviceProductId.3.1"), std::to_string(0xc31c));
    EXPECT_EQ(m_transmitter.Get("usbdeviceManufacturer.3.1"), "Generic");
    EXPECT_EQ(m_transmitter.Get("usbdeviceProduct.3.1"), "USB Keyboard");
    EXPECT_EQ(ExportStatus("1-1.2"), 2) << "served";

    // 3. The gadget: one HID function, bound; the keyboard's reports reach its node.
    ASSERT_TRUE(EventuallyFromProcess([&] { return !GadgetFile("UDC").empty() && Functions("hid") == 1; }))
        << m_transmitter.Log();
    EXPECT_EQ(GadgetFile("strings/0x409/product"), "Transceiver-" + model + "\n");
    const int node = ::open((m_transmitter.Root() + "/dev/hidg0").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(node, 0);
    ASSERT_TRUE(EventuallyFromProcess(
        [&]
        {
            return Sim(m_transmitter, {"usb.hid.report", "model=usb", "busid=3-1", "interface=0",
                                       "data=" + json(KEY_DOWN).dump()})
                       .value("readers", 0) == 1;
        }))
        << "the relay reads the imported keyboard";
    std::vector<uint8_t> got(KEY_DOWN.size());
    pollfd ready = {node, POLLIN, 0};
    ASSERT_EQ(::poll(&ready, 1, 10000), 1);
    EXPECT_EQ(::read(node, got.data(), got.size()), static_cast<ssize_t>(got.size()));
    EXPECT_EQ(got, KEY_DOWN);
    ::close(node);

    // A webcam with a microphone joins: the same gadget gets a camera and an audio function.
    Sim(m_receiver, {"usb.plug", "model=usb", "busid=1-1.3", "fixture=webcam"});
    EXPECT_TRUE(EventuallyFromProcess(
        [&]
        {
            return !GadgetFile("UDC").empty() && Functions("hid") == 1 && Functions("uvc") == 1 &&
                   Functions("uac1") == 1;
        }))
        << m_transmitter.Log();
    // Its microphone reaches the host as it is: one channel of 16 kHz.
    EXPECT_EQ(FunctionFile("uac1", "p_chmask"), "1\n");
    EXPECT_EQ(FunctionFile("uac1", "p_srate"), "16000\n");
    Sim(m_receiver, {"usb.unplug", "model=usb", "busid=1-1.3"});
    ASSERT_TRUE(EventuallyFromProcess([&] { return Functions("uvc") == 0 && Functions("hid") == 1; }))
        << m_transmitter.Log();

    // 4. Unplugged on the receiver: the import's connection ends on both sides, the row goes, and
    // the gadget is rebuilt without the keyboard (none is left, so none is built).
    Sim(m_receiver, {"usb.unplug", "model=usb", "busid=1-1.2"});
    ASSERT_TRUE(EventuallyFromProcess([&] { return Refused(m_transmitter.Get("usbdeviceBusId.3.1")); }))
        << m_transmitter.Log();
    EXPECT_TRUE(Refused(m_receiver.Get("usbdeviceConnect.1.1.2")));
    EXPECT_TRUE(EventuallyFromProcess(
        [&]
        {
            const json ports = Sim(m_transmitter, {"usbip.state", "model=usbip"})["ports"];
            for (const auto& port : ports)
            {
                if (!port.value("busid", "").empty())
                    return false;
            }
            return true;
        }))
        << "the transmitter's vhci port is free again";
    EXPECT_TRUE(EventuallyFromProcess([&] { return !HasGadget(); })) << m_transmitter.Log();

    // 5. The transmitter goes: the receiver sees its control link close.
    EXPECT_EQ(m_transmitter.Stop(), 0);
    EXPECT_TRUE(EventuallyFromProcess([&] { return m_receiver.Get("usbipserverConnectStatus.1") == "2"; }))
        << m_receiver.Log();
    EXPECT_EQ(m_receiver.Stop(), 0);

    // The import on the wire: the request for 1-1.2 and its reply.
    EXPECT_EQ(capture.Stop(SIGINT), 0) << capture.Stderr();
    ChildProcess decode;
    ASSERT_EQ(decode.Run({"tshark", "-r", pcap, "-d", "tcp.port==3240,usbip", "-T", "fields", "-e",
                          "usbip.operation", "-e", "usbip.busid"}),
              0)
        << decode.Stderr();
    const std::string messages = decode.Stdout();
    EXPECT_NE(messages.find("0x8003\t1-1.2"), std::string::npos) << messages;
    EXPECT_NE(messages.find("0x0003\t1-1.2"), std::string::npos) << messages;
}

}  // namespace
