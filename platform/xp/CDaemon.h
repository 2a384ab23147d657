#pragma once

#include <signal.h>

#include <string>

#include "xp/CUncopyable.h"

namespace XP
{

// Process control of the daemon: build it on the main thread before any other thread
// starts, then call Block() once everything runs.
//
// The constructor blocks SIGTERM and SIGINT on the calling thread; threads started later
// inherit that mask, so neither signal kills the process or interrupts a worker: Block()
// collects them synchronously (sigwait) and returns. The mask is kept for the rest of the
// process's life, so a second stop signal cannot kill it during its orderly teardown.
//
// detach: true forks into the background (the parent exits 0 at once, the child starts a
// new session and has stdin, stdout and stderr on /dev/null); false stays in the
// foreground. pidFile: when not empty, the daemon's process id is written there (decimal
// text and a newline) and the file is removed by the destructor.
//
// The constructor logs what fails and carries on: a fork that fails leaves the daemon in the
// foreground, a pid file that cannot be written is left out.
class CDaemon : private CUncopyable
{
public:
    CDaemon(bool detach, const std::string& pidFile);
    ~CDaemon();

    // Returns when the process receives SIGTERM or SIGINT; the result is the signal number
    // (-1 when waiting failed).
    [[nodiscard]] int Block();

private:
    sigset_t m_StopSignals;
    std::string m_PidFile;
    bool m_PidFileWritten = false;
};

}  // namespace XP
