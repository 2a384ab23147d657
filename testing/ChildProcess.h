#pragma once
// A program a test runs beside itself (socat, a shell script), stopped by its own process id.
//
// The program is looked up in PATH. Its standard input and output are the descriptors given
// (-1: /dev/null), its standard error the test's. It dies with the test process should that
// crash. The destructor stops it.
//
// Threads: one test thread uses the object.

#include <sys/types.h>

#include <string>
#include <vector>

class ChildProcess
{
public:
    // Throws std::runtime_error when the process cannot be made.
    explicit ChildProcess(const std::vector<std::string>& argv, int in = -1, int out = -1);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t Pid() const { return m_Pid; }
    // SIGTERM, then waits until it has ended. Nothing once stopped.
    void Stop();

private:
    pid_t m_Pid = -1;
};
