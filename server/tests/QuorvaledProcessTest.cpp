// quorvaled on a fresh simulated board, driven with qvlctl as a user would: start-up, the
// unit mode with its defaults and the reboot request, time zone, HTTP switch and stop.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "testing/Eventually.h"
#include "testing/TcpListenTable.h"
#include "testing/TempFolder.h"
#include "testing/TestBoardRoot.h"
#include "testing/TestPaths.h"
#include "testing/system/CDaemonHarness.h"

using CSF::CDaemonHarness;

namespace
{

namespace fs = std::filesystem;

// The board every test starts from: sim/board with every log line written unbuffered to
// standard error (so the harness collects it per daemon as it happens), a stale framework input file and
// crash dumps.
class TemplateBoard
{
public:
    static const std::string& Dir()
    {
        static TemplateBoard board;
        return board.m_Dir;
    }

private:
    TemplateBoard()
    {
        if (!TestBoardRoot::CopySimulatedBoard(m_Dir))
        {
            return;
        }
        std::ofstream(m_Dir + "/etc/log4cpp/server-log4cpp.init", std::ios::trunc)
            << "log4cpp.rootCategory=DEBUG, err\n"
               "log4cpp.appender.err=FileAppender\n"
               "log4cpp.appender.err.fileName=/dev/stderr\n"
               "log4cpp.appender.err.layout=PatternLayout\n"
               "log4cpp.appender.err.layout.ConversionPattern=%-5p %c: %m%n\n";
        std::ofstream(m_Dir + "/tmp/CSF.in") << "stale";
        for (const char* name : {"core-srv-100.gz", "core-srv-250.gz", "core-srv-90.gz", "core.4711"})
        {
            std::ofstream(m_Dir + "/mnt/media/.coredump/" + name) << name;
        }
    }

    TempFolder m_Base{"qvl-template"};
    const std::string m_Dir = m_Base.Path() + "/board";
};

bool CanMakeOwnNamespace()
{
    return ::getuid() == 0 && std::system("unshare -n true >/dev/null 2>&1") == 0;
}

// The daemon on the template board in a network namespace of its own.
CDaemonHarness::Options InOwnNamespace()
{
    CDaemonHarness::Options options;
    options.daemonPath = QVL_DAEMON_PATH;
    options.launcher = CDaemonHarness::InNewNamespace();
    options.boardDir = TemplateBoard::Dir();
    return options;
}

class QuorvaledProcessTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(Start(m_Daemon)); }

    bool Start(CDaemonHarness& daemon)
    {
        CDaemonHarness::Options options;
        options.daemonPath = QVL_DAEMON_PATH;
        options.boardDir = TemplateBoard::Dir();
        if (!daemon.Start(options))
        {
            ADD_FAILURE() << daemon.Log();
            return false;
        }
        // The socket answers before the constructor is through: wait for its last step.
        const bool up = EventuallyFromProcess([&] { return fs::exists(daemon.Root() + HTTP_FILE); });
        EXPECT_TRUE(up) << daemon.Root() + HTTP_FILE << "\n" << daemon.Log();
        return up;
    }

    // The value, or "<refused: ...>" (a group instance nobody wrote yet is refused).
    std::string Get(const std::string& name) { return m_Daemon.Get(name); }
    void Set(const std::string& assignment) { ASSERT_TRUE(m_Daemon.Set({assignment})); }
    std::string Read(const std::string& unitPath) const
    {
        std::ifstream in(m_Daemon.Root() + unitPath, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    size_t LogCount(const std::string& text) const { return m_Daemon.LogCount(text); }
    std::string Link() const
    {
        std::error_code ec;
        return fs::read_symlink(m_Daemon.Root() + "/rfs/active/boot/system.bit", ec).string();
    }

    static constexpr const char* HTTP_FILE = "/rfs/active/var/config/container_shared_msg";
    CDaemonHarness m_Daemon;
};

TEST_F(QuorvaledProcessTest, StartsOnAFreshBoardAndStopsOnSigterm)
{
    EXPECT_EQ(Get("unitServerStatus.0"), "1");
    EXPECT_EQ(Get("unitStatus.0"), "1");
    EXPECT_EQ(Get("unitMode.0"), "1");
    EXPECT_EQ(Link(), "lite_receive.bit");
    ASSERT_TRUE(EventuallyFromProcess(
        [&] { return fs::exists(m_Daemon.Root() + "/media/bootconf/boot_failure_cnt"); }));
    EXPECT_EQ(Read("/media/bootconf/boot_failure_cnt"), "boot_failure_cnt=0\n\n");
    EXPECT_EQ(Read(HTTP_FILE), "1");
    EXPECT_FALSE(fs::exists(m_Daemon.Root() + "/tmp/CSF.in"));

    // Only the highest-numbered crash dump stays; "core.4711" counts as 0.
    std::vector<std::string> cores;
    for (const auto& entry : fs::directory_iterator(m_Daemon.Root() + "/mnt/media/.coredump"))
    {
        cores.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(cores, std::vector<std::string>{"core-srv-250.gz"});

    const std::string log = m_Daemon.Log();
    const size_t starting = log.find("qvl.server.main: main(): Starting server.");
    const size_t listen = log.find("qvl.QuorvaleServer: QuorvaleServer(): Listen for clients");
    ASSERT_NE(starting, std::string::npos) << log;
    ASSERT_NE(listen, std::string::npos) << log;
    EXPECT_LT(starting, listen);

    EXPECT_EQ(m_Daemon.Stop(), 0);
    EXPECT_EQ(LogCount("qvl.server.main: main(): exiting"), 1u) << m_Daemon.Log();
}

// One daemon per board root: a second one on the same root ends at once with status 1 and says
// why, before it touches what the first one uses (the simulated board's control socket, the
// boot marker, the client socket).
TEST_F(QuorvaledProcessTest, ASecondDaemonOnTheSameRootEndsWithStatusOne)
{
    const std::string calls = Read("/var/log/stub-calls.log");
    const std::string output = m_Daemon.Root() + "/../second.out";
    // The bound only matters when the second daemon wrongly stays.
    const std::string command = "timeout -k 5 60 " + std::string(QVL_DAEMON_PATH) + " --root " +
                                m_Daemon.Root() + " --simulated >" + output + " 2>&1";
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 1);
    std::ifstream in(output);
    std::stringstream said;
    said << in.rdbuf();
    EXPECT_NE(said.str().find("quorvaled: another quorvaled runs on the board root " + m_Daemon.Root() +
                              " (it holds /run/quorvaled.lock)"),
              std::string::npos)
        << said.str();

    EXPECT_EQ(Get("unitServerStatus.0"), "1");
    EXPECT_TRUE(fs::exists(m_Daemon.Root() + "/run/quorvale-sim.sock"));
    EXPECT_EQ(Read("/var/log/stub-calls.log"), calls) << "no second boot marker";
    EXPECT_EQ(m_Daemon.Stop(), 0);
}

TEST_F(QuorvaledProcessTest, UnitModeChangeRelinksWritesDefaultsAndAsksForReboot)
{
    Set("unitMode.0=2");
    ASSERT_TRUE(EventuallyFromProcess([&] { return Get("danteaudiooutputAudioSource.1") == "1"; }))
        << m_Daemon.Log();
    EXPECT_EQ(Link(), "lite_transmit.bit");
    EXPECT_EQ(Get("analogaudioDirection.1"), "1");
    EXPECT_EQ(Get("analogaudioInputAudioSource.1"), "1");
    EXPECT_EQ(Get("inputselectionPrimary.0"), "1");
    EXPECT_EQ(Get("inputselectionAudioSource.0"), "1");
    EXPECT_EQ(Get("profileApplyProfileReboot.0"), "0");

    Set("profileCreateProfile.0=studio");
    Set("profileApplyProfile.0=studio");
    EXPECT_TRUE(EventuallyFromProcess([&] { return Get("profileApplyProfileReboot.0") == "1"; }))
        << m_Daemon.Log();

    // Not a mode: refused, the link stays, but the receiver defaults are written.
    for (const char* mode : {"abc", "3"})
    {
        Set("nmosLastConnectId.0=peer");
        Set(std::string("unitMode.0=") + mode);
        ASSERT_TRUE(EventuallyFromProcess([&] { return Get("nmosLastConnectId.0").empty(); })) << mode;
        EXPECT_EQ(Link(), "lite_transmit.bit") << mode;
        EXPECT_EQ(Get("inputselectionPrimary.0"), "3") << mode;
        EXPECT_EQ(Get("analogaudioDirection.1"), "2") << mode;
    }
    std::istringstream lines(m_Daemon.Log());
    size_t refusals = 0;
    for (std::string line; std::getline(lines, line);)
    {
        refusals += line.find("SetUnitMode(") != std::string::npos &&
                    line.find("invalid unit mode") != std::string::npos;
    }
    EXPECT_EQ(refusals, 2u);
}

TEST_F(QuorvaledProcessTest, ModeFromUnsetWritesDefaultsWithoutRebootRequest)
{
    // The HTTP switch of a fresh board, the sign used below.
    ASSERT_TRUE(EventuallyFromProcess([&] { return Read(HTTP_FILE) == "1"; }));
    Set("unitMode.0=0");
    ASSERT_TRUE(EventuallyFromProcess([&] { return Get("inputselectionPrimary.0") == "3"; }));
    Set("unitMode.0=2");
    ASSERT_TRUE(EventuallyFromProcess([&] { return Get("inputselectionPrimary.0") == "1"; }));
    EXPECT_EQ(Link(), "lite_transmit.bit");
    Set("profileCreateProfile.0=studio");
    Set("profileApplyProfile.0=studio");
    // The server root hears its variables in the order they were written: once the HTTP switch
    // written after the profile shows, the profile's turn has passed. (Applying the profile may
    // write the switch's "1" again; nothing but this write makes it "0".)
    Set("unitHttpEnable.0=0");
    ASSERT_TRUE(EventuallyFromProcess([&] { return Read(HTTP_FILE) == "0"; })) << m_Daemon.Log();
    EXPECT_EQ(Get("profileApplyProfileReboot.0"), "0");
}

TEST_F(QuorvaledProcessTest, TimeZoneAcceptsOnlyZoneFiles)
{
    const std::string original = Read("/etc/timezone");
    struct Case
    {
        const char* zone;
        const char* file;     // "/etc/timezone" afterwards; null: unchanged
        const char* message;  // logged instead
    };
    const Case cases[] = {
        {"Europe/Berlin", "/etc/zoneinfo/Europe/Berlin\n", nullptr},
        {"Mars/Olympus", nullptr, "The /etc/zoneinfo/Mars/Olympus file is not exist."},
        {"../../etc/passwd", nullptr, "refusing the time zone name \"../../etc/passwd\""},
        {"UTC; reboot", nullptr, "refusing the time zone name \"UTC; reboot\""},
        {"/etc/zoneinfo/UTC", nullptr, "refusing the time zone name \"/etc/zoneinfo/UTC\""},
        {"America", nullptr, "The /etc/zoneinfo/America file is not exist."},
        {"America/New_York", "/etc/zoneinfo/America/New_York\n", nullptr},
    };
    std::string expected = original;
    for (const Case& c : cases)
    {
        // The data model may refuse a name that is no zone name before it reaches the server
        // root; either way the file must not change.
        std::string out, err;
        const int status = m_Daemon.Qvlctl({"set", std::string("datetimeTimeZone.0=") + c.zone}, out, err);
        if (c.file != nullptr)
        {
            ASSERT_EQ(status, 0) << err;
            expected = c.file;
            EXPECT_TRUE(EventuallyFromProcess([&] { return Read("/etc/timezone") == expected; })) << c.zone;
        }
        else if (status == 0)
        {
            EXPECT_TRUE(EventuallyFromProcess([&] { return LogCount(c.message) == 1; })) << c.zone << "\n"
                                                                                         << m_Daemon.Log();
        }
        EXPECT_EQ(Read("/etc/timezone"), expected) << c.zone;
    }
    EXPECT_EQ(Read("/etc/timezone"), "/etc/zoneinfo/America/New_York\n");
}

TEST_F(QuorvaledProcessTest, HttpSwitchIsOneByte)
{
    // The byte alternates from the "1" of a fresh board on, so each value shows in the file.
    const std::pair<const char*, const char*> cases[] = {
        {"0", "0"},    {"TRUE", "1"}, {"false", "0"}, {"1", "1"},   {"2", "0"},
        {"true", "1"}, {"", "0"},     {"1", "1"},     {"yes", "0"},
    };
    ASSERT_TRUE(EventuallyFromProcess([&] { return Read(HTTP_FILE) == "1"; }));
    for (const auto& [value, byte] : cases)
    {
        Set(std::string("unitHttpEnable.0=") + value);
        EXPECT_TRUE(EventuallyFromProcess([&, byte = byte] { return Read(HTTP_FILE) == byte; })) << value;
    }
}

// The daemon runs on device models only when told so: a board root that holds the simulated
// board's description is no reason. Without --simulated it is the unit's daemon on that root: it
// reports the hardware it cannot reach and serves its clients all the same. The unit's daemon may
// use the network it sees, so it gets a network namespace of its own.
TEST(QuorvaledModelsTest, ADescriptionUnderTheRootDoesNotPutTheDaemonOnModels)
{
    if (!CanMakeOwnNamespace())
    {
        GTEST_SKIP() << "needs root and unshare for a network namespace of its own";
    }
    {
        CDaemonHarness daemon;
        CDaemonHarness::Options options = InOwnNamespace();
        options.simulated = false;
        ASSERT_TRUE(daemon.Start(options)) << daemon.Log();
        ASSERT_TRUE(fs::exists(daemon.Root() + "/etc/quorvale/simboard.json"));
        std::string out, err;
        static_cast<void>(EventuallyFromProcess(
            [&] {
                return daemon.Qvlctl({"get", "unitServerStatus.0"}, out, err) == 0 &&
                       out == "unitServerStatus.0=1\n";
            }));
        EXPECT_EQ(out, "unitServerStatus.0=1\n") << err << daemon.Log();
        EXPECT_FALSE(fs::exists(daemon.Root() + "/run/quorvale-sim.sock")) << "no simulated board listens";
        const std::string log = daemon.Log();
        EXPECT_NE(log.find("cannot map /dev/mem"), std::string::npos) << log;
        EXPECT_NE(log.find("cannot open /dev/i2c-0"), std::string::npos) << log;
        EXPECT_EQ(log.find("simulated board at"), std::string::npos) << log;
        EXPECT_EQ(daemon.Stop(), 0) << daemon.Log();
    }
}

// In a network namespace of its own the simulated board's interfaces are its own: the receiver
// serves USB/IP (3240) and the serial bridge (65129) on every address, as the unit does. (In the
// host's namespace they stay on loopback: the listeners' own tests show that with a port of the
// kernel's choice, which a daemon with the unit's fixed ports cannot be given.)
TEST(QuorvaledListenersTest, InANamespaceOfItsOwnTheBoardListensOnEveryAddress)
{
    if (!CanMakeOwnNamespace())
    {
        GTEST_SKIP() << "needs root and unshare for a network namespace of its own";
    }
    CDaemonHarness daemon;
    ASSERT_TRUE(daemon.Start(InOwnNamespace())) << daemon.Log();
    ASSERT_EQ(daemon.Get("unitMode.0"), "1") << "a receiver";
    const std::set<std::string> everyAddress = {"00000000"};
    for (const uint16_t port : {uint16_t{3240}, uint16_t{65129}})
    {
        EXPECT_TRUE(
            EventuallyFromProcess([&] { return TcpListenTable::AddressesOn(port, daemon.Pid()) == everyAddress; }))
            << "port " << port << ": "
            << ::testing::PrintToString(TcpListenTable::AddressesOn(port, daemon.Pid()));
    }
    EXPECT_EQ(daemon.Stop(), 0) << daemon.Log();
}

// A daemon nobody can reach ends with status 1 and says why.
TEST(QuorvaledModelsTest, ASocketThatCannotListenEndsTheDaemon)
{
    CDaemonHarness daemon;
    CDaemonHarness::Options options;
    options.daemonPath = QVL_DAEMON_PATH;
    options.boardDir = TemplateBoard::Dir();
    // Longer than a socket address holds.
    options.extraArgs = {"--socket", "/run/" + std::string(120, 's') + ".sock"};
    EXPECT_FALSE(daemon.Start(options));
    const std::string log = daemon.Log();
    EXPECT_NE(log.find("the daemon exited during start-up with status 1"), std::string::npos) << log;
    EXPECT_NE(log.find("quorvaled: cannot listen for clients on " + daemon.Root() + "/run/sss"),
              std::string::npos)
        << log;
}

// On the simulated board as it ships, the terminal the daemon runs in (./run.sh) shows every
// line its log file keeps, debug lines included, as they are logged (here the output is a file,
// which a buffered stream would hold back).
TEST(QuorvaledModelsTest, TheBoardsConsoleShowsEveryLineOfTheLog)
{
    CDaemonHarness daemon;
    CDaemonHarness::Options options;
    options.daemonPath = QVL_DAEMON_PATH;
    ASSERT_TRUE(daemon.Start(options)) << daemon.Log();
    EXPECT_TRUE(EventuallyFromProcess(
        [&] {
            return daemon.Log().find("ProcessUnitHttpEnable(): unitHttpEnable changed to 1") !=
                   std::string::npos;
        }))
        << daemon.Log();
    EXPECT_EQ(daemon.Stop(), 0);
    std::ifstream file(daemon.Root() + "/var/log/quorvaled.log");
    const std::string console = daemon.Log();
    size_t lines = 0;
    for (std::string line; std::getline(file, line); ++lines)
    {
        EXPECT_NE(console.find(line), std::string::npos) << line;
    }
    EXPECT_NE(console.find(" DEBUG qvl.QuorvaleServer: QuorvaleServer(): Listen for clients"),
              std::string::npos)
        << console;
    EXPECT_GT(lines, 10u);
}

// --simulated on a root without the description is refused before anything runs.
TEST(QuorvaledModelsTest, SimulatedNeedsTheDescription)
{
    std::string dir = (fs::temp_directory_path() / "qvl-nodesc-XXXXXX").string();
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    fs::create_directories(dir + "/board/etc");
    {
        CDaemonHarness daemon;
        CDaemonHarness::Options options;
        options.daemonPath = QVL_DAEMON_PATH;
        options.boardDir = dir + "/board";
        options.startTimeoutMs = 10000;
        EXPECT_FALSE(daemon.Start(options));
        EXPECT_NE(daemon.Log().find("--simulated: the board root"), std::string::npos) << daemon.Log();
        EXPECT_NE(daemon.Log().find("holds no /etc/quorvale/simboard.json"), std::string::npos)
            << daemon.Log();
    }
    fs::remove_all(dir);
}

}  // namespace
