#include "testing/ChildProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

ChildProcess::ChildProcess(const std::vector<std::string>& argv, int in, int out)
{
    std::vector<std::string> copy = argv;
    std::vector<char*> args;
    for (std::string& arg : copy)
        args.push_back(arg.data());
    args.push_back(nullptr);
    const pid_t parent = ::getpid();
    m_Pid = ::fork();
    if (m_Pid < 0)
        throw std::runtime_error("ChildProcess: cannot start " + argv.at(0) + ": " + std::strerror(errno));
    if (m_Pid != 0)
        return;
    // Child: only async-signal-safe calls from here on.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlive a crashed test
    if (::getppid() != parent)
        ::_exit(127);
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(in >= 0 ? in : null, 0);
    ::dup2(out >= 0 ? out : null, 1);
    ::execvp(args[0], args.data());
    ::_exit(127);
}

ChildProcess::~ChildProcess()
{
    Stop();
}

void ChildProcess::Stop()
{
    if (m_Pid <= 0)
        return;
    ::kill(m_Pid, SIGTERM);
    ::waitpid(m_Pid, nullptr, 0);
    m_Pid = -1;
}
