#pragma once
// An outside program a test runs beside itself (a peer tool, a packet capture, a fake server):
// started from an argument vector (PATH lookup, no shell), its standard output and error
// collected in files of a private folder and readable while it runs, stopped with a signal and
// reaped with a bound. The destructor kills and reaps a child still running, and a child dies
// with the test process should that crash, so a failed test leaves no process behind.
//
// Not thread-safe: one test thread drives an object.

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "testing/TempFolder.h"

class ChildProcess
{
public:
    ChildProcess();
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // False when the program could not be started (the reason in Error()). A descriptor given
    // as `in` or `out` becomes the child's standard input or output (the caller keeps its own
    // copy); by default input is /dev/null and output goes to the file Stdout() reads.
    [[nodiscard]] bool Start(const std::vector<std::string>& argv, int in = -1, int out = -1);
    // Runs argv to its end within `limit`: its exit status, 128 + signal, or -1 when it had to
    // be killed at the limit or could not be started. Output as for a started child.
    [[nodiscard]] int Run(const std::vector<std::string>& argv,
                          std::chrono::milliseconds limit = std::chrono::milliseconds(30000));
    // Runs a host tool that must succeed: true on exit status 0, with its standard output in
    // *out when given; otherwise false and a test failure carrying its error output.
    [[nodiscard]] static bool RunTool(const std::vector<std::string>& argv, std::string* out = nullptr);

    // What it wrote so far.
    std::string Stdout() const;
    std::string Stderr() const;
    // Waits until its standard output (or error) holds text; false after `limit`.
    [[nodiscard]] bool WaitForStdout(
        const std::string& text, std::chrono::milliseconds limit = std::chrono::milliseconds(20000)) const;
    [[nodiscard]] bool WaitForStderr(
        const std::string& text, std::chrono::milliseconds limit = std::chrono::milliseconds(20000)) const;

    // Sends the signal and waits for the end: the exit status as Run gives it; -1 when it
    // was still running at `limit` and was killed.
    int Stop(int signal, std::chrono::milliseconds limit = std::chrono::milliseconds(20000));
    // Waits for the end without a signal; -1 (and killed) after `limit`.
    int Wait(std::chrono::milliseconds limit = std::chrono::milliseconds(20000));

    // Looks without waiting: true once the child has ended (it is reaped then, and Wait gives
    // its status at once) or when none was started.
    bool HasEnded();
    bool IsRunning() const { return m_pid > 0; }
    pid_t Pid() const { return m_pid; }
    const std::string& Error() const { return m_error; }

private:
    int Reap(std::chrono::milliseconds limit);
    // Keeps the status waitpid gave for the ended child.
    void Reaped(int status);

    TempFolder m_folder;
    pid_t m_pid = -1;
    int m_status = -1;
    std::string m_error;
};
