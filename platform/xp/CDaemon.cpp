/*
 * Puts the process in the background if asked, keeps its pid file, and turns SIGTERM and SIGINT
 * into a return from Block. The constructor's order matters: Detach forks first, so that the pid
 * written to the file is that of the surviving child. The signals are blocked there because
 * sigwait in Block needs them blocked, and the destructor removes the file.
 */
#include "xp/CDaemon.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>
#include <log4cpp/Category.hh>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace XP
{

namespace
{

log4cpp::Category& DaemonLog()
{
    return log4cpp::Category::getInstance("qvl.xp.CDaemon");
}

void Detach()
{
    const pid_t pid = fork();
    if (pid < 0)
    {
        DaemonLog().error("CDaemon(): fork failed: %s; staying in the foreground", strerror(errno));
        return;
    }
    if (pid > 0)
    {
        // _exit skips exit handlers and stdio flushing, which belong to the child that carries on.
        _exit(0);
    }
    if (setsid() < 0)
    {
        DaemonLog().error("CDaemon(): setsid failed: %s", strerror(errno));
    }
    const int null = open("/dev/null", O_RDWR);
    if (null >= 0)
    {
        dup2(null, STDIN_FILENO);
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        // If a standard descriptor was closed at the start, open may have returned 0, 1 or 2;
        // closing it would undo the redirection.
        if (null > STDERR_FILENO)
        {
            close(null);
        }
    }
}

}  // namespace

CDaemon::CDaemon(bool detach, const std::string& pidFile) : m_PidFile(pidFile)
{
    if (detach)
    {
        Detach();
    }
    sigemptyset(&m_StopSignals);
    sigaddset(&m_StopSignals, SIGTERM);
    sigaddset(&m_StopSignals, SIGINT);
    const int rc = pthread_sigmask(SIG_BLOCK, &m_StopSignals, nullptr);
    if (rc != 0)
    {
        // pthread functions return the error number instead of setting errno, hence strerror(rc).
        DaemonLog().error("CDaemon(): pthread_sigmask failed: %s", strerror(rc));
    }
    if (!m_PidFile.empty())
    {
        std::ofstream file(m_PidFile, std::ios::trunc);
        // A file that was created is removed again by the destructor, even when writing failed.
        m_PidFileWritten = file.is_open();
        file << getpid() << "\n";
        file.close();
        if (!file)
        {
            DaemonLog().error("CDaemon(): cannot write pid file %s: %s", m_PidFile.c_str(), strerror(errno));
        }
    }
}

CDaemon::~CDaemon()
{
    if (m_PidFileWritten)
    {
        unlink(m_PidFile.c_str());
    }
    // The stop signals stay blocked: a second SIGTERM arriving while the process winds down
    // must not kill it half-way through its teardown.
}

int CDaemon::Block()
{
    int signal = 0;
    const int rc = sigwait(&m_StopSignals, &signal);
    if (rc != 0)
    {
        DaemonLog().error("Block(): sigwait failed: %s", strerror(rc));
        return -1;
    }
    DaemonLog().info("Block(): stopping on signal %d", signal);
    return signal;
}

}  // namespace XP
