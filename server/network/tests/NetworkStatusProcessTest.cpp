// The port status, the daisy-chain forwarding and the REST API switches through quorvaled on
// a fresh simulated board: links and byte rates set on the board's models through its control
// socket (as qvlsim sends them), values read and written with qvlctl, the forwarding register
// read back from the FPGA block, restarts on the same board and database.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "network/tests/HostText.h"
#include "sim/SimControlClient.h"
#include "testing/Eventually.h"
#include "testing/TestBoardRoot.h"
#include "testing/TestPaths.h"
#include "testing/system/CDaemonHarness.h"
#include "testing/system/SimRegister.h"

namespace
{

using CSF::CDaemonHarness;
namespace fs = std::filesystem;

constexpr uint32_t kForwardingControl = 0x9020C;
constexpr uint32_t kForwardEnable = 0x80000000U;
constexpr uint32_t kForwardMode = 0x30000000U;
constexpr uint32_t kRemoveLocalMac = 0x40000000U;

class NetworkStatusProcessTest : public ::testing::Test
{
protected:
    // Starts the daemon on a copy of the shipped board that prepare may change first.
    void Start(const std::function<void(const std::string& root)>& prepare = {})
    {
        CDaemonHarness::Options options;
        options.daemonPath = QVL_DAEMON_PATH;
        options.qvlctlPath = QVL_QVLCTL_PATH;
        options.boardDir = TestBoardRoot::SimulatedBoardDir();
        options.prepareBoard = prepare;
        ASSERT_TRUE(m_Daemon.Start(options)) << m_Daemon.Log();
        ASSERT_TRUE(Up()) << m_Daemon.Log();
    }
    void Restart()
    {
        m_Sim.Close();
        ASSERT_TRUE(m_Daemon.Restart()) << m_Daemon.Log();
        ASSERT_TRUE(Up()) << m_Daemon.Log();
    }
    // The server publishes its status last of all, and the board's socket is open by then.
    bool Up()
    {
        return EventuallyFromProcess([&] { return Get("unitServerStatus.0") == "1"; }) &&
               m_Sim.ConnectRoot(m_Daemon.Root(), 5000);
    }

    std::string Get(const std::string& name) const { return m_Daemon.Get(name); }
    // qvlctl set; its exit status, its error text in m_Err.
    int Set(const std::vector<std::string>& assignments, const std::string& principal = "")
    {
        std::vector<std::string> args;
        if (!principal.empty())
            args = {"--principal", principal};
        args.push_back("set");
        args.insert(args.end(), assignments.begin(), assignments.end());
        std::string out;
        m_Err.clear();
        return m_Daemon.Qvlctl(args, out, m_Err);
    }
    // The five values of one status row, in the order they are published.
    std::vector<std::string> Row(const std::string& instance) const
    {
        std::vector<std::string> row;
        for (const char* name :
             {"networkconnectName", "networkconnectTotalTxBitrate", "networkconnectTotalRxBitrate",
              "networkconnectLinkSpeedStatus", "networkconnectLinkStatus"})
            row.push_back(Get(std::string(name) + instance));
        return row;
    }
    bool RowBecomes(const std::string& instance, const std::vector<std::string>& expected)
    {
        return EventuallyFromProcess([&] { return Row(instance) == expected; });
    }

    void Sim(nlohmann::json request)
    {
        nlohmann::json reply;
        ASSERT_TRUE(m_Sim.Call(request, &reply)) << request.dump() << " -> " << reply.dump();
    }
    void Rates(unsigned port, uint32_t rx, uint32_t tx)
    {
        Sim({{"model", "ippacketengine"}, {"op", "port_rates"}, {"port", port}, {"rx", rx}, {"tx", tx}});
    }
    void Link(const std::string& phy, bool up)
    {
        Sim({{"model", "phy-mac0"}, {"op", "link"}, {"phy", phy}, {"up", up}});
    }
    uint32_t Register() { return SimRegister(m_Sim, kForwardingControl); }
    bool LogReaches(const std::string& text, size_t count)
    {
        return EventuallyFromProcess([&] { return m_Daemon.BoardLogCount(text) >= count; });
    }
    std::string Board(const std::string& unitPath) const { return m_Daemon.Root() + unitPath; }

    CDaemonHarness m_Daemon;
    SimControlClient m_Sim;
    std::string m_Err;
};

// --- link and rates -------------------------------------------------------------------------

TEST_F(NetworkStatusProcessTest, RowsFollowTheLinkAndTheFpgaByteRates)
{
    Start();
    // eth0 (".1"): up at 1000 Mb/s full duplex; the transmit rate at 2^29 bytes/s, where a
    // 32-bit product would wrap to 0. eth1 (".2"): unplugged while bytes are still counted.
    Rates(0, 1250000, 1U << 29);
    Rates(1, 1000, 2000);
    Link("eth1", false);
    EXPECT_TRUE(RowBecomes(".1", {"eth0", "4294967296", "10000000", "3", "2"})) << m_Daemon.Log();
    EXPECT_TRUE(RowBecomes(".2", {"eth1", "0", "0", "8", "1"}));
    EXPECT_TRUE(RowBecomes(".3", {"eth2", "0", "0", "3", "2"}));

    // Plugged in again, the port shows its own counters (receive and transmit not swapped).
    Link("eth1", true);
    EXPECT_TRUE(RowBecomes(".2", {"eth1", "16000", "8000", "3", "2"}));

    // Status only: clients cannot write it.
    EXPECT_EQ(Set({"networkconnectLinkStatus.2=1"}), 1) << m_Err;
    EXPECT_EQ(Set({"networkconnectTotalTxBitrate.1=5"}), 1) << m_Err;
    EXPECT_EQ(Get("networkconnectTotalTxBitrate.1"), "4294967296");
    EXPECT_EQ(m_Daemon.Stop(), 0) << m_Daemon.Log();
}

TEST_F(NetworkStatusProcessTest, AnAdapterWithoutAPortKeepsItsFirstValues)
{
    Start(
        [](const std::string& root)
        {
            const std::string path = root + "/etc/quorvale/simboard.json";
            nlohmann::json board = nlohmann::json::parse(ReadHost(path));
            board["network"].push_back({{"name", "wlan0"}, {"mac", "02:51:56:00:00:09"}});
            std::ofstream(path) << board.dump(2);
        });
    ASSERT_EQ(Get("networkadapterName.4"), "wlan0");
    // A pass that shows a rate set after the first pass has started: every pass before it,
    // wlan0's turn included, is over.
    ASSERT_TRUE(RowBecomes(".1", {"eth0", "0", "0", "3", "2"})) << m_Daemon.Log();
    Rates(0, 1, 2);
    ASSERT_TRUE(RowBecomes(".1", {"eth0", "16", "8", "3", "2"}));
    EXPECT_EQ(Row(".4"), (std::vector<std::string>{"wlan0", "0", "0", "0", "0"}));
    EXPECT_EQ(m_Daemon.Stop(), 0) << m_Daemon.Log();
}

// --- aliases and host name ------------------------------------------------------------------

TEST_F(NetworkStatusProcessTest, AliasesAndHostNameAreGivenOnlyWhereTheyAreMissing)
{
    Start(
        [](const std::string& root)
        {
            std::ofstream(root + "/rfs/active/etc/version")
                << "version=1.0.0\nproductId=TRANSCEIVER\nquorvaleDir=quorvale_a\n";
        });
    const std::string saved = Board("/var/config/save/NetworkSettings.0");
    const std::string kept = Board("/var/config/protected/NetworkSettings.0");
    // The service counts every apply in each interface's change indicator (from 0 at each
    // start). The apply is queued before the main schedule runs, so once a status pass has
    // come (2 s later) any apply of the start is done.
    auto applies = [&]
    {
        EXPECT_TRUE(EventuallyFromProcess([&] { return Get("networkconnectLinkStatus.1") == "2"; }));
        return Get("networkinterfaceChangeIndicator.1");
    };
    auto aliases = [&]
    {
        return std::vector<std::string>{Get("networkadapterAlias.1"), Get("networkadapterAlias.2"),
                                        Get("networkadapterAlias.3")};
    };
    const std::vector<std::string> frontPanel = {"ETH1/POE+", "ETH2", "SFP"};

    // First start: nothing stored yet.
    EXPECT_EQ(Get("unitModel.0"), "TRANSCEIVER");
    EXPECT_EQ(applies(), "1");
    EXPECT_EQ(aliases(), frontPanel);
    EXPECT_EQ(Get("networksettingsHostnameNew.0"), "TR_02:51:56:00:00:01");
    EXPECT_NE(ReadHost(saved).find("TR_02:51:56:00:00:01"), std::string::npos);
    EXPECT_EQ(ReadHost(kept), ReadHost(saved));

    // Second start: settings stored, aliases named: nothing to do.
    const std::string before = ReadHost(saved);
    Restart();
    EXPECT_EQ(applies(), "0");
    EXPECT_EQ(aliases(), frontPanel);
    EXPECT_EQ(ReadHost(saved), before);

    // One alias back at its interface name: only it is renamed, and applied; the host name a
    // client chose stays.
    ASSERT_EQ(Set({"networkadapterAlias.3=eth2", "networksettingsHostnameNew.0=studio-1"}), 0) << m_Err;
    Restart();
    EXPECT_EQ(applies(), "1");
    EXPECT_EQ(aliases(), frontPanel);
    EXPECT_EQ(Get("networksettingsHostnameNew.0"), "studio-1");

    // One file of the two is enough to count as stored.
    ASSERT_TRUE(fs::remove(saved));
    Restart();
    EXPECT_EQ(applies(), "0");
    EXPECT_EQ(Get("networksettingsHostnameNew.0"), "studio-1");

    // Both gone: the unit counts as new again.
    ASSERT_TRUE(fs::remove(kept));
    Restart();
    EXPECT_EQ(applies(), "1");
    EXPECT_EQ(Get("networksettingsHostnameNew.0"), "TR_02:51:56:00:00:01");
    EXPECT_EQ(m_Daemon.Stop(), 0) << m_Daemon.Log();
}

// --- daisy chain ----------------------------------------------------------------------------

TEST_F(NetworkStatusProcessTest, DaisyChainProgramsTheForwardingRegister)
{
    Start();
    // Nothing stored: the defaults (off, base eth0, bridged eth1, mode 1) are values the engine
    // takes, so the start programs them without a refusal.
    EXPECT_EQ(m_Daemon.BoardLogCount("invalid nic"), 0U);
    EXPECT_EQ(m_Daemon.BoardLogCount("cannot be the same"), 0U);
    EXPECT_EQ(m_Daemon.BoardLogCount("invalid traffic forward mode"), 0U);
    EXPECT_EQ(Register(), kRemoveLocalMac | 0x10U);

    // Only administrators change what the unit forwards.
    for (const char* write : {"networkdaisychainEnable.1=1", "networkdaisychainSetBaseConnector.1=1",
                              "networkdaisychainSetBridgedConnector.1=2", "networkdaisychainTrafficForwardMode.1=2"})
    {
        EXPECT_EQ(Set({write}, "nobody"), 1) << write;
        EXPECT_NE(m_Err.find("needs administrator rights"), std::string::npos) << write << ": " << m_Err;
    }
    EXPECT_EQ(Register(), kRemoveLocalMac | 0x10U);

    // Bridged 1 equal to base 1: refused by the controller, the register untouched.
    ASSERT_EQ(Set({"networkdaisychainSetBridgedConnector.1=1"}), 0) << m_Err;
    ASSERT_TRUE(
        LogReaches("HandleConnectorChange() Base and bridged connectors cannot be the same: "
                   "networkdaisychainSetBridgedConnector",
                   1));
    EXPECT_EQ(Register(), kRemoveLocalMac | 0x10U);
    EXPECT_EQ(Get("networkdaisychainSetBridgedConnector.1"), "1");
    // Base 2 is checked against the refused bridged 1 that was kept: base port 1, bridged port 0.
    ASSERT_EQ(Set({"networkdaisychainSetBaseConnector.1=2"}), 0) << m_Err;
    EXPECT_TRUE(EventuallyFromProcess([&] { return Register() == (kRemoveLocalMac | 0x01U); }));

    const struct
    {
        const char* write;
        uint32_t mask;
        uint32_t bits;
    } steps[] = {
        {"networkdaisychainTrafficForwardMode.1=2", kForwardMode, 0x20000000U},
        {"networkdaisychainTrafficForwardMode.1=3", kForwardMode, 0x10000000U},
        {"networkdaisychainTrafficForwardMode.1=1", kForwardMode, 0},
        {"networkdaisychainTrafficForwardMode.1=3", kForwardMode, 0x10000000U},
        {"networkdaisychainEnable.1=1", kForwardEnable, kForwardEnable},
        {"networkdaisychainEnable.1=2", kForwardEnable, 0},
        {"networkdaisychainSetBridgedConnector.1=3", 0xFFU, 0x21U},
    };
    for (const auto& step : steps)
    {
        ASSERT_EQ(Set({step.write}), 0) << step.write << ": " << m_Err;
        EXPECT_TRUE(EventuallyFromProcess([&] { return (Register() & step.mask) == step.bits; }))
            << step.write << ": register 0x" << std::hex << Register();
    }
    const uint32_t programmed = Register();
    EXPECT_EQ(programmed, kRemoveLocalMac | 0x10000000U | 0x21U);

    // Values outside the connectors and modes are refused before they reach anything.
    for (const char* bad : {"networkdaisychainSetBaseConnector.1=0", "networkdaisychainSetBaseConnector.1=4",
                            "networkdaisychainSetBridgedConnector.1=abc",
                            "networkdaisychainTrafficForwardMode.1=4", "networkdaisychainEnable.1=0"})
        EXPECT_EQ(Set({bad}), 1) << bad;
    EXPECT_EQ(Get("networkdaisychainSetBaseConnector.1"), "2");

    // The stored values are programmed again at the next start (the register cleared first, in
    // case the board keeps its FPGA block across the restart).
    Sim({{"op", "fpga.write"}, {"offset", kForwardingControl}, {"value", 0}});
    Restart();
    EXPECT_EQ(Register(), programmed);
    EXPECT_EQ(m_Daemon.Stop(), 0) << m_Daemon.Log();
}

// --- REST API switches ----------------------------------------------------------------------

TEST_F(NetworkStatusProcessTest, RestApiSwitchesAreForAdministratorsOnly)
{
    Start();
    for (const std::string name : {"restapiauthIgnoreSid", "restapiauthDisableAuthentication"})
    {
        const std::string var = name + ".0";
        // Authentication stays on until an administrator turns it off.
        EXPECT_EQ(Get(var), "2");
        EXPECT_EQ(Set({var + "=1"}, "nobody"), 1) << name;
        EXPECT_EQ(Get(var), "2");

        ASSERT_EQ(Set({var + "=1"}), 0) << m_Err;
        EXPECT_EQ(Get(var), "1");
        EXPECT_TRUE(LogReaches("ExecuteOp: RestApiAuth setting updated: " + name + " = 1", 1)) << name;
    }
    Restart();
    EXPECT_EQ(Get("restapiauthIgnoreSid.0"), "1");
    EXPECT_EQ(m_Daemon.Stop(), 0) << m_Daemon.Log();
}

}  // namespace
