// quorvaled on a fresh simulated board, driven with qvlctl as a user would.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "testing/TestPaths.h"
#include "testing/system/CDaemonHarness.h"

using CSF::CDaemonHarness;
namespace fs = std::filesystem;

namespace
{

// gtest builds a new fixture object for each TEST_F, so each of these tests starts a daemon of its
// own and no write of one test is seen by another.
class QvlctlProcessTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        CDaemonHarness::Options options;
        options.daemonPath = QVL_DAEMON_PATH;
        options.qvlctlPath = QVL_QVLCTL_PATH;
        // A failed ASSERT in SetUp makes gtest skip the test body, so the tests can take a running
        // daemon for granted.
        ASSERT_TRUE(m_Daemon.Start(options));  // the harness prints the daemon's log on failure
    }

    // Runs the tool to its end and returns its exit status, leaving stdout in m_Out and stderr in
    // m_Err. Both are cleared first, so an expectation only sees text of the latest run; a test
    // that needs older output must copy it before the next call.
    int Qvlctl(const std::vector<std::string>& args)
    {
        m_Out.clear();
        m_Err.clear();
        return m_Daemon.Qvlctl(args, m_Out, m_Err);
    }

    CDaemonHarness m_Daemon;
    std::string m_Out;
    std::string m_Err;
};

TEST_F(QvlctlProcessTest, GetSetDumpAndVersions)
{
    // The % takes the place of the instance and yields one line for each adapter. The output
    // follows the order of the arguments, the address first and then the three names.
    ASSERT_EQ(Qvlctl({"get", "networkadapterIpAddress.1", "networkadapterName.%"}), 0) << m_Err;
    EXPECT_EQ(m_Out,
              "networkadapterIpAddress.1=10.0.0.61\n"
              "networkadapterName.1=eth0\nnetworkadapterName.2=eth1\nnetworkadapterName.3=eth2\n");

    ASSERT_EQ(Qvlctl({"set", "networkadapterAlias.1=Studio", "networkadapterAlias.2=Booth 2"}), 0) << m_Err;
    // Two aliases were set but three entries come back, since the pattern also matches the
    // untouched third adapter. In JSON the instance is a field of its own and keeps its leading
    // dot.
    ASSERT_EQ(Qvlctl({"--json", "get", "networkadapterAlias.%"}), 0) << m_Err;
    nlohmann::json vars = nlohmann::json::parse(m_Out);
    ASSERT_EQ(vars.size(), 3u);
    EXPECT_EQ(vars[0]["value"], "Studio");
    EXPECT_EQ(vars[1]["value"], "Booth 2");
    EXPECT_EQ(vars[1]["instance"], ".2");

    ASSERT_EQ(Qvlctl({"dump", "NetworkInterface"}), 0) << m_Err;
    // A search instead of a full comparison, so the other rows of the table may change without
    // breaking this test.
    EXPECT_NE(m_Out.find("NetworkInterface networkinterfaceRefInst.4.0.0.0.0=.1\n"), std::string::npos)
        << m_Out;

    ASSERT_EQ(Qvlctl({"versions"}), 0) << m_Err;
    EXPECT_NE(m_Out.find("CSF: quorvale.r8984"), std::string::npos) << m_Out;
}

TEST_F(QvlctlProcessTest, RefusalsExitOneWithTheServersMessage)
{
    struct Case
    {
        std::vector<std::string> args;
        const char* messagePart;
    };
    // Each entry must exit with 1 and name its cause on stderr. The entry with two writes puts a
    // valid alias before an out-of-range mode, so the alias read after the loop shows whether the
    // first write was kept.
    const Case cases[] = {
        {{"get", "nosuchVariable.0"}, "nosuchVariable"},
        {{"set", "nosuchVariable.0=1"}, "nosuchVariable"},
        {{"set", "networkadapterMode.1=x"}, "x"},               // bad type
        {{"set", "networkadapterMode.1=7"}, "7"},               // out of range
        {{"set", "networkadapterName.1=eth9"}, "read-only"},    // read-only
        {{"set", "networkadapterIpAddress.1=10.0.0"}, "IPv4"},  // validator
        {{"get", "securityAdminPassword.0"}, "write-only"},     // secret
        {{"set", "networkadapterAlias.1=a", "networkadapterMode.1=9"}, "9"},
        {{"dump", "NoSuchTable"}, "NoSuchTable"},
    };
    for (const Case& c : cases)
    {
        // The second argument labels a failure, so a new case needs at least two arguments.
        EXPECT_EQ(Qvlctl(c.args), 1) << c.args[1];
        EXPECT_NE(m_Err.find(c.messagePart), std::string::npos) << c.args[1] << ": " << m_Err;
    }
    // The refused transaction of two writes stored neither.
    ASSERT_EQ(Qvlctl({"get", "networkadapterAlias.1"}), 0);
    // ETH1/POE+ is the alias a fresh board starts with.
    EXPECT_EQ(m_Out, "networkadapterAlias.1=ETH1/POE+\n");
    // An unknown command and a set without a value are usage errors, told apart from a refusal by
    // status 2 instead of 1.
    EXPECT_EQ(Qvlctl({"frobnicate"}), 2);
    EXPECT_EQ(Qvlctl({"set", "novalue"}), 2);
}

TEST_F(QvlctlProcessTest, WatchPrintsEachChangeInOrder)
{
    // With --count 3 the watcher ends by itself after three changes. It runs beside the test, and
    // the name "watch" is passed again with its pid to collect its output.
    pid_t watch = m_Daemon.StartQvlctl({"watch", "--count", "3", "networkadapterAlias.%"}, "watch");
    ASSERT_GT(watch, 0);
    // The watch is registered some time after the process starts: write until it has seen three.
    std::string out, err;
    // -2 means that the watcher has not finished yet; starting with it lets the loop run.
    int status = -2;
    for (int i = 0; i < 500 && status == -2; ++i)
    {
        // The counter makes each write a real change and lets the expected lines be worked out
        // from the number in the first one.
        ASSERT_EQ(Qvlctl({"set", "networkadapterAlias.2=a" + std::to_string(i)}), 0) << m_Err;
        // The final 0 makes this a poll that does not hold up the next write.
        status = m_Daemon.WaitQvlctl(watch, "watch", out, err, 0);
        if (status == -2)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The watcher may have its three changes but still be ending when the writes run out, so it
    // gets one longer wait.
    if (status == -2)
        status = m_Daemon.WaitQvlctl(watch, "watch", out, err, 10000);
    ASSERT_EQ(status, 0) << err;
    // Three consecutive changes, each old value the previous new one.
    std::vector<std::string> lines;
    // The search for the next newline is the loop condition, so text after the last newline would
    // be dropped.
    for (size_t start = 0, end; (end = out.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(out.substr(start, end - start));
    ASSERT_EQ(lines.size(), 3u) << out;
    // The offset of 4 skips "-> a" to reach the number of the new value. A first line ending in
    // "a6 -> a7" gives 7, and the lines expected are then a6 to a7, a7 to a8 and a8 to a9.
    int first = std::stoi(lines[0].substr(lines[0].rfind("-> a") + 4));
    for (int k = 0; k < 3; ++k)
    {
        int n = first + k;
        std::string old = n == 0 ? "ETH2" : "a" + std::to_string(n - 1);  // the front-panel name at first
        EXPECT_EQ(lines[k], "networkadapterAlias.2 " + old + " -> a" + std::to_string(n));
    }
}

TEST_F(QvlctlProcessTest, StopsOnSigtermAndThenClientsSayTheServerIsNotRunning)
{
    EXPECT_EQ(m_Daemon.Stop(), 0);
    EXPECT_NE(m_Daemon.Log().find("exiting"), std::string::npos) << m_Daemon.Log();
    // With no server to ask, the status is 3, distinct from the 1 of a server that refuses. This
    // has to come after Stop.
    EXPECT_EQ(Qvlctl({"get", "networkadapterIpAddress.1"}), 3);
    EXPECT_NE(m_Err.find("server running"), std::string::npos) << m_Err;
}

TEST_F(QvlctlProcessTest, AWriteWithoutAReplyInTimeSaysItMayStillBeAppliedAndReadsGoOn)
{
    // Another process holds the settings database: the daemon's next write waits for it.
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open((m_Daemon.Root() + "/var/config/save/csf.db").c_str(), &other), SQLITE_OK);
    // Lets this connection wait up to five seconds if the daemon happens to hold a lock on the
    // file.
    sqlite3_busy_timeout(other, 5000);
    // EXCLUSIVE takes the lock at once instead of at the first write, and it stays held until the
    // COMMIT below.
    ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_EQ(Qvlctl({"--timeout", "300", "set", "networkadapterAlias.1=late"}), 4);
    EXPECT_EQ(m_Err, "qvlctl: no reply in time; the change may still be applied\n");
    // This read must come before the COMMIT: it shows that the daemon still answers, with the old
    // value, while the write is pending.
    EXPECT_EQ(Qvlctl({"--timeout", "3000", "get", "networkadapterAlias.1"}), 0) << m_Err;
    EXPECT_EQ(m_Out, "networkadapterAlias.1=ETH1/POE+\n") << "answered while the write waits";
    // Nothing was written in this transaction; the commit only releases the lock so that the
    // daemon's write can go ahead.
    ASSERT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(other);
    // The client that asked for the write has given up, so its completion is found by polling.
    // m_Out still holds the old alias from the read above, which lets the loop start.
    for (int i = 0; i < 500 && m_Out != "networkadapterAlias.1=late\n"; ++i)
    {
        ASSERT_EQ(Qvlctl({"get", "networkadapterAlias.1"}), 0) << m_Err;
        if (m_Out != "networkadapterAlias.1=late\n")
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(m_Out, "networkadapterAlias.1=late\n") << "the change was applied after all";
    ASSERT_EQ(Qvlctl({"--help"}), 0);
    EXPECT_NE(m_Out.find("4  no reply in time"), std::string::npos) << m_Out;
}

// Uses no fixture, because the fixture's SetUp demands a successful start and here the start has
// to fail.
TEST(QvlctlStartTest, ADatabaseThatCannotBeOpenedStopsTheDaemonAndIsLeftAlone)
{
    // A folder named as the database: once it was moved aside with everything in it.
    CDaemonHarness daemon;
    CDaemonHarness::Options options;
    options.daemonPath = QVL_DAEMON_PATH;
    options.qvlctlPath = QVL_QVLCTL_PATH;
    options.extraArgs = {"--database", "/var/config"};
    options.startTimeoutMs = 10000;
    EXPECT_FALSE(daemon.Start(options));
    // Start also returns false for other failures; the log text proves that the daemon exited by
    // itself with status 1.
    EXPECT_NE(daemon.Log().find("exited during start-up with status 1"), std::string::npos) << daemon.Log();
    EXPECT_TRUE(fs::is_directory(daemon.Root() + "/var/config/save"));
    // Had /var/config been renamed, the result would be a sibling of it, so /var is the folder to
    // search for the suffix.
    for (const auto& entry : fs::directory_iterator(daemon.Root() + "/var"))
        EXPECT_EQ(entry.path().filename().string().find(".corrupt-"), std::string::npos) << entry.path();
}

// In a network namespace of its own, the daemon reports the namespace's real addresses.
TEST(QvlctlNetworkNamespaceTest, AdaptersShowTheNamespacesAddresses)
{
    // Both ends of the veth pair are set up, since one end has no carrier while its peer is down.
    // Only eth0 and its peer are created, with no eth1.
    const char* setup =
        "ip link add eth0 type veth peer name peer0 && ip addr add 192.0.2.5/24 dev eth0 && "
        "ip link set eth0 address 02:00:5e:10:20:30 && ip link set eth0 up && ip link set peer0 up";
    // Tries the whole setup in a throwaway namespace first. That namespace goes away with its
    // shell, so the daemon's own can use the same names. The user check comes first and spares
    // other users the attempt.
    if (::getuid() != 0 ||
        std::system(("unshare -n sh -c '" + std::string(setup) + "' >/dev/null 2>&1").c_str()) != 0)
        GTEST_SKIP() << "needs root, unshare and veth interfaces";
    {
        CDaemonHarness daemon;
        CDaemonHarness::Options options;
        options.daemonPath = QVL_DAEMON_PATH;
        options.launcher = CDaemonHarness::InNewNamespace(setup);
        options.qvlctlPath = QVL_QVLCTL_PATH;
        ASSERT_TRUE(daemon.Start(options));
        std::string out, err;
        ASSERT_EQ(daemon.Qvlctl({"get", "networkadapterIpAddress.1", "networkadapterSubnetMask.1",
                                 "networkadapterMacAddress.1", "networkadapterIpAddress.2"},
                                out, err),
                  0)
            << err;
        // The /24 prefix appears as 255.255.255.0. Adapter 2 is eth1, which the setup does not
        // create, so its address reads 0.0.0.0.
        EXPECT_EQ(out,
                  "networkadapterIpAddress.1=192.0.2.5\nnetworkadapterSubnetMask.1=255.255.255.0\n"
                  "networkadapterMacAddress.1=02:00:5e:10:20:30\nnetworkadapterIpAddress.2=0.0.0.0\n");
        EXPECT_EQ(daemon.Stop(), 0);
    }
}

}  // namespace
