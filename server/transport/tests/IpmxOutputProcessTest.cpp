// The transmit stream rows through the daemon, in a network namespace pair (root): quorvaled as
// a transmitter in side A (eth0 10.231.0.1/24), the peer in side B (10.231.0.2). qvlctl writes
// the rows; tshark in B sees the unit's ARP requests for a unicast receiver, and the packet
// engine model's channel table (read through the board's control socket) shows what the FPGA
// was given. Without namespaces the test skips, except under CI (CI set), where it fails.
#include <gtest/gtest.h>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>

#include "sim/SimControlClient.h"
#include "testing/ChildProcess.h"
#include "testing/Eventually.h"
#include "testing/NetnsPair.h"
#include "testing/TempFolder.h"
#include "testing/system/CDaemonHarness.h"
#include "testing/system/NetnsDaemonBoard.h"
#include "xp/CIpAddress.h"
#include "xp/CMacAddress.h"

namespace
{

using CSF::CDaemonHarness;
using std::chrono::milliseconds;

class IpmxOutputProcessTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        const bool ci = std::getenv("CI") != nullptr;
        if (::getuid() != 0 || ::access("/usr/bin/tshark", X_OK) != 0)
        {
            if (ci)
            {
                FAIL() << "CI runs this test as root with tshark (tools/install-deps installs it)";
            }
            GTEST_SKIP() << "needs root and tshark (tools/install-deps installs it)";
        }
        try
        {
            m_Pair = std::make_unique<NetnsPair>();
        }
        catch (const std::runtime_error& error)
        {
            if (ci)
            {
                FAIL() << "CI must be able to make network namespaces: " << error.what();
            }
            GTEST_SKIP() << "no network namespaces here: " << error.what();
        }
    }

    void TearDown() override
    {
        m_Sim.Close();
        if (m_Daemon)
        {
            static_cast<void>(m_Daemon->Stop());
        }
        m_Daemon.reset();
        m_Pair.reset();
    }

    // quorvaled in side A, a transmitter on a board whose only adapter is eth0.
    void StartTransmitter()
    {
        CDaemonHarness::Options options;
        ASSERT_TRUE(NetnsDaemonBoard::Lay(*m_Pair, m_Folder.Path() + "/board", options));
        options.daemonPath = QVL_DAEMON_PATH;
        options.qvlctlPath = QVL_QVLCTL_PATH;
        m_Daemon = std::make_unique<CDaemonHarness>();
        ASSERT_TRUE(m_Daemon->Start(options)) << m_Daemon->Log();
        // The relink to the transmitter's image waits on the main schedule behind the start-up
        // work: restart only once it is done.
        ASSERT_TRUE(m_Daemon->BecomeTransmitter()) << m_Daemon->Log();
        ASSERT_TRUE(EventuallyFromProcess([&] { return m_Sim.ConnectRoot(m_Daemon->Root(), 5000); }));
    }

    // The transmit channel the packet engine model holds.
    nlohmann::json TxChannel(unsigned port, unsigned channel)
    {
        nlohmann::json reply;
        EXPECT_TRUE(m_Sim.Call(
            {{"model", "ippacketengine"}, {"op", "tx_channel"}, {"port", port}, {"channel", channel}},
            &reply))
            << reply.dump();
        return reply;
    }

    TempFolder m_Folder{"qvl-ipmxoutput-process"};
    std::unique_ptr<NetnsPair> m_Pair;
    std::unique_ptr<CDaemonHarness> m_Daemon;
    SimControlClient m_Sim;
};

TEST_F(IpmxOutputProcessTest, RefusesReservedGroupsAndFindsAUnicastReceiverByArp)
{
    ChildProcess tshark;
    ASSERT_TRUE(m_Pair->CaptureInB(tshark,
                                   "arp and arp[6:2] == 1 and src host " + std::string(NetnsPair::kAddressA),
                                   1, {"arp.src.proto_ipv4", "arp.dst.proto_ipv4", "eth.src"}))
        << tshark.Error() << tshark.Stderr();
    StartTransmitter();

    // The link's own groups are refused with the validator's message; a media group passes.
    for (const char* group : {"224.0.0.251", "224.0.1.129"})
    {
        std::string out;
        std::string err;
        EXPECT_NE(m_Daemon->Qvlctl({"set", std::string("ipmxoutputDestinationIpAddress.1.1.1.1=") + group},
                                   out, err),
                  0);
        EXPECT_NE(err.find("Invalid IPMX multicast address. Addresses in range 224.0.0.0 - 224.0.1.255 are "
                           "forbidden."),
                  std::string::npos)
            << group << ": " << err;
    }
    ASSERT_TRUE(m_Daemon->Set({"ipmxoutputDestinationIpAddress.1.1.1.1=224.0.2.1"}));
    ASSERT_TRUE(EventuallyFromProcess([&] { return TxChannel(0, 0)["destMac"] == 0x01005E000201ULL; }))
        << TxChannel(0, 0).dump();

    // A unicast receiver: zeros at once, then the peer's MAC once the unit's ARP request (from
    // eth0, about 2000 ms later) was answered.
    ASSERT_TRUE(m_Daemon->Set({"ipmxoutputDestinationIpAddress.1.1.1.1=10.231.0.2"}));
    ASSERT_EQ(tshark.Wait(milliseconds(20000)), 0) << tshark.Stderr();
    const std::string ownMac = m_Pair->MacA();
    EXPECT_EQ(tshark.Stdout(), "10.231.0.1,10.231.0.2," + ownMac + "\n");

    XP::CMacAddress peer;
    ASSERT_TRUE(peer.Set(m_Pair->MacB()));
    ASSERT_TRUE(EventuallyFromProcess([&] { return TxChannel(0, 0)["destMac"] == peer.GetMacInt(); }))
        << TxChannel(0, 0).dump() << m_Daemon->Log();
    const nlohmann::json channel = TxChannel(0, 0);
    EXPECT_EQ(channel["destIp"], XP::CIpAddress(NetnsPair::kAddressB).GetIpInt());
    EXPECT_EQ(channel["srcIp"], XP::CIpAddress(NetnsPair::kAddressA).GetIpInt());
    EXPECT_EQ(channel["srcPort"], 5004u);
    EXPECT_EQ(channel["tos"], 0x90u);
    EXPECT_EQ(m_Daemon->Stop(), 0);
}

}  // namespace
