/*
 * Calls a function from a background thread whenever an entry of the wanted name changes in a
 * folder. Start splits the path into folder and name, opens an inotify descriptor and an eventfd,
 * and launches Run, which sleeps on both. Stop signals the eventfd, joins the thread and only then
 * closes the descriptors, so Run never polls a closed one.
 */
#include "sim/SimFileWatch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace
{
// IN_MODIFY fires while a writer still has the file open and IN_CLOSE_WRITE when it is done, so
// one save can cause several calls.
constexpr uint32_t WATCHED = IN_CLOSE_WRITE | IN_MODIFY | IN_CREATE | IN_MOVED_TO | IN_DELETE;
}  // namespace

SimFileWatch::SimFileWatch(std::function<void()> changed) : m_Changed(std::move(changed)) {}

SimFileWatch::~SimFileWatch()
{
    Stop();
}

bool SimFileWatch::Start(const std::string& hostPath, std::string* error)
{
    // Assigning to a joinable std::thread ends the process, so a running watch is stopped first.
    Stop();
    const size_t slash = hostPath.rfind('/');
    // The folder is watched because a watch on the file itself would be lost when it is replaced.
    // "/a/b" gives "/a" and "b", "/b" gives "/" and "b", "b" gives "." and "b".
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : hostPath.substr(0, slash);
    const std::string name = slash == std::string::npos ? hostPath : hostPath.substr(slash + 1);
    m_Notify = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    m_Stop = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_Notify < 0 || m_Stop < 0 || ::inotify_add_watch(m_Notify, folder.c_str(), WATCHED) < 0)
    {
        // The text is built before Stop, whose close calls may change errno.
        if (error != nullptr)
            *error = "cannot watch " + folder + ": " + std::strerror(errno);
        Stop();
        return false;
    }
    m_Thread = std::thread([this, name] { Run(name); });
    return true;
}

void SimFileWatch::Stop()
{
    if (m_Thread.joinable())
    {
        const uint64_t one = 1;
        // Run never reads this counter, so the signal holds even if it comes while the function is
        // running.
        static_cast<void>(::write(m_Stop, &one, sizeof one));
        m_Thread.join();
    }
    for (int* fd : {&m_Notify, &m_Stop})
    {
        if (*fd >= 0)
            ::close(*fd);
        *fd = -1;
    }
}

void SimFileWatch::Run(const std::string& name)
{
    // Events are whole in one read; this holds many of them.
    alignas(inotify_event) char buffer[4096];
    pollfd fds[2] = {{m_Notify, POLLIN, 0}, {m_Stop, POLLIN, 0}};
    for (;;)
    {
        if (::poll(fds, 2, -1) < 0)
        {
            if (errno == EINTR)
                continue;
            return;
        }
        if ((fds[1].revents & POLLIN) != 0)
            return;
        // All events drained in one wake-up lead to a single call.
        bool changed = false;
        for (ssize_t got; (got = ::read(m_Notify, buffer, sizeof buffer)) > 0;)
        {
            for (ssize_t at = 0; at < got;)
            {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                // len is 0 for events on the folder itself, which carry no name.
                changed = changed || (event->len > 0 && name == event->name);
                // Records vary in size: len counts the name with its padding.
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        if (changed)
            m_Changed();
    }
}
