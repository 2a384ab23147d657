/*
 * Queues the bus events that pass the filters and signals them through a non-blocking eventfd, so
 * a caller can poll one descriptor and then drain the queue. The constructor registers with the
 * bus, events arrive through Push, and Receive takes out the oldest. Queue and eventfd change
 * under the same mutex, which keeps the descriptor's readable state in step with the queue.
 */
#include "sim/models/SimUsbEventMonitor.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "sim/models/SimUsbBus.h"

SimUsbEventMonitor::SimUsbEventMonitor(SimUsbBus& bus)
    : m_bus(bus), m_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
    m_bus.Register(this);
}

SimUsbEventMonitor::~SimUsbEventMonitor()
{
    m_bus.Unregister(this);
    if (m_fd >= 0)
        ::close(m_fd);
}

int SimUsbEventMonitor::FilterSubsystemDevtype(const std::string& subsystem, const std::string& devType)
{
    if (subsystem.empty())
        return -EINVAL;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_filters.emplace_back(subsystem, devType);
    return 0;
}

int SimUsbEventMonitor::EnableReceiving()
{
    if (m_fd < 0)
        return -EMFILE;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_receiving = true;
    return 0;
}

int SimUsbEventMonitor::Fd() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_receiving ? m_fd : -1;
}

bool SimUsbEventMonitor::Receive(HW::DeviceEvent& event)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_events.empty())
        return false;
    event = m_events.front();
    m_events.pop_front();
    // One read resets the whole eventfd counter, so it waits for the last event: after three
    // pushes the first two receives must leave the descriptor readable.
    if (m_events.empty())
    {
        uint64_t count = 0;
        (void)!::read(m_fd, &count, sizeof(count));
    }
    return true;
}

void SimUsbEventMonitor::Push(const HW::DeviceEvent& event)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_receiving)
        return;
    // Without filters the event passes; otherwise one match is enough, and an empty devType
    // matches on the subsystem alone.
    bool passes = m_filters.empty();
    for (const auto& filter : m_filters)
        passes = passes || (filter.first == event.subsystem &&
                            (filter.second.empty() || filter.second == event.devType));
    if (!passes)
        return;
    m_events.push_back(event);
    const uint64_t one = 1;
    (void)!::write(m_fd, &one, sizeof(one));
}
