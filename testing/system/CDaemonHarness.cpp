/*
 * Runs a daemon as a child process on a private copy of a board folder and lets a test talk to it,
 * restart it and end it. Start lays the board, adjusts its files and hands over to Launch, which
 * forks through Spawn and polls until a request is answered; Restart goes through Launch again on
 * the same folder. The recorded process id ties the steps together: Launch sets it, Stop and Kill
 * reap the process and clear it, and the destructor uses it to decide whether a stop is still due.
 * Problems are collected as notes that Log appends to the daemon's output.
 */
#include "testing/system/CDaemonHarness.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "testing/Eventually.h"
#include "testing/ReadWholeFile.h"
#include "testing/TempFolder.h"
#include "testing/TestBoardRoot.h"
#include "testing/TestPaths.h"

#ifndef QVL_SIM_BOARD_DIR
#define QVL_SIM_BOARD_DIR ""
#endif
#ifndef QVL_DEFAULT_DAEMON
#define QVL_DEFAULT_DAEMON ""
#endif
#ifndef QVL_DEFAULT_QVLCTL
#define QVL_DEFAULT_QVLCTL ""
#endif

namespace CSF
{

namespace
{

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Absolute as the daemon sees it. The leading slash matters, because the path is appended directly
// to the board's host folder.
constexpr const char* SOCKET_PATH = "/run/quorvale/csf.sock";
// The board's log configuration and the root category line the shipped one has.
constexpr const char* LOG_CONFIG_FILE = "/etc/log4cpp/server-log4cpp.init";
// Both category strings end with the comma, so whatever follows it on the line survives the
// replacement: "log4cpp.rootCategory=INFO,A" becomes "log4cpp.rootCategory=DEBUG,A".
constexpr const char* SHIPPED_ROOT_CATEGORY = "log4cpp.rootCategory=INFO,";
constexpr const char* DEBUG_ROOT_CATEGORY = "log4cpp.rootCategory=DEBUG,";
// What one qvlctl request may wait for the server's reply.
constexpr int QVLCTL_TIMEOUT_MS = 50000;

// The environment beats the option, and the option beats the fallback. A variable that is set but
// empty counts as not set.
std::string Pick(const char* env, const std::string& option, const char* fallback)
{
    const char* value = std::getenv(env);
    if (value != nullptr && *value != '\0')
        return value;
    return option.empty() ? fallback : option;
}

// Counts overlapping matches too, because the search resumes one character after the last hit:
// "aa" occurs twice in "aaa". An empty text matches at every position and at the end, so it gives
// the length plus one.
size_t Occurrences(const std::string& haystack, const std::string& text)
{
    size_t n = 0;
    for (size_t at = haystack.find(text); at != std::string::npos; at = haystack.find(text, at + 1))
        ++n;
    return n;
}

// waitpid with a time-out: the status, or -2 when the process is still running.
[[nodiscard]] int WaitFor(pid_t pid, int timeoutMs)
{
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;)
    {
        int status = 0;
        // WNOHANG makes this return 0 while the child still runs, which falls through to the
        // deadline check. A child can be collected once; after that its id must not be waited for
        // or signalled again.
        pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid)
        {
            if (WIFEXITED(status))
                return WEXITSTATUS(status);
            // Follows the shell's convention, so a death by signal can't be confused with a small
            // exit code: SIGTERM (15) gives 143 and SIGKILL (9) gives 137.
            return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
        }
        // waitpid itself failed, for instance because the process was already reaped or is not a
        // child of this one.
        if (done < 0)
            return -1;
        // Tested after the waitpid call, so a time-out of 0 still looks once and returns without
        // sleeping.
        if (Clock::now() >= deadline)
            return -2;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace

CDaemonHarness::CDaemonHarness() = default;

CDaemonHarness::~CDaemonHarness()
{
    // A daemon still running at this point belongs to a test that ended early; how it stops is
    // noted in the log printed below.
    if (m_Pid > 0)
        static_cast<void>(Stop());
    if (::testing::Test::HasFailure() && !m_Dir.empty())
        std::cerr << "---- daemon log (" << m_Dir << ") ----\n" << Log() << "---- end of daemon log ----\n";
    if (!m_Dir.empty() && std::getenv("QVL_KEEP_ROOT") == nullptr)
    {
        // The overload with an error code keeps a failed removal from throwing out of the
        // destructor.
        std::error_code ignored;
        fs::remove_all(m_Dir, ignored);
    }
}

void CDaemonHarness::Note(const std::string& text)
{
    // Kept in memory rather than in daemon.log, so a note is available even when the temporary
    // folder could not be made.
    m_Notes += "harness: " + text + "\n";
}

std::string CDaemonHarness::SocketPath() const
{
    return m_Root + SOCKET_PATH;
}

std::string CDaemonHarness::Log() const
{
    if (m_Dir.empty())
        return m_Notes;
    std::string output = ReadWholeFile(m_Dir + "/daemon.log");
    // A daemon whose standard output stayed empty (seen once for a daemon in a namespace) still
    // wrote the board's own log file: a failure then shows that one.
    if (output.empty())
        output = ReadWholeFile(m_Root + "/var/log/quorvaled.log");
    return output + m_Notes;
}

size_t CDaemonHarness::LogCount(const std::string& text) const
{
    // Log includes the harness's own notes, so a text that also appears in a "harness:" line is
    // counted there as well.
    return Occurrences(Log(), text);
}

size_t CDaemonHarness::BoardLogCount(const std::string& text) const
{
    return Occurrences(ReadWholeFile(m_Root + "/var/log/quorvaled.log"), text);
}

// Forks and executes the program, returning the child's id, or a negative value when fork fails. A
// failure in the child shows up later as exit status 127. Linux ties the parent-death signal to
// the thread that forked, so that thread has to live as long as the child should.
pid_t CDaemonHarness::Spawn(const std::string& program, const std::vector<std::string>& args,
                            const std::string& outFile, const std::string& errFile) const
{
    // The argument array is built before the fork because allocating memory in the child could
    // deadlock on a lock another thread held at that moment. The pointers refer into argvText,
    // which must not change once they are taken.
    std::vector<std::string> argvText{program};
    argvText.insert(argvText.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& arg : argvText)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid != 0)
        return pid;
    // Child: only async-signal-safe calls from here on.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlive a crashed test
    // If the parent died between the fork and the prctl call, no death signal would ever arrive.
    // The changed parent id reveals that case.
    if (::getppid() != parent)
        ::_exit(127);
    // Append mode lets a restarted daemon continue the log of the one before it.
    int out = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    // With one file for both streams the descriptor is shared, which keeps output and errors in
    // the order they were written.
    int err = errFile == outFile ? out : ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    int null = ::open("/dev/null", O_RDONLY);
    if (out < 0 || err < 0 || null < 0)
        ::_exit(127);
    ::dup2(null, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    // A blocked signal stays blocked across exec. Without the empty mask a SIGTERM blocked in the
    // test's thread would never reach the daemon, and Stop would run into its time-out.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
}

bool CDaemonHarness::Start()
{
    return Start(Options());
}

std::vector<std::string> CDaemonHarness::InNamespace(const std::string& name)
{
    // Incomplete on its own: Launch appends the daemon's path and arguments after the namespace
    // name.
    return {"/sbin/ip", "netns", "exec", name};
}

std::vector<std::string> CDaemonHarness::InNewNamespace(const std::string& setup)
{
    // sh -c's own arguments: the daemon's path becomes $0, its arguments "$@".
    return {"/usr/bin/unshare", "-n", "sh", "-c", "ip link set lo up && " + setup + " && exec \"$0\" \"$@\""};
}

bool CDaemonHarness::Start(const Options& options)
{
    // Kept for the life of the harness, since Restart launches from these options again.
    m_Options = options;
    m_Options.daemonPath = Pick("QVL_DAEMON", options.daemonPath, QVL_DEFAULT_DAEMON);
    m_Options.qvlctlPath = Pick("QVL_QVLCTL", options.qvlctlPath, QVL_DEFAULT_QVLCTL);
    if (m_Options.boardDir.empty())
        m_Options.boardDir = QVL_SIM_BOARD_DIR;

    // mkdtemp replaces the six X characters in place, so the pattern afterwards holds the real
    // folder name. Those six characters also go into the segment name below.
    std::string pattern = TempFolder::MemoryParent() + "/qvl-daemon-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr)
    {
        Note("cannot create a temporary folder");
        return false;
    }
    m_Dir = pattern;
    m_Root = m_Dir + "/board";
    // The simulated board itself is laid with the build's test update CA; another board
    // directory is taken as it is (a copy made with CopySimulatedBoard holds the CA already).
    if (m_Options.boardDir == QVL_SIM_BOARD_DIR)
    {
        if (!TestBoardRoot::CopySimulatedBoard(m_Root))
        {
            Note("cannot lay the simulated board at " + m_Root);
            return false;
        }
    }
    else
    {
        std::error_code error;
        // Symbolic links are copied as links. The board's image link has to stay one, as
        // BecomeTransmitter reads its target.
        fs::copy(m_Options.boardDir, m_Root, fs::copy_options::recursive | fs::copy_options::copy_symlinks,
                 error);
        if (error)
        {
            Note("cannot copy the board " + m_Options.boardDir + ": " + error.message());
            return false;
        }
    }
    // Shared memory and named semaphores are host-wide: the board's Dante engine and the
    // daemon's client meet under a name no other board uses. At most 29 characters, so the
    // engine's name + "Tx" / "Rx" stays within the 31 a segment name may have.
    const std::string danteSegment =
        "Qvl" + std::to_string(::getpid()) + "_" + m_Dir.substr(m_Dir.size() - 6);
    {
        // Process id 12345 and a folder ending in "aB3xYz" give "Qvl12345_aB3xYz", 15 characters.
        // The process id separates parallel test programs, the folder's suffix separates harnesses
        // within one.
        std::error_code error;
        fs::create_directories(m_Root + "/etc/quorvale", error);
        std::ofstream(m_Root + "/etc/quorvale/dante-segment") << danteSegment << "\n";
    }
    if (!m_Options.shippedLogging && !KeepDebugLines())
    {
        return false;
    }
    // Runs after the harness's own edits, so what the test writes here is what the daemon finds.
    // An empty function is skipped because calling it would throw.
    if (m_Options.prepareBoard)
    {
        m_Options.prepareBoard(m_Root);
    }
    return Launch();
}

bool CDaemonHarness::KeepDebugLines()
{
    const std::string path = m_Root + LOG_CONFIG_FILE;
    std::ifstream in(path, std::ios::binary);
    if (!in)
    {
        // A board without the file logs as the daemon's own fallback says.
        return true;
    }
    std::stringstream text;
    text << in.rdbuf();
    std::string config = text.str();
    const size_t at = config.find(SHIPPED_ROOT_CATEGORY);
    if (at == std::string::npos)
    {
        // The root category is set some other way, so the file stays as it is and this is no
        // failure.
        return true;
    }
    config.replace(at, std::strlen(SHIPPED_ROOT_CATEGORY), DEBUG_ROOT_CATEGORY);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << config;
    // Also catches a file that could not be opened: the stream is then already in a failed state,
    // and flushing does not clear it.
    if (!out.flush())
    {
        Note("cannot write the test log configuration " + path);
        return false;
    }
    return true;
}

bool CDaemonHarness::Restart()
{
    if (m_Root.empty())
    {
        Note("restart without a board");
        return false;
    }
    // This only says that a process id is recorded. A daemon that crashed by itself still counts
    // as running; Stop then collects its status, and a non-zero one refuses the restart. After
    // Kill the id is cleared and the launch follows directly.
    if (IsRunning())
    {
        const int status = Stop();
        if (status != 0)
        {
            Note("restart: the daemon stopped with status " + std::to_string(status));
            return false;
        }
    }
    return Launch();
}

bool CDaemonHarness::Restart(const std::vector<std::string>& launcher)
{
    // The launcher is not asked for the stop: the daemon's process is the one the launcher ran.
    m_Options.launcher = launcher;
    return Restart();
}

bool CDaemonHarness::Launch()
{
    // Checked up front so a missing program is reported by its path instead of as a child that
    // exited with 127.
    if (::access(m_Options.daemonPath.c_str(), X_OK) != 0)
    {
        Note("no daemon at \"" + m_Options.daemonPath + "\"");
        return false;
    }
    std::vector<std::string> args{"--root", m_Root};
    if (m_Options.simulated)
        args.push_back("--simulated");
    args.insert(args.end(), m_Options.extraArgs.begin(), m_Options.extraArgs.end());
    if (!m_Options.launcher.empty())
    {
        // The launcher's first word becomes the program and the rest precede the daemon: "/sbin/ip
        // netns exec ns1 <daemon> --root <board>". A launcher must finally exec the daemon in its
        // own process, since m_Pid is the launcher's id and receives the signals.
        std::vector<std::string> launched(m_Options.launcher.begin() + 1, m_Options.launcher.end());
        launched.push_back(m_Options.daemonPath);
        launched.insert(launched.end(), args.begin(), args.end());
        m_Pid = Spawn(m_Options.launcher.front(), launched, m_Dir + "/daemon.log", m_Dir + "/daemon.log");
    }
    else
    {
        m_Pid = Spawn(m_Options.daemonPath, args, m_Dir + "/daemon.log", m_Dir + "/daemon.log");
    }
    if (m_Pid < 0)
    {
        Note("fork failed");
        return false;
    }

    auto deadline = Clock::now() + std::chrono::milliseconds(m_Options.startTimeoutMs);
    while (Clock::now() < deadline)
    {
        // A single poll without waiting. Anything but -2 means the process is gone, even status 0,
        // because the daemon is expected to keep running.
        int status = WaitFor(m_Pid, 0);
        if (status != -2)
        {
            Note("the daemon exited during start-up with status " + std::to_string(status));
            // The process is already reaped. Clearing the id keeps Stop and the destructor from
            // signalling an unrelated process that might get the same number.
            m_Pid = -1;
            return false;
        }
        // Each try uses a new connection, and a connection alone is not enough: the version
        // request must be answered too. The one that succeeds is kept for Client.
        auto client = std::make_unique<CCsfConnection>(10000);
        std::vector<CsfVersion> versions;
        if (client->Connect(SocketPath()) && client->Versions(versions))
        {
            m_Client = std::move(client);
            m_ClientUsed = Clock::now();
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    Note("the daemon did not answer on " + SocketPath() + " in time");
    // The start failed either way; Stop notes how the daemon ended.
    static_cast<void>(Stop());
    return false;
}

int CDaemonHarness::Stop()
{
    m_Client.reset();
    {
        // Get may be using the reader on another thread, so the reset waits until that request has
        // ended.
        std::lock_guard<std::mutex> lock(m_ReaderMutex);
        m_Reader.reset();
    }
    if (m_Pid <= 0)
        return -1;
    ::kill(m_Pid, SIGTERM);
    // A daemon without a SIGTERM handler would end here with 143, not 0, so a test expecting 0
    // also checks for an orderly exit.
    int status = WaitFor(m_Pid, m_Options.stopTimeoutMs);
    if (status == -2)
    {
        Note("the daemon ignored SIGTERM; killed");
        ::kill(m_Pid, SIGKILL);
        // Only reaps it: the result is -1 whatever the killed process reports.
        static_cast<void>(WaitFor(m_Pid, 10000));
        status = -1;
    }
    else if (status != 0)
    {
        Note("the daemon exited with status " + std::to_string(status));
    }
    m_Pid = -1;
    return status;
}

void CDaemonHarness::Kill()
{
    m_Client.reset();
    {
        std::lock_guard<std::mutex> lock(m_ReaderMutex);
        m_Reader.reset();
    }
    // Nothing to kill, so no note is written either.
    if (m_Pid <= 0)
        return;
    ::kill(m_Pid, SIGKILL);
    static_cast<void>(WaitFor(m_Pid, 10000));
    Note("killed (SIGKILL)");
    m_Pid = -1;
}

pid_t CDaemonHarness::StartQvlctl(const std::vector<std::string>& args, const std::string& tag) const
{
    // A reply may be slow on a loaded machine; the harness's own wait bounds the call. A time-out
    // among the test's arguments comes later and wins.
    std::vector<std::string> full{"--root", m_Root, "--timeout", std::to_string(QVLCTL_TIMEOUT_MS)};
    // Spawn opens its files in append mode, so leftovers from an earlier run with the same tag are
    // removed first. Two runs going on at once need different tags.
    full.insert(full.end(), args.begin(), args.end());
    ::unlink((m_Dir + "/" + tag + ".out").c_str());
    ::unlink((m_Dir + "/" + tag + ".err").c_str());
    return Spawn(m_Options.qvlctlPath, full, m_Dir + "/" + tag + ".out", m_Dir + "/" + tag + ".err");
}

int CDaemonHarness::WaitQvlctl(pid_t pid, const std::string& tag, std::string& out, std::string& err,
                               int timeoutMs) const
{
    int status = WaitFor(pid, timeoutMs);
    // The output strings are left untouched in this case; they are filled once the process has
    // ended or was killed.
    if (status == -2 && timeoutMs == 0)
        return status;  // a poll: still running, left alone
    if (status == -2)
    {
        ::kill(pid, SIGKILL);
        // Only reaps it: the caller gets the time-out's -2.
        static_cast<void>(WaitFor(pid, 10000));
    }
    out = ReadWholeFile(m_Dir + "/" + tag + ".out");
    err = ReadWholeFile(m_Dir + "/" + tag + ".err");
    return status;
}

int CDaemonHarness::Qvlctl(const std::vector<std::string>& args, std::string& out, std::string& err) const
{
    static int counter = 0;
    // The counter is shared by all harnesses in the process and gives each call its own pair of
    // output files.
    std::string tag = "qvlctl-" + std::to_string(++counter);
    pid_t pid = StartQvlctl(args, tag);
    if (pid < 0)
        return -1;
    // 60000 ms in total, 10000 more than qvlctl's own time-out, so qvlctl normally gives up first
    // and its error text reaches the caller.
    return WaitQvlctl(pid, tag, out, err, QVLCTL_TIMEOUT_MS + 10000);
}

CCsfConnection& CDaemonHarness::Client()
{
    constexpr auto REPLACE_AFTER = std::chrono::seconds(30);
    const auto now = Clock::now();
    // Needs a successful Start before it, as there is no connection to return otherwise. Replacing
    // the connection destroys the old one, so a reference from an earlier call should not be kept.
    // If the new connection fails, the old one stays.
    if (m_Client && now - m_ClientUsed > REPLACE_AFTER)
    {
        auto fresh = std::make_unique<CCsfConnection>(10000);
        if (fresh->Connect(SocketPath()))
        {
            m_Client = std::move(fresh);
        }
    }
    m_ClientUsed = now;
    return *m_Client;
}

std::string CDaemonHarness::Get(const std::string& name) const
{
    std::lock_guard<std::mutex> lock(m_ReaderMutex);
    std::string error;
    // Two attempts, because the kept connection may have gone stale since the last call. The first
    // failure drops it and the second attempt connects anew.
    for (int attempt = 0; attempt < 2; ++attempt)
    {
        if (!m_Reader)
        {
            m_Reader = std::make_unique<CCsfConnection>(QVLCTL_TIMEOUT_MS);
            if (!m_Reader->Connect(SocketPath()))
            {
                error = m_Reader->LastError();
                m_Reader.reset();
                continue;
            }
        }
        std::vector<CsfVar> vars;
        if (m_Reader->Get({name}, vars))
        {
            // Name and instance come back separately: "unitMode" and ".0" together must equal the
            // requested "unitMode.0".
            if (vars.size() == 1 && vars[0].name + vars[0].instance == name)
                return vars[0].value;
            // The server did answer, so this is final and is not tried again.
            return "<refused: " + std::to_string(vars.size()) + " variables answered>";
        }
        error = m_Reader->LastError();
        m_Reader.reset();
    }
    return "<refused: " + error + ">";
}

::testing::AssertionResult CDaemonHarness::Reaches(const std::string& name, const std::string& value) const
{
    // Holds the latest answer outside the lambda, so the failure message can show what the
    // variable was stuck at.
    std::string last;
    if (EventuallyFromProcess([&] { return (last = Get(name)) == value; }))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << name << " stays \"" << last << "\", not \"" << value << "\"";
}

::testing::AssertionResult CDaemonHarness::Set(const std::vector<std::string>& assignments) const
{
    std::vector<std::string> args{"set"};
    args.insert(args.end(), assignments.begin(), assignments.end());
    std::string out, err;
    const int status = Qvlctl(args, out, err);
    if (status == 0)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "qvlctl set exited with " << status << ": " << err;
}

::testing::AssertionResult CDaemonHarness::BecomeTransmitter()
{
    ::testing::AssertionResult set = Set({"unitMode.0=2"});
    if (!set)
        return set;
    const std::string link = m_Root + "/rfs/active/boot/system.bit";
    std::string target;
    if (!EventuallyFromProcess(
            [&]
            {
                // While the link is missing or being replaced, the error code prevents an
                // exception and the target is empty, so the wait simply goes on.
                std::error_code error;
                target = std::filesystem::read_symlink(link, error).string();
                return target == "lite_transmit.bit";
            }))
        return ::testing::AssertionFailure() << "the image link stays at \"" << target << "\"";
    // Comes after the link has changed, since a restart before that would start on the old image.
    // It also fails when the running daemon does not stop with status 0.
    if (!Restart())
        return ::testing::AssertionFailure() << "the daemon did not restart";
    return ::testing::AssertionSuccess();
}

}  // namespace CSF
