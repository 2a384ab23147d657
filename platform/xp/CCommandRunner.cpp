/*
 * Starts programs from an argument vector and, unless they run in the background, follows them to
 * their end. Run finds the host file through FindProgram, builds the arguments and the
 * environment, then takes one of two routes: Spawn for a waited-for run, or a fork into
 * BackgroundChild for a detached one, where a pipe tells whether exec worked. A waited-for run
 * then sits in one loop that drains the output pipe, watches the process and applies the time
 * limit and the cancel flag. Both routes collect their direct child through the reap lambda before
 * the Result is completed.
 */
#include "xp/CCommandRunner.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <log4cpp/Category.hh>

#include "xp/CHostPolicy.h"
#include "xp/CRootDir.h"
#include "xp/CThread.h"

extern char** environ;

namespace XP
{

namespace
{

// How often a program run with stopWhenCancelled looks at its thread's cancel flag.
constexpr int CANCEL_POLL_MS = 50;

log4cpp::Category& CommandRunnerLog()
{
    static log4cpp::Category& log = log4cpp::Category::getInstance("qvl.xp.CCommandRunner");
    return log;
}

// The file type is checked as well as the permission, because access with X_OK also succeeds on a
// directory that may be searched.
bool IsExecutable(const std::string& hostPath)
{
    struct stat st;
    return ::stat(hostPath.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(hostPath.c_str(), X_OK) == 0;
}

// Joins the arguments with spaces for log lines. The length is tested after an argument has been
// added, so no argument is cut in the middle: lengths of 150 and 100 give 251 characters, then
// "..." and the end of the loop.
std::string Describe(const std::vector<std::string>& argv)
{
    std::string text;
    for (const std::string& arg : argv)
    {
        if (!text.empty())
        {
            text += ' ';
        }
        text += arg;
        if (text.size() > 200)
        {
            text += "...";
            break;
        }
    }
    return text;
}

// Closes the descriptors from first upward but spares keep; a keep below first, such as -1, spares
// nothing. With first 3 and keep 7 the two calls close 3 to 6 and 8 upward. With keep equal to
// first the lower range would be 3 to 2, which the kernel refuses, so the loop below does the
// work.
void CloseFrom(int first, int keep)
{
    // close_range where the kernel has it, else every descriptor up to the limit.
#ifdef SYS_close_range
    if (keep < first)
    {
        if (::syscall(SYS_close_range, first, ~0U, 0) == 0)
        {
            return;
        }
    }
    else if (::syscall(SYS_close_range, first, keep - 1, 0) == 0 &&
             ::syscall(SYS_close_range, keep + 1, ~0U, 0) == 0)
    {
        return;
    }
#endif
    // sysconf may report no limit (-1) or a very large one; the loop then stops at 65536 to keep
    // the number of close calls bounded.
    const long max = ::sysconf(_SC_OPEN_MAX);
    for (int fd = first; fd < (max > 0 && max < 65536 ? max : 65536); ++fd)
    {
        if (fd != keep)
        {
            ::close(fd);
        }
    }
}

// Turns a waitpid status into one number in the way shells do: exit(3) gives 3, death by SIGKILL
// (9) gives 128 + 9 = 137, and a status that is neither gives -1.
int StatusOf(int status)
{
    if (WIFEXITED(status))
    {
        return WEXITSTATUS(status);
    }
    if (WIFSIGNALED(status))
    {
        return 128 + WTERMSIG(status);
    }
    return -1;
}

// Returns a descriptor that poll reports as readable once the process has ended, or -1 where
// headers or kernel lack the call. Run works with -1 too, by looking at the process every 10 ms.
[[nodiscard]] int OpenPidFd(pid_t pid)
{
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    return -1;
#endif
}

// Runs in the child between fork and exec of a background run: only async-signal-safe calls.
// The program gets its own session, and an intermediate child exits at once so that init,
// not the daemon, reaps it.
[[noreturn]] void BackgroundChild(const char* path, char* const* argv, char* const* envp, int nullFd, int errFd)
{
    ::setsid();
    // The intermediate child leads the new session, but the grandchild does not, so the program
    // cannot pick up a controlling terminal by opening one. When this fork fails no errno is
    // written to the pipe; exit status 127 is what tells Run about it.
    const pid_t grandchild = ::fork();
    if (grandchild != 0)
    {
        ::_exit(grandchild < 0 ? 127 : 0);
    }
    ::dup2(nullFd, STDIN_FILENO);
    // errFd must survive until exec, as it carries the error back. It is close-on-exec, so a
    // successful exec closes it and the parent reads end of file.
    CloseFrom(STDERR_FILENO + 1, errFd);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl;
    memset(&dfl, 0, sizeof(dfl));
    dfl.sa_handler = SIG_DFL;
    // An ignored signal stays ignored across exec, so each one is set back to its default here.
    // sigaction refuses SIGKILL and SIGSTOP, which does no harm since their action cannot change.
    for (int sig = 1; sig < NSIG; ++sig)
    {
        ::sigaction(sig, &dfl, nullptr);
    }
    ::execve(path, argv, envp);
    // Saved before the write loop, whose own failures would overwrite errno. An int is far smaller
    // than PIPE_BUF, so it reaches the parent in one piece.
    const int error = errno;
    while (::write(errFd, &error, sizeof(error)) < 0 && errno == EINTR)
    {
    }
    ::_exit(127);
}

// Starts a waited-for run without copying the daemon's address space (a fork of a large
// process spends most of its time copying page tables): the child shares the parent's memory
// until it has exec'd, and exec's error comes back as the result. The child gets its own
// process group, default signal handling, no blocked signal, stdin from /dev/null, stdout
// (and with mergeErrors stderr) into outFd when given, and no other descriptor.
[[nodiscard]] int Spawn(pid_t& pid, const char* path, char* const* argv, char* const* envp, int nullFd, int outFd,
                        bool mergeErrors)
{
    posix_spawnattr_t attr;
    int error = ::posix_spawnattr_init(&attr);
    if (error != 0)
    {
        return error;
    }
    posix_spawn_file_actions_t actions;
    error = ::posix_spawn_file_actions_init(&actions);
    if (error != 0)
    {
        ::posix_spawnattr_destroy(&attr);
        return error;
    }
    sigset_t all;
    sigfillset(&all);
    sigset_t none;
    sigemptyset(&none);
    // Each attribute set below takes effect only when its flag is present here.
    const short flags = POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    error = ::posix_spawnattr_setflags(&attr, flags);
    // Group 0 means a new group whose id is the child's own pid. Run relies on this when it sends
    // SIGKILL to -pid to reach the program's children as well. In this chain the first error is
    // kept and the remaining calls are skipped.
    error = error != 0 ? error : ::posix_spawnattr_setpgroup(&attr, 0);
    error = error != 0 ? error : ::posix_spawnattr_setsigdefault(&attr, &all);
    error = error != 0 ? error : ::posix_spawnattr_setsigmask(&attr, &none);
    error = error != 0 ? error : ::posix_spawn_file_actions_adddup2(&actions, nullFd, STDIN_FILENO);
    if (outFd >= 0)
    {
        error = error != 0 ? error : ::posix_spawn_file_actions_adddup2(&actions, outFd, STDOUT_FILENO);
        if (mergeErrors)
        {
            error = error != 0 ? error : ::posix_spawn_file_actions_adddup2(&actions, outFd, STDERR_FILENO);
        }
    }
    // File actions run in the order they were added, so this must come after the dup2 calls: it
    // closes the originals of nullFd and outFd, which are needed until then.
    error = error != 0 ? error : ::posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    if (error == 0)
    {
        // posix_spawn returns the error number itself, so the result is passed on without a look
        // at errno.
        error = ::posix_spawn(&pid, path, &actions, &attr, argv, envp);
    }
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attr);
    return error;
}

}  // namespace

// A name with a slash is taken as a path and skips the folder search; a bare name gives the first
// executable match in folder order. hostPath is meaningful only when the result is true, because
// it is also used for the candidates that fail.
bool CCommandRunner::FindProgram(const std::string& name, std::string& hostPath)
{
    if (name.empty())
    {
        return false;
    }
    if (name.find('/') != std::string::npos)
    {
        return CRootDir::Resolve(name, hostPath) && IsExecutable(hostPath);
    }
    // This is a copy, so the PATH folders added below do not change the installed policy.
    std::vector<std::string> folders = CHostPolicy::Current()->programFolders;
    if (folders.empty())
    {
        const char* pathEnv = std::getenv("PATH");
        const std::string search = pathEnv != nullptr ? pathEnv : "/usr/sbin:/usr/bin:/sbin:/bin";
        size_t start = 0;
        // The comparison includes size() so that an empty last entry is seen too. "/usr/bin::/bin"
        // (14 characters) gives "/usr/bin", then "." for the empty entry at 9, then "/bin", after
        // which start is 15 and the loop ends. A trailing colon gives "." as well.
        while (start <= search.size())
        {
            size_t end = search.find(':', start);
            if (end == std::string::npos)
            {
                end = search.size();
            }
            folders.push_back(end > start ? search.substr(start, end - start) : ".");
            start = end + 1;
        }
    }
    // Every folder is a unit folder: under a board root the board's programs run, never the host's.
    for (const std::string& folder : folders)
    {
        if (CRootDir::Resolve(folder + "/" + name, hostPath) && IsExecutable(hostPath))
        {
            return true;
        }
    }
    return false;
}

CCommandRunner::Result CCommandRunner::Run(const std::vector<std::string>& argv)
{
    return Run(argv, Options());
}

CCommandRunner::Result CCommandRunner::Run(const std::vector<std::string>& argv, const Options& options)
{
    Result result;
    if (argv.empty())
    {
        CommandRunnerLog().error("Run(): empty argument vector");
        return result;
    }
    const std::string what = options.logAs.empty() ? Describe(argv) : options.logAs;
    std::string path;
    if (!FindProgram(argv[0], path))
    {
        CommandRunnerLog().error("Run(): %s: program not found", what.c_str());
        return result;
    }

    // Everything the child needs is built before it starts (after a fork only async-signal-safe
    // calls run).
    std::vector<char*> args;
    // The program sees argv[0] as the caller wrote it, while the resolved path is what gets
    // executed. The pointers refer into argv, which outlives the start of the child.
    for (const std::string& arg : argv)
    {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    std::vector<std::string> envText;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e)
    {
        // An inherited QVL_ROOT is dropped, so the child gets either the current root, added
        // below, or none, and not two entries for the same variable.
        if (strncmp(*e, "QVL_ROOT=", 9) != 0)
        {
            envText.push_back(*e);
        }
    }
    if (CHostPolicy::Current()->exportRoot && CRootDir::Get() != "/")
    {
        envText.push_back("QVL_ROOT=" + CRootDir::Get());
    }
    // The pointers are taken only after envText is complete: a later push_back could move its
    // strings and leave earlier pointers dangling.
    std::vector<char*> envp;
    for (std::string& e : envText)
    {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);

    int errPipe[2] = {-1, -1};
    int outPipe[2] = {-1, -1};
    const int nullFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    // Nobody stays to drain the pipe of a background run, so captureOutput has no effect there.
    const bool capture = options.captureOutput && !options.background;
    // A background run reports exec's error through a pipe that closes at exec.
    if (nullFd < 0 || (options.background && ::pipe2(errPipe, O_CLOEXEC) != 0) ||
        (capture && ::pipe2(outPipe, O_CLOEXEC) != 0))
    {
        CommandRunnerLog().error("Run(): %s: %s", what.c_str(), strerror(errno));
        // Descriptors that were not opened are still -1 and are skipped. The error is logged first
        // because close may change errno.
        for (int fd : {nullFd, errPipe[0], errPipe[1], outPipe[0], outPipe[1]})
        {
            if (fd >= 0)
            {
                ::close(fd);
            }
        }
        return result;
    }

    int execError = 0;
    pid_t pid = -1;
    if (options.background)
    {
        pid = ::fork();
        if (pid == 0)
        {
            BackgroundChild(path.c_str(), args.data(), envp.data(), nullFd, errPipe[1]);
        }
        if (pid < 0)
        {
            CommandRunnerLog().error("Run(): %s: fork failed: %s", what.c_str(), strerror(errno));
        }
        ::close(errPipe[1]);
    }
    else
    {
        execError = Spawn(pid, path.c_str(), args.data(), envp.data(), nullFd, outPipe[1], options.captureErrors);
    }
    ::close(nullFd);
    // The parent must give up its own write end, otherwise the read end would not reach end of
    // file when the program finishes.
    if (outPipe[1] >= 0)
    {
        ::close(outPipe[1]);
    }
    if (options.background)
    {
        if (pid < 0)
        {
            ::close(errPipe[0]);
            return result;
        }
        // The error pipe closes at exec (close-on-exec) or carries exec's errno.
        ssize_t n;
        // Blocks until the program's exec has succeeded or failed. End of file (n == 0) means no
        // error was reported; otherwise execError now holds the errno sent by BackgroundChild.
        do
        {
            n = ::read(errPipe[0], &execError, sizeof(execError));
        } while (n < 0 && errno == EINTR);
        ::close(errPipe[0]);
        result.started = n == 0;
    }
    else
    {
        // A program that could not be started has been reaped by posix_spawn already.
        result.started = execError == 0;
        if (!result.started)
        {
            if (outPipe[0] >= 0)
            {
                ::close(outPipe[0]);
            }
            CommandRunnerLog().error("Run(): %s: cannot start: %s", what.c_str(), strerror(execError));
            return result;
        }
    }

    // The time limit counts from here, on the steady clock, so setting the wall clock neither
    // shortens nor extends it.
    const auto start = std::chrono::steady_clock::now();
    const int pidFd = options.background ? -1 : OpenPidFd(pid);
    bool exited = false;
    bool lost = false;  // reaped by someone else (SIGCHLD ignored): the status is unknown
    int status = 0;
    // Collects the child and sets exited. With WNOHANG it returns at once and leaves exited false
    // while the program still runs; with 0 it blocks. After exited is set, pid must not be
    // signalled any more, since the number may belong to another process.
    auto reap = [&](int flags)
    {
        pid_t r;
        do
        {
            r = ::waitpid(pid, &status, flags);
        } while (r < 0 && errno == EINTR);
        if (r == pid || (r < 0 && errno == ECHILD))
        {
            exited = true;
            lost = r != pid;
        }
    };

    if (options.background)
    {
        reap(0);  // the intermediate child
    }
    else
    {
        bool pipeOpen = outPipe[0] >= 0;
        char buf[4096];
        // Both conditions count: a program may close its stdout and run on, and output may still
        // be in the pipe after it has ended.
        while (!exited || pipeOpen)
        {
            if (!exited)
            {
                reap(WNOHANG);
            }
            // -1 lets poll sleep until a descriptor has something to report; the steps below
            // shorten it where the loop must wake earlier.
            int wait = -1;
            if (options.timeLimitMs > 0)
            {
                const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
                                       std::chrono::steady_clock::now() - start)
                                       .count();
                if (!exited && spent >= static_cast<long long>(options.timeLimitMs))
                {
                    ::kill(-pid, SIGKILL);
                    ::kill(pid, SIGKILL);
                    reap(0);
                    result.timedOut = true;
                    break;
                }
                // With a limit of 5000 ms and 1000 spent this gives 4000, which stopWhenCancelled
                // cuts to 50; with 4980 spent it gives 20, which stays.
                wait = static_cast<int>(options.timeLimitMs - spent);
            }
            if (options.stopWhenCancelled && !exited)
            {
                if (CThread::IsCancelled())
                {
                    ::kill(-pid, SIGKILL);
                    ::kill(pid, SIGKILL);
                    reap(0);
                    result.cancelled = true;
                    break;
                }
                // Look at the cancel flag again soon.
                wait = wait < 0 || wait > CANCEL_POLL_MS ? CANCEL_POLL_MS : wait;
            }
            if (exited)
            {
                // Gone: take what is already in the pipe; a grandchild holding it open must
                // not keep the caller waiting.
                wait = 0;
            }
            else if (pidFd < 0 && (wait < 0 || wait > 10))
            {
                wait = 10;  // no process descriptor to poll: look again soon
            }
            struct pollfd fds[2];
            nfds_t count = 0;
            if (pipeOpen)
            {
                fds[count++] = {outPipe[0], POLLIN, 0};
            }
            if (pidFd >= 0 && !exited)
            {
                fds[count++] = {pidFd, POLLIN, 0};
            }
            const int ready = count > 0 ? ::poll(fds, count, wait) : 0;
            if (count == 0 && !exited)
            {
                // With neither pipe nor process descriptor there is nothing to poll. Without a
                // limit or cancel flag to watch, a blocking waitpid is enough; otherwise the loop
                // checks and sleeps for the wait worked out above.
                reap(options.timeLimitMs > 0 || options.stopWhenCancelled ? WNOHANG : 0);
                if (!exited)
                {
                    ::poll(nullptr, 0, wait);
                }
                continue;
            }
            if (ready < 0 && errno != EINTR)
            {
                break;
            }
            // The pipe is added first, so it is fds[0] whenever pipeOpen is true. POLLHUP must
            // lead to a read as well, because the read of 0 bytes is what closes this side.
            if (pipeOpen && ready > 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0)
            {
                const ssize_t got = ::read(outPipe[0], buf, sizeof(buf));
                if (got > 0)
                {
                    // Bytes beyond maxOutput are still read, then dropped, so the program does not
                    // block on a full pipe. With maxOutput 1000, 900 stored and 300 read, room is
                    // 100 and 200 bytes are lost.
                    const size_t room = options.maxOutput > result.output.size()
                                            ? options.maxOutput - result.output.size()
                                            : 0;
                    result.output.append(buf, std::min(room, static_cast<size_t>(got)));
                }
                else if (got == 0 || errno != EINTR)
                {
                    pipeOpen = false;
                }
            }
            else if (exited && ready == 0)
            {
                pipeOpen = false;
            }
        }
        if (!exited)
        {
            reap(0);
        }
    }
    if (pidFd >= 0)
    {
        ::close(pidFd);
    }
    if (outPipe[0] >= 0)
    {
        ::close(outPipe[0]);
    }

    if (!result.started)
    {
        CommandRunnerLog().error("Run(): %s: cannot start: %s", what.c_str(), strerror(execError));
        return result;
    }
    // Set before the cancelled and timedOut returns, so a run killed by SIGKILL reports 137 there,
    // along with the output collected so far.
    result.exitStatus = exited && !lost ? StatusOf(status) : -1;
    if (options.background)
    {
        // The intermediate child exits 0 once the program's child is forked.
        result.ok = result.exitStatus == 0;
        // Corrects the earlier guess: when the second fork failed, the pipe closed without an
        // errno and started was set, but the intermediate child's status 127 shows that nothing
        // runs.
        result.started = result.ok;
        result.exitStatus = result.ok ? 0 : -1;
        if (!result.ok)
        {
            CommandRunnerLog().error("Run(): %s: cannot start in the background", what.c_str());
        }
        return result;
    }
    if (result.cancelled)
    {
        CommandRunnerLog().info("Run(): %s: stopped, the calling thread is cancelled", what.c_str());
        return result;
    }
    if (result.timedOut)
    {
        CommandRunnerLog().error("Run(): %s: killed after %u ms", what.c_str(), options.timeLimitMs);
        return result;
    }
    result.ok = result.exitStatus == 0;
    if (!result.ok)
    {
        CommandRunnerLog().warn("Run(): %s: exit status %d", what.c_str(), result.exitStatus);
    }
    return result;
}

}  // namespace XP
