#pragma once
// Runs external programs from an argument vector: spawned, never through a shell command
// line, so text that came from outside (a file name, a mode) stays one argument whatever
// it contains.
//
// argv[0] names the program: an absolute path is resolved under the board root; a bare name
// is looked up in the program folders of the installed XP::CHostPolicy (the unit: the folders
// of PATH), each resolved under the board root, so a board root never runs the host's
// programs. The child gets QVL_ROOT set to the board root when the policy exports it (the
// simulated board's stub programs record their calls under it), stdin from /dev/null, no
// descriptor of the daemon beyond stdout and stderr, default signal handling, and its own
// process group.

#include <string>
#include <vector>

namespace XP
{

class CCommandRunner
{
public:
    struct Options
    {
        // Start and return at once: the program is detached (its own session, reaped by
        // init) and never waited for. ok then means it was started.
        bool background = false;
        // 0: no limit. Otherwise the program and its process group are killed when it has
        // not ended in this many milliseconds.
        unsigned timeLimitMs = 0;
        // Collect stdout (up to maxOutput bytes; the rest is read and dropped).
        bool captureOutput = false;
        // With captureOutput: stderr goes into the same output (for tools that report there).
        bool captureErrors = false;
        size_t maxOutput = 1u << 20;
        // Called on an XP thread (CThread): when that thread is cancelled, the program and
        // its process group are killed and Run returns with `cancelled`, so a long download
        // does not hold up the thread's owner.
        bool stopWhenCancelled = false;
        // The text the runner's log lines show for the command instead of its arguments, for
        // a command that carries a secret (a password in a URL).
        std::string logAs;
    };

    struct [[nodiscard]] Result
    {
        bool ok = false;         // started, and (unless background) ended with status 0
        bool started = false;    // the program was found and exec'd
        bool timedOut = false;   // killed at the time limit
        bool cancelled = false;  // killed because the calling thread was cancelled
        int exitStatus = -1;     // exit code; 128 + signal when killed by a signal; -1 when not run
        std::string output;      // stdout with captureOutput
    };

    // A failure (not found, not started, non-zero status, killed) gives one log line.
    static Result Run(const std::vector<std::string>& argv, const Options& options);
    static Result Run(const std::vector<std::string>& argv);

    // The host path that argv[0] = name would run; false when there is no such program.
    [[nodiscard]] static bool FindProgram(const std::string& name, std::string& hostPath);
};

}  // namespace XP
