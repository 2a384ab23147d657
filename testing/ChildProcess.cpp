/*
 * Runs one outside program at a time by fork and exec, with its output going to files that can be
 * read at any moment. Start records the pid, and Stop, Wait, HasEnded and the destructor all
 * collect the child through waitpid. A positive m_pid means a child not yet reaped; once it is
 * reaped, m_pid is -1 and m_status keeps the result for later calls.
 */
#include "testing/ChildProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "testing/Eventually.h"

namespace
{
// A file that does not exist yet reads as an empty string, so output can be asked for before any
// start.
std::string ReadAll(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}
}  // namespace

ChildProcess::ChildProcess() : m_folder("qvl-child") {}

ChildProcess::~ChildProcess()
{
    // The check also keeps -1 away from kill, where it would mean every process the caller may
    // signal. The child is signalled by pid as well as by group, since it may not have reached
    // setpgid yet.
    if (m_pid > 0)
    {
        // Its whole group too: a tool may run helpers of its own (tshark its dumpcap).
        ::kill(-m_pid, SIGKILL);
        ::kill(m_pid, SIGKILL);
        (void)Reap(std::chrono::milliseconds(5000));
    }
}

bool ChildProcess::Start(const std::vector<std::string>& argv, int in, int stdoutFd)
{
    if (m_pid > 0 || argv.empty())
    {
        m_error = m_pid > 0 ? "a child is still running" : "no program";
        return false;
    }
    const std::string out = m_folder.Path() + "/stdout";
    const std::string err = m_folder.Path() + "/stderr";
    std::vector<char*> args;
    for (const auto& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    // Opened before the fork: the child only dups and execs.
    const int outFd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int errFd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int nullFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (outFd < 0 || errFd < 0 || nullFd < 0)
    {
        m_error = std::string("cannot open the output files: ") + std::strerror(errno);
        for (int fd : {outFd, errFd, nullFd})
            if (fd >= 0)
                ::close(fd);
        return false;
    }
    // The child leads its own process group, so a signal to -pid reaches its helpers. If exec
    // fails the child exits with 127, so Start still returns true and the status shows up in Wait.
    const pid_t pid = ::fork();
    if (pid == 0)
    {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::dup2(in >= 0 ? in : nullFd, 0);
        ::dup2(stdoutFd >= 0 ? stdoutFd : outFd, 1);
        ::dup2(errFd, 2);
        ::setpgid(0, 0);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    ::close(outFd);
    ::close(errFd);
    ::close(nullFd);
    if (pid < 0)
    {
        m_error = std::string("fork: ") + std::strerror(errno);
        return false;
    }
    m_pid = pid;
    m_status = -1;
    return true;
}

int ChildProcess::Run(const std::vector<std::string>& argv, std::chrono::milliseconds limit)
{
    if (!Start(argv))
        return -1;
    return Wait(limit);
}

bool ChildProcess::RunTool(const std::vector<std::string>& argv, std::string* out)
{
    ChildProcess tool;
    const int status = tool.Run(argv);
    if (status != 0)
    {
        // Error() explains a tool that was never started, Stderr() one that ran and failed.
        ADD_FAILURE() << argv.front() << " ended with " << status << ": " << tool.Error() << tool.Stderr();
        return false;
    }
    if (out != nullptr)
        *out = tool.Stdout();
    return true;
}

std::string ChildProcess::Stdout() const
{
    return ReadAll(m_folder.Path() + "/stdout");
}

std::string ChildProcess::Stderr() const
{
    return ReadAll(m_folder.Path() + "/stderr");
}

bool ChildProcess::WaitForStdout(const std::string& text, std::chrono::milliseconds limit) const
{
    // Each poll reads the whole file again, so text written before the call counts too.
    return Eventually([&] { return Stdout().find(text) != std::string::npos; }, limit,
                      std::chrono::milliseconds(10));
}

bool ChildProcess::WaitForStderr(const std::string& text, std::chrono::milliseconds limit) const
{
    return Eventually([&] { return Stderr().find(text) != std::string::npos; }, limit,
                      std::chrono::milliseconds(10));
}

int ChildProcess::Stop(int signal, std::chrono::milliseconds limit)
{
    // A child already reaped is not signalled again; its kept status is returned.
    if (m_pid <= 0)
        return m_status;
    ::kill(m_pid, signal);
    return Reap(limit);
}

int ChildProcess::Wait(std::chrono::milliseconds limit)
{
    if (m_pid <= 0)
        return m_status;
    return Reap(limit);
}

bool ChildProcess::HasEnded()
{
    int status = 0;
    if (m_pid > 0 && ::waitpid(m_pid, &status, WNOHANG) == m_pid)
    {
        Reaped(status);
    }
    return m_pid <= 0;
}

void ChildProcess::Reaped(int status)
{
    m_pid = -1;
    // A child ended by SIGTERM (15) gives 128 + 15 = 143.
    m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int ChildProcess::Reap(std::chrono::milliseconds limit)
{
    int status = 0;
    // The poll that succeeds also reaps the child, so its status must be kept right away: the pid
    // cannot be waited for again.
    const bool ended = Eventually([&] { return ::waitpid(m_pid, &status, WNOHANG) == m_pid; }, limit,
                                  std::chrono::milliseconds(5));
    if (!ended)
    {
        // Its whole group: a wrapper (ip netns exec) may have left the real program running.
        ::kill(-m_pid, SIGKILL);
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, &status, 0);
        m_pid = -1;
        // Set by hand, as the status of the forced kill would read as 137 and hide that the limit
        // ran out.
        m_status = -1;
        return -1;
    }
    Reaped(status);
    return m_status;
}
