/*
 * Models an interrupt line that masks itself whenever it fires. Pulse delivers at once if the line
 * is armed and otherwise leaves a pending mark, which the next Enable delivers instead of arming.
 * Delivery raises the count and signals the eventfd of each open handle, all under one mutex.
 */
#include "sim/SimInterruptLine.h"

#include <sys/eventfd.h>

#include <cerrno>

#include <log4cpp/Category.hh>

#include "sim/SimInterruptHandle.h"

namespace
{
log4cpp::Category& InterruptLineLog()
{
    return log4cpp::Category::getInstance("qvl.sim.SimInterruptLine");
}
}  // namespace

SimInterruptLine::SimInterruptLine(std::string devicePath) : m_path(std::move(devicePath)) {}

std::unique_ptr<HW::IInterruptLine> SimInterruptLine::Open()
{
    const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0)
    {
        InterruptLineLog().error("Open(): eventfd for %s failed, errno %d", m_path.c_str(), errno);
        return nullptr;
    }
    // The handle takes over fd and shares ownership of the line, which must itself be held by a
    // shared_ptr.
    return std::make_unique<SimInterruptHandle>(shared_from_this(), fd);
}

// The caller must hold m_mutex; it is not recursive, so locking here would deadlock.
void SimInterruptLine::Deliver()
{
    ++m_count;
    for (const int fd : m_listeners)
        ::eventfd_write(fd, 1);
}

void SimInterruptLine::Pulse()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_armed)
    {
        // A flag, not a counter: three pulses while masked give one delivery.
        m_pending = true;
        return;
    }
    // Masked again before delivery, so the next pulse waits for Enable.
    m_armed = false;
    Deliver();
}

void SimInterruptLine::Enable()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_pending)
    {
        // The line was raised while masked: it fires as soon as it is unmasked and masks again.
        m_pending = false;
        Deliver();
        // m_armed stays false here. From a count of 0 with nothing pending, Enable, Pulse, Pulse,
        // Enable ends at count 2 with the line masked, and another Enable is needed to arm it.
        return;
    }
    m_armed = true;
}

uint32_t SimInterruptLine::Count() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_count;
}

bool SimInterruptLine::Armed() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_armed;
}

bool SimInterruptLine::Pending() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_pending;
}

void SimInterruptLine::AddListener(int eventFd)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // A handle opened after a delivery is not signalled for it.
    m_listeners.insert(eventFd);
}

void SimInterruptLine::RemoveListener(int eventFd)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_listeners.erase(eventFd);
}
