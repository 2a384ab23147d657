// The README's walk-through "Trying the unit", run as it is written: its fenced shell blocks are
// taken from README.md and run in order by bash, in a folder laid out as the clone is (build/board
// the board ./run.sh would lay, laid by the same script, with the shipped log configuration;
// build/tools/... the built qvlctl and qvlsim; build/sim/update-keys the build's signing keys).
// Blocks tagged "try-unit" run against the receiver ./run.sh starts; after the restart the
// README asks for, the "try-unit-transmitter" blocks run after the first (its short names).
// The daemon runs as the ./run.sh of a user runs it, but in a network namespace of its own.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "server/tests/ShippedBoardNetwork.h"
#include "testing/ChildProcess.h"
#include "testing/Eventually.h"
#include "testing/ReadWholeFile.h"
#include "testing/TempFolder.h"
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
        if (::getuid() != 0)
        {
            if (std::getenv("CI") != nullptr)
                FAIL() << "CI runs this test as root";
            GTEST_SKIP() << "needs root for a network namespace of the daemon's own";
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

    // Runs the blocks as one bash script in the clone's folder, as a person pastes them into
    // one shell: a failing command ends it. Its exit status; what it printed in `out`.
    int Run(const std::vector<std::string>& blocks, std::string& out)
    {
        std::string script = "set -euo pipefail\n";
        for (const std::string& block : blocks)
            script += block;
        ChildProcess bash;
        // timeout ends the whole group (a command waiting for ever included) at its limit.
        const int status =
            bash.Run({"timeout", "-k", "5", "120", "env", "-C", m_Clone.Path(), "bash", "-c", script},
                     std::chrono::minutes(3));
        out = bash.Stdout() + bash.Stderr();
        return status;
    }

    CDaemonHarness m_Daemon;
    TempFolder m_Clone{"qvl-try-unit"};
};

TEST_F(TryingTheUnitProcessTest, EveryCommandWorksAsWrittenOnTheShippedBoard)
{
    const std::vector<std::string> receiver = Blocks("try-unit");
    const std::vector<std::string> transmitter = Blocks("try-unit-transmitter");
    ASSERT_GE(receiver.size(), 2u);
    ASSERT_FALSE(transmitter.empty());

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

    // The person stops the daemon and starts it again once the unit has taken the mode (its
    // image link).
    ASSERT_TRUE(EventuallyFromProcess(
        [&]
        {
            std::error_code error;
            return fs::read_symlink(m_Daemon.Root() + "/rfs/active/boot/system.bit", error) ==
                   "lite_transmit.bit";
        }));
    // The README's command for that start is the one ./run.sh starts the daemon with.
    const std::string start = " --simulated --socket /run/quorvale/csf.sock";
    EXPECT_NE(ReadWholeFile(std::string(QVL_SOURCE_DIR) + "/run.sh")
                  .find("exec build/server/quorvaled --root \"$board\"" + start),
              std::string::npos);
    EXPECT_NE(ReadWholeFile(std::string(QVL_SOURCE_DIR) + "/README.md")
                  .find("    build/server/quorvaled --root build/board" + start + "\n"),
              std::string::npos);
    ASSERT_TRUE(m_Daemon.Restart()) << m_Daemon.Log();
    std::vector<std::string> again{receiver.front()};
    again.insert(again.end(), transmitter.begin(), transmitter.end());
    ASSERT_EQ(Run(again, out), 0) << out << m_Daemon.Log();
    EXPECT_NE(out.find("updateCurrentVersion.0=1.1.0\n"), std::string::npos) << out;
    EXPECT_NE(out.find("m=video "), std::string::npos) << out;
    EXPECT_EQ(m_Daemon.Stop(), 0) << m_Daemon.Log();
}

}  // namespace
