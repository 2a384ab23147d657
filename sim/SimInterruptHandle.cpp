/*
 * Lets a driver sleep until its interrupt line fires. The handle registers its eventfd with the
 * line for as long as it lives; the line signals it, and Wait turns that into 1 with the line's
 * count, 0 when nothing came, or -1 on failure.
 */
#include "sim/SimInterruptHandle.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

#include <log4cpp/Category.hh>

#include "sim/SimInterruptLine.h"

namespace
{
log4cpp::Category& InterruptHandleLog()
{
    return log4cpp::Category::getInstance("qvl.sim.SimInterruptHandle");
}
}  // namespace

SimInterruptHandle::SimInterruptHandle(std::shared_ptr<SimInterruptLine> line, int eventFd)
    : m_line(std::move(line)), m_fd(eventFd)
{
    m_line->AddListener(m_fd);
}

SimInterruptHandle::~SimInterruptHandle()
{
    // Unregistered before closing, so the line cannot signal a reused descriptor number.
    m_line->RemoveListener(m_fd);
    ::close(m_fd);
}

bool SimInterruptHandle::Enable()
{
    m_line->Enable();
    return true;
}

int SimInterruptHandle::Wait(int timeoutMs, uint32_t& count)
{
    pollfd pfd{m_fd, POLLIN, 0};
    int ready;
    do
    {
        // A signal restarts the wait with the full timeout, so the call can last longer than
        // timeoutMs.
        ready = ::poll(&pfd, 1, timeoutMs);
    } while (ready < 0 && errno == EINTR);
    if (ready < 0)
    {
        InterruptHandleLog().error("Wait(): poll on %s failed, errno %d", m_line->Path().c_str(), errno);
        return -1;
    }
    if (ready == 0)
        return 0;
    eventfd_t value = 0;
    // The read empties the counter, so several interrupts since the last Wait are reported as one.
    if (::eventfd_read(m_fd, &value) != 0)
    {
        // Another thread consumed it between poll and read: nothing arrived for us.
        if (errno == EAGAIN)
            return 0;
        InterruptHandleLog().error("Wait(): read on %s failed, errno %d", m_line->Path().c_str(), errno);
        return -1;
    }
    // This is the line's running total; comparing it with the previous one shows how many were
    // merged.
    count = m_line->Count();
    return 1;
}
