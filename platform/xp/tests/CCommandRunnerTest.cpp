#include "xp/CCommandRunner.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "testing/Eventually.h"
#include "testing/LogCapture.h"
#include "xp/CSemaphore.h"
#include "xp/CThread.h"
#include "xp/tests/BoardFixture.h"

namespace XP
{
namespace Test
{

TEST(CCommandRunnerTest, PassesArgumentsVerbatim)
{
    const std::vector<std::string> args = {"a b", "\"quoted\"", "'single'", "$(touch /tmp/x)",
                                           ";",   "|",          "",         "*"};
    std::vector<std::string> argv = {"printf", "[%s]\\n"};
    argv.insert(argv.end(), args.begin(), args.end());
    CCommandRunner::Options options;
    options.captureOutput = true;
    const auto r = CCommandRunner::Run(argv, options);
    ASSERT_TRUE(r.ok);
    std::string expected;
    for (const std::string& a : args)
    {
        expected += "[" + a + "]\n";
    }
    EXPECT_EQ(r.output, expected);
}

TEST(CCommandRunnerTest, ReportsStatusAndFailures)
{
    // One warning or error per failed run.
    LogCapture log("qvl.xp.CCommandRunner", log4cpp::Priority::WARN);
    auto r = CCommandRunner::Run({"sh", "-c", "exit 3"});
    EXPECT_TRUE(r.started);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.exitStatus, 3);
    EXPECT_EQ(log.Lines().size(), 1u);

    r = CCommandRunner::Run({"no-such-program-qvl"});
    EXPECT_FALSE(r.started);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.exitStatus, -1);
    EXPECT_EQ(log.Lines().size(), 2u);

    r = CCommandRunner::Run({"/nonexistent/dir/prog", "x"});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(log.Lines().size(), 3u);

    r = CCommandRunner::Run({});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(log.Lines().size(), 4u);

    r = CCommandRunner::Run({"true"});
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(log.Lines().size(), 4u);
}

TEST(CCommandRunnerTest, KillsAtTheTimeLimit)
{
    CCommandRunner::Options options;
    options.timeLimitMs = 100;
    const auto start = std::chrono::steady_clock::now();
    // The child shell's own child must die too: the whole process group goes.
    const auto r = CCommandRunner::Run({"sh", "-c", "sleep 30; true"}, options);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    EXPECT_TRUE(r.timedOut);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.exitStatus, 128 + 9);

    options.captureOutput = true;
    options.timeLimitMs = 20000;
    const auto quick = CCommandRunner::Run({"echo", "in time"}, options);
    EXPECT_TRUE(quick.ok);
    EXPECT_FALSE(quick.timedOut);
    EXPECT_EQ(quick.output, "in time\n");
}

// A program run for an XP thread stops when the thread is cancelled, so the thread's owner is
// not held up; the log shows the text given for the command, never its arguments.
TEST(CCommandRunnerTest, StopsWhenItsThreadIsCancelled)
{
    LogCapture log("qvl.xp.CCommandRunner");
    CCommandRunner::Result result;
    CSemaphore entered;
    CThread thread(
        [&]
        {
            CCommandRunner::Options options;
            options.stopWhenCancelled = true;
            options.logAs = "sleeper (secret masked)";
            entered.Post();
            // The shell's own child must die too: the whole process group goes.
            result = CCommandRunner::Run({"sh", "-c", "sleep 300; true", "s3cret"}, options);
            return false;
        },
        "QVL-RunnerTest");
    ASSERT_TRUE(thread.Run());
    // Cancelled before or after the program started: either way it is stopped.
    ASSERT_TRUE(entered.Wait(30000));
    const auto start = std::chrono::steady_clock::now();
    thread.Cancel();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    EXPECT_TRUE(result.started);
    EXPECT_TRUE(result.cancelled);
    EXPECT_FALSE(result.ok);
    EXPECT_TRUE(log.Contains("Run(): sleeper (secret masked): stopped"));
    for (const std::string& line : log.Lines())
    {
        EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
    }

    // Without the option, and off an XP thread, a program runs to its end.
    CCommandRunner::Options options;
    options.stopWhenCancelled = true;
    options.logAs = "failing (masked)";
    const auto failed = CCommandRunner::Run({"sh", "-c", "exit 4", "s3cret"}, options);
    EXPECT_EQ(failed.exitStatus, 4);
    EXPECT_FALSE(failed.cancelled);
    EXPECT_TRUE(log.Contains("Run(): failing (masked): exit status 4"));
}

TEST(CCommandRunnerTest, CapturesErrorsOnlyWhenAsked)
{
    CCommandRunner::Options options;
    options.captureOutput = true;
    const std::vector<std::string> both = {"sh", "-c", "echo out; echo err >&2"};
    EXPECT_EQ(CCommandRunner::Run(both, options).output, "out\n");
    options.captureErrors = true;
    EXPECT_EQ(CCommandRunner::Run(both, options).output, "out\nerr\n");
}

TEST(CCommandRunnerTest, LeaksNoDescriptor)
{
    const int sock = ::socket(AF_INET, SOCK_DGRAM, 0);  // deliberately without close-on-exec
    ASSERT_GE(sock, 0);
    CCommandRunner::Options options;
    options.captureOutput = true;
    const auto r = CCommandRunner::Run({"ls", "/proc/self/fd"}, options);
    ::close(sock);
    ASSERT_TRUE(r.ok);
    // 0, 1, 2 and the folder ls itself opened.
    EXPECT_EQ(r.output, "0\n1\n2\n3\n");
}

class CCommandRunnerBoardTest : public BoardFixture
{
protected:
    // Programs from the board's own folders, with the board root handed to them: what a daemon
    // on device models runs under.
    static void RunStubs()
    {
        CHostPolicy policy;
        policy.programFolders = {"/usr/sbin", "/usr/bin", "/sbin", "/bin"};
        policy.exportRoot = true;
        CHostPolicy::Install(policy);
    }

    void MakeStub(const std::string& unitPath)
    {
        MakeFile(unitPath,
                 "#!/bin/sh\n"
                 "echo \"$(basename \"$0\") $*\" >> \"$QVL_ROOT/var/log/stub-calls.log\"\n");
        chmod(Host(unitPath).c_str(), 0755);
    }
};

TEST_F(CCommandRunnerBoardTest, RunsStubsInsideTheRoot)
{
    RunStubs();
    std::filesystem::create_directories(Host("/var/log"));
    MakeStub("/sbin/modprobe");
    MakeStub("/usr/sbin/reboot.sh");
    MakeFile("/bin/notexec", "#!/bin/sh\n");
    // Found and executable, but exec fails: its interpreter is missing.
    MakeFile("/bin/nointerp", "#!/no/such/interpreter\n");
    chmod(Host("/bin/nointerp").c_str(), 0755);

    EXPECT_TRUE(CCommandRunner::Run({"modprobe", "usbip-host"}).ok);
    EXPECT_TRUE(CCommandRunner::Run({"/usr/sbin/reboot.sh"}).ok);
    std::string path;
    EXPECT_TRUE(CCommandRunner::FindProgram("modprobe", path));
    EXPECT_EQ(path, Host("/sbin/modprobe"));
    // Programs of the host are not visible on a simulated board.
    EXPECT_FALSE(CCommandRunner::Run({"printf", "x"}).started);
    EXPECT_FALSE(CCommandRunner::Run({"notexec"}).started);
    {
        LogCapture log("qvl.xp.CCommandRunner", log4cpp::Priority::WARN);
        const auto r = CCommandRunner::Run({"nointerp"});
        EXPECT_FALSE(r.started);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.exitStatus, -1);
        EXPECT_TRUE(log.Contains("Run(): nointerp: cannot start: No such file or directory"));
    }
    EXPECT_FALSE(CCommandRunner::Run({"/../bin/true"}).started);

    CCommandRunner::Options background;
    background.background = true;
    EXPECT_TRUE(CCommandRunner::Run({"/usr/sbin/reboot.sh", "later"}, background).ok);
    const std::string expected = "modprobe usbip-host\nreboot.sh \nreboot.sh later\n";
    // The background run ends on its own; look for its line for a while.
    std::string log;
    EXPECT_TRUE(EventuallyFromProcess(
        [&]
        {
            log = Slurp(Host("/var/log/stub-calls.log"));
            return log == expected;
        }));
    EXPECT_EQ(log, expected);
}

// The unit's policy under a board root: PATH's folders are unit folders too, so the board's
// program runs and the host's never does; the board root is not handed to it.
TEST_F(CCommandRunnerBoardTest, UnitPolicyLooksUpPathInsideTheRoot)
{
    std::filesystem::create_directories(Host("/var/log"));
    MakeFile("/usr/bin/whoareyou", "#!/bin/sh\necho \"board ${QVL_ROOT:-no root}\"\n");
    chmod(Host("/usr/bin/whoareyou").c_str(), 0755);
    const char* saved = std::getenv("PATH");
    const std::string path = saved != nullptr ? saved : "";
    ::setenv("PATH", "/usr/bin:/bin", 1);
    CCommandRunner::Options capture;
    capture.captureOutput = true;
    const auto board = CCommandRunner::Run({"whoareyou"}, capture);
    const auto host = CCommandRunner::Run({"printf", "x"});
    ::setenv("PATH", path.c_str(), 1);
    EXPECT_TRUE(board.ok);
    EXPECT_EQ(board.output, "board no root\n");
    EXPECT_FALSE(host.started) << "the host's /usr/bin/printf is outside the board";
}

}  // namespace Test
}  // namespace XP
