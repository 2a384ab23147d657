/*
 * Queues input reports from the simulated bus for one open HID interface and hands them to a
 * reader one at a time. Deliver and Disconnect change the queue and the gone flag under m_mutex
 * and wake ReadTimeout, which waits on both. A failing call leaves its text in m_error for
 * Error().
 */
#include "sim/models/SimHidHandle.h"

#include <algorithm>
#include <cstring>

#include "sim/models/SimUsbBus.h"
#include "xp/CClock.h"

SimHidHandle::SimHidHandle(SimUsbBus& bus, std::string busId, uint8_t interfaceNumber, bool hasDescriptor,
                           std::vector<uint8_t> descriptor)
    : m_bus(bus),
      m_busId(std::move(busId)),
      m_interfaceNumber(interfaceNumber),
      m_hasDescriptor(hasDescriptor),
      m_descriptor(std::move(descriptor))
{
    // Last step of construction: from here on the bus may deliver, and the queue and mutex already
    // exist.
    m_bus.Register(this);
}

SimHidHandle::~SimHidHandle()
{
    m_bus.Unregister(this);
}

int SimHidHandle::GetReportDescriptor(uint8_t* data, size_t size)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_hasDescriptor || m_gone)
    {
        m_error = m_gone ? "No such device" : "Input/output error";
        return -1;
    }
    const size_t count = std::min(size, m_descriptor.size());
    std::memcpy(data, m_descriptor.data(), count);
    return static_cast<int>(count);
}

int SimHidHandle::ReadTimeout(uint8_t* data, size_t length, int timeoutMs)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // A negative time-out waits until a report or the unplugging; 0 or more sets a deadline.
    const int64_t deadline = timeoutMs < 0 ? XP::CClock::NO_DEADLINE
                                           : XP::CClock::DeadlineAfterMs(static_cast<uint32_t>(timeoutMs));
    static_cast<void>(
        XP::CClock::WaitUntil(lock, m_cv, deadline, [&] { return !m_reports.empty() || m_gone; }));
    // An empty queue means either the time-out (0) or an unplugged device (-1).
    if (m_reports.empty())
    {
        if (!m_gone)
            return 0;
        m_error = "No such device";
        return -1;
    }
    // The whole report leaves the queue even when cut: 64 bytes read into 8 lose the other 56.
    const std::vector<uint8_t> report = std::move(m_reports.front());
    m_reports.pop_front();
    const size_t count = std::min(length, report.size());
    std::memcpy(data, report.data(), count);
    return static_cast<int>(count);
}

int SimHidHandle::SetNonBlocking(bool)
{
    // Reads here always carry their own time-out, as hid_read_timeout's do.
    return 0;
}

std::string SimHidHandle::Error() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_error;
}

void SimHidHandle::Deliver(const std::vector<uint8_t>& report)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_gone || m_reports.size() >= kQueueLimit)
        return;
    m_reports.push_back(report);
    m_cv.notify_all();
}

void SimHidHandle::Disconnect()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_gone = true;
    m_cv.notify_all();
}
