// The README's walk-through "Trying the unit", run as it is written: its fenced shell blocks are
// taken from README.md and run in order by bash, in a folder laid out as the clone is (build/board
// the board ./run.sh would lay, laid by the same script, with the shipped log configuration;
// build/tools/... the built qvlctl and qvlsim; build/sim/update-keys the build's signing keys).
// Blocks tagged "try-unit" run against the receiver ./run.sh starts, in a network namespace of
// its own. Then, as the README asks, the daemon stops, the "try-unit-netns" block makes the
// namespace pair the transmitter runs in and is watched from, the daemon starts again in it, the
// "try-unit-transmitter" blocks run after the first (its short names), and once the daemon has
// stopped the "try-unit-end" block removes the pair. The namespaces get names of their own run
// ("qvlns-<pid>-unit", "-peer") in place of the README's, so that parallel runs cannot meet.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "server/tests/ShippedBoardNetwork.h"
#include "testing/ChildProcess.h"
#include "testing/Eventually.h"
#include "testing/ReadWholeFile.h"
#include "testing/TempFolder.h"
#include "testing/TestPaths.h"
#include "testing/TestUpdatePackage.h"
#include "testing/system/CDaemonHarness.h"

namespace
{

namespace fs = std::filesystem;
using CSF::CDaemonHarness;

// The blocks of README.md fenced as "```sh <tag>", in order.
std::vector<std::string> Blocks(const std::string& tag)
{
    std::ifstream in(std::string(QVL_SOURCE_DIR) + "/README.md");
    std::vector<std::string> blocks;
    bool inside = false;
    for (std::string line; std::getline(in, line);)
    {
        if (!inside && line == "```sh " + tag)
        {
            inside = true;
            blocks.emplace_back();
        }
        else if (inside && line == "```")
            inside = false;
        else if (inside)
            blocks.back() += line + "\n";
    }
    EXPECT_FALSE(inside) << "an unclosed block tagged " << tag;
    return blocks;
}

class TryingTheUnitProcessTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The daemon runs in a network namespace of its own, so that the ports it listens on
        // (the serial bridge's among them) are its own and not another test's daemon's: on a
        // port already taken the serial bridge leaves the line closed. The commands themselves
        // run in the host's namespace, as the person's do (they reach the daemon through its
        // socket and the board's files).
        if (::getuid() != 0 || ::access("/usr/bin/tshark", X_OK) != 0)
        {
            if (std::getenv("CI") != nullptr)
                FAIL() << "CI runs this test as root with tshark (tools/install-deps installs it)";
            GTEST_SKIP() << "needs root for network namespaces, and tshark";
        }
        CDaemonHarness::Options options;
        options.launcher = CDaemonHarness::InNewNamespace(SHIPPED_BOARD_NETWORK);
        options.daemonPath = QVL_DAEMON_PATH;
        options.qvlctlPath = QVL_QVLCTL_PATH;
        options.shippedLogging = true;
        ASSERT_TRUE(m_Daemon.Start(options)) << m_Daemon.Log();

        const std::string build = m_Clone.Path() + "/build";
        fs::create_directories(build + "/tools/qvlctl");
        fs::create_directories(build + "/tools/qvlsim");
        fs::create_directories(build + "/sim");
        fs::create_symlink(m_Daemon.Root(), build + "/board");
        fs::create_symlink(QVL_QVLCTL_PATH, build + "/tools/qvlctl/qvlctl");
        fs::create_symlink(QVL_QVLSIM_PATH, build + "/tools/qvlsim/qvlsim");
        fs::create_symlink(fs::path(TestUpdatePackage::BuildSigner().cert).parent_path(),
                           build + "/sim/update-keys");
    }

    void TearDown() override
    {
        // What the README's last block removes, when the test ended before it. A run that died
        // before this leaves them to the next NetnsPair made on the machine (it removes the
        // "qvlns-<pid>-..." of processes that are gone).
        for (const std::string& name : {m_UnitNamespace, m_PeerNamespace})
        {
            if (fs::exists("/run/netns/" + name))
                static_cast<void>(ChildProcess::RunTool({"ip", "netns", "del", name}));
        }
    }

    // Runs the blocks as one bash script in the clone's folder, as a person pastes them into
    // one shell (as root), the namespaces' names made this run's: a failing command ends it.
    // Its exit status; what it printed in `out`.
    int Run(const std::vector<std::string>& blocks, std::string& out)
    {
        std::string script = "set -euo pipefail\n";
        for (const std::string& block : blocks)
            script += block;
        const std::vector<std::pair<std::string, std::string>> names{{"qvl-unit", m_UnitNamespace},
                                                                     {"qvl-peer", m_PeerNamespace}};
        for (const auto& [name, own] : names)
        {
            for (size_t at = script.find(name); at != std::string::npos;
                 at = script.find(name, at + own.size()))
                script.replace(at, name.size(), own);
        }
        ChildProcess bash;
        // timeout ends the whole group (a command waiting for ever included) at its limit.
        // tshark takes many seconds to load on a loaded machine.
        const int status =
            bash.Run({"timeout", "-k", "5", "240", "env", "-C", m_Clone.Path(), "bash", "-c", script},
                     std::chrono::minutes(5));
        out = bash.Stdout() + bash.Stderr();
        return status;
    }

    CDaemonHarness m_Daemon;
    TempFolder m_Clone{"qvl-try-unit"};
    const std::string m_UnitNamespace = "qvlns-" + std::to_string(::getpid()) + "-unit";
    const std::string m_PeerNamespace = "qvlns-" + std::to_string(::getpid()) + "-peer";
};

TEST_F(TryingTheUnitProcessTest, EveryCommandWorksAsWrittenOnTheShippedBoard)
{
    const std::vector<std::string> receiver = Blocks("try-unit");
    const std::vector<std::string> netns = Blocks("try-unit-netns");
    const std::vector<std::string> transmitter = Blocks("try-unit-transmitter");
    const std::vector<std::string> end = Blocks("try-unit-end");
    ASSERT_GE(receiver.size(), 2u);
    ASSERT_FALSE(netns.empty());
    ASSERT_FALSE(transmitter.empty());
    ASSERT_FALSE(end.empty());

    std::string out;
    ASSERT_EQ(Run(receiver, out), 0) << out << m_Daemon.Log();
    // What each road shows the person trying it.
    EXPECT_EQ(ReadWholeFile(m_Clone.Path() + "/receiver.png").substr(0, 8), "\x89PNG\r\n\x1a\n");
    EXPECT_NE(out.find("ipmxinputIpAddress.1.1.1.1=239.192.9.9\nipmxinputPort.1.1.1.1=5010\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("hello from the unit\n"), std::string::npos) << out;
    EXPECT_NE(out.find("updateUploadVersion.0=1.1.0\n"), std::string::npos) << out;
    EXPECT_EQ(fs::read_symlink(m_Daemon.Root() + "/rfs/active"), "quorvale_b");

    // The person stops the daemon and starts it again, in the namespace the README makes, once
    // the unit has taken the mode (its image link).
    ASSERT_TRUE(EventuallyFromProcess(
        [&]
        {
            std::error_code error;
            return fs::read_symlink(m_Daemon.Root() + "/rfs/active/boot/system.bit", error) ==
                   "lite_transmit.bit";
        }));
    // The README's command for that start is the one ./run.sh starts the daemon with, in the
    // namespace.
    const std::string start = " --simulated --socket /run/quorvale/csf.sock";
    EXPECT_NE(ReadWholeFile(std::string(QVL_SOURCE_DIR) + "/run.sh")
                  .find("exec build/server/quorvaled --root \"$board\"" + start),
              std::string::npos);
    EXPECT_NE(ReadWholeFile(std::string(QVL_SOURCE_DIR) + "/README.md")
                  .find("    ip netns exec qvl-unit \\\n      build/server/quorvaled --root build/board" +
                        start + "\n"),
              std::string::npos);
    ASSERT_EQ(m_Daemon.Stop(), 0) << m_Daemon.Log();
    ASSERT_EQ(Run(netns, out), 0) << out;
    ASSERT_TRUE(m_Daemon.Restart(CDaemonHarness::InNamespace(m_UnitNamespace))) << m_Daemon.Log();
    std::vector<std::string> again{receiver.front()};
    again.insert(again.end(), transmitter.begin(), transmitter.end());
    ASSERT_EQ(Run(again, out), 0) << out << m_Daemon.Log();
    EXPECT_NE(out.find("updateCurrentVersion.0=1.1.0\n"), std::string::npos) << out;
    // The file describes the stream of the source's format.
    EXPECT_NE(out.find("m=video 5004 RTP/AVP 112\r\nc=IN IP4 239.192.1.1/32\r\n"), std::string::npos) << out;
    EXPECT_NE(out.find("; width=1920; height=1080; exactframerate=60;"), std::string::npos) << out;
    // The ten packets tshark shows: the group's JPEG XS, as its SDP says.
    size_t packets = 0;
    for (size_t at = out.find("\n239.192.1.1\t112\n"); at != std::string::npos;
         at = out.find("\n239.192.1.1\t112\n", at + 1))
        ++packets;
    EXPECT_EQ(packets, 10u) << out;

    EXPECT_EQ(m_Daemon.Stop(), 0) << m_Daemon.Log();
    ASSERT_EQ(Run(end, out), 0) << out;
    EXPECT_FALSE(fs::exists("/run/netns/" + m_UnitNamespace));
    EXPECT_FALSE(fs::exists("/run/netns/" + m_PeerNamespace));
}

}  // namespace
