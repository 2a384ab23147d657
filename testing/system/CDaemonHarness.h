#pragma once
// Process-level test fixture: a fresh copy of the simulated board in a temporary folder, the
// daemon started on it (on its device models, --simulated, unless Options::simulated is false),
// a client connected once its socket answers, and a SIGTERM stop.
// When the test failed (or the daemon did not stop cleanly) the daemon's output is printed.
//
//   CSF::CDaemonHarness daemon;
//   ASSERT_TRUE(daemon.Start()) << daemon.Log();
//   std::vector<CSF::CsfVar> vars;
//   ASSERT_TRUE(daemon.Client().Get({"unitStatus.0"}, vars));
//   ASSERT_TRUE(daemon.Set({"unitMode.0=2"}));
//   EXPECT_EQ(daemon.Get("unitMode.0"), "2");
//   EXPECT_EQ(daemon.Stop(), 0);
//
// A test that needs another board or a unit restarted in another mode lays the board its way
// and restarts the daemon on it:
//   options.prepareBoard = [](const std::string& root) { /* write under root */ };
//   ASSERT_TRUE(daemon.Start(options)) << daemon.Log();
//   ASSERT_TRUE(daemon.BecomeTransmitter()) << daemon.Log();
//
// Paths: the daemon is QVL_DAEMON from the environment, else Options::daemonPath, else the
// build tree's server/quorvaled; qvlctl likewise (QVL_QVLCTL, tools/qvlctl/qvlctl). The board
// is copied from the source tree's sim/board, with the build's test update CA as its trust
// store (TestBoardRoot::CopySimulatedBoard), unless Options::boardDir names another.
// Every board gets a Dante segment name of its own ("/etc/quorvale/dante-segment", at most 29
// characters): the engine's shared memory is host-wide, and parallel tests must not meet.
// prepareBoard may replace it.

#include <sys/types.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "csfclient/CCsfConnection.h"

namespace CSF
{

class CDaemonHarness
{
public:
    struct Options
    {
        std::vector<std::string> extraArgs;  // added to the daemon's command line
        bool simulated = true;               // --simulated: the daemon runs on the board's models
        std::string daemonPath;
        std::string qvlctlPath;
        std::string boardDir;  // copied as the board root
        // Run on the laid board (its host folder) before the daemon first starts: a feature
        // file or a board description of the test's own.
        std::function<void(const std::string& root)> prepareBoard;
        // Generous: a sanitizer build took 53 s to answer under a load of 50 on 8 cores.
        int startTimeoutMs = 90000;
        // A stop on a loaded machine may wait for a 4K encoder set up by a commit still running:
        // a hang is for ever, so a wide bound costs nothing.
        int stopTimeoutMs = 90000;
        // The shipped board logs INFO and above; tests read DEBUG lines from the daemon's log, so
        // the harness turns the board's root category to DEBUG (a log configuration the board
        // or prepareBoard wrote otherwise is left alone). True: the daemon logs as the shipped
        // board says, as ./run.sh runs it.
        bool shippedLogging = false;
        // A command the daemon runs under, its path and arguments appended (InNamespace,
        // InNewNamespace); empty: the daemon runs directly. The first word is an absolute path.
        std::vector<std::string> launcher;
    };

    // A launcher that runs the daemon in the existing network namespace `name` (ip netns exec).
    static std::vector<std::string> InNamespace(const std::string& name);
    // A launcher that runs the daemon in a network namespace of its own, after bringing its
    // loopback up and running the shell commands `setup` inside it.
    static std::vector<std::string> InNewNamespace(const std::string& setup = "true");

    CDaemonHarness();
    // Stops the daemon (SIGKILL when it ignores SIGTERM) and removes the folder unless
    // QVL_KEEP_ROOT is set in the environment.
    ~CDaemonHarness();
    CDaemonHarness(const CDaemonHarness&) = delete;
    CDaemonHarness& operator=(const CDaemonHarness&) = delete;

    // Lays the board, starts the daemon and waits until its socket answers a request.
    // False (the reason in Log()) when it exits or does not answer in time.
    [[nodiscard]] bool Start();
    [[nodiscard]] bool Start(const Options& options);
    // Stops the daemon when it runs (as Stop) and starts it again on the same board and
    // database, with the same options; false when it did not stop cleanly or does not come up
    // again. Its output goes on in the same log.
    [[nodiscard]] bool Restart();
    // As Restart(), the daemon from then on started under `launcher` (Options::launcher): a unit
    // moved to another network namespace.
    [[nodiscard]] bool Restart(const std::vector<std::string>& launcher);
    // Makes the unit a transmitter: sets unitMode 2, waits (bounded) until the daemon has
    // pointed the board's image link at the transmitter's image, and restarts it on that image.
    // A failure says which step failed; the daemon's output is in Log().
    [[nodiscard]] ::testing::AssertionResult BecomeTransmitter();
    // SIGTERM and wait: the daemon's exit status, 128 + signal when killed by a signal, -1
    // when it had to be killed.
    [[nodiscard]] int Stop();
    // SIGKILL and reap, as a power cut: the daemon tidies nothing up. The programs it started
    // in process groups of their own are not its to kill. Restart() then starts it again.
    void Kill();
    bool IsRunning() const { return m_Pid > 0; }
    pid_t Pid() const { return m_Pid; }

    // Host folder of the board root, and of the client socket.
    const std::string& Root() const { return m_Root; }
    std::string SocketPath() const;
    // A connection for requests (not for watches). The server closes a connection that stays
    // idle for a minute, which a slow test on a loaded machine reaches between two requests, so
    // one unused for half of that is replaced first.
    CCsfConnection& Client();

    // What the daemon wrote to standard output and error so far (the board's log file when that
    // stayed empty), plus harness notes.
    std::string Log() const;
    // How often `text` occurs in Log().
    size_t LogCount(const std::string& text) const;
    // How often `text` occurs in the daemon's log file on the board ("/var/log/quorvaled.log"),
    // which it writes line by line; its standard output in Log() is buffered while it runs.
    size_t BoardLogCount(const std::string& text) const;

    // Runs qvlctl with --root set; returns its exit status with its output.
    [[nodiscard]] int Qvlctl(const std::vector<std::string>& args, std::string& out, std::string& err) const;
    // The value of one variable instance ("unitMode.0") as `qvlctl get` prints it, read over a
    // client connection of the harness's own (a wait polls it many times: a qvlctl process each
    // time would cost more than the test's own work); when the server refuses or answers another
    // variable, "<refused: ...>" with what it said, so a comparison with any value fails and
    // shows why. Any thread, one at a time.
    [[nodiscard]] std::string Get(const std::string& name) const;
    // Waits (bounded, as EventuallyFromProcess) until Get(name) answers `value`; a failure says
    // the last answer.
    [[nodiscard]] ::testing::AssertionResult Reaches(const std::string& name, const std::string& value) const;
    // `qvlctl set` of the assignments ("unitMode.0=2"); a failure carries its status and error.
    [[nodiscard]] ::testing::AssertionResult Set(const std::vector<std::string>& assignments) const;
    // Starts qvlctl in the background (for watch); WaitQvlctl collects it: its exit status,
    // or -2 while it runs (timeoutMs 0 only polls; after a longer time-out it is killed).
    [[nodiscard]] pid_t StartQvlctl(const std::vector<std::string>& args, const std::string& tag) const;
    [[nodiscard]] int WaitQvlctl(pid_t pid, const std::string& tag, std::string& out, std::string& err,
                                 int timeoutMs) const;

private:
    // Turns the laid board's shipped root category (INFO) to DEBUG; false (noted) when the file
    // cannot be written.
    [[nodiscard]] bool KeepDebugLines();
    // Starts the daemon on the laid board and waits until its socket answers.
    [[nodiscard]] bool Launch();
    [[nodiscard]] pid_t Spawn(const std::string& program, const std::vector<std::string>& args,
                              const std::string& outFile, const std::string& errFile) const;
    void Note(const std::string& text);

    Options m_Options;
    std::string m_Dir;   // temporary folder: board/, daemon.log, qvlctl outputs
    std::string m_Root;  // m_Dir + "/board"
    pid_t m_Pid = -1;
    std::string m_Notes;
    std::unique_ptr<CCsfConnection> m_Client;
    std::chrono::steady_clock::time_point m_ClientUsed;
    // Get's connection, made when first needed and again after a failed request (the daemon
    // restarted, or the server closed an idle connection).
    mutable std::mutex m_ReaderMutex;
    mutable std::unique_ptr<CCsfConnection> m_Reader;
};

}  // namespace CSF
