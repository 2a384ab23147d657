/*
 * Waits for interrupts on a UIO device node and re-enables them. Wait does not re-enable the
 * interrupt itself, so the caller calls Enable again once it has served the device.
 */
#include "hw/CUioInterruptLine.h"

#include <poll.h>

#include <cerrno>
#include <cstring>

#include <log4cpp/Category.hh>

namespace HW
{

namespace
{
log4cpp::Category& UioInterruptLineLog()
{
    return log4cpp::Category::getInstance("qvl.hw.CUioInterruptLine");
}
}  // namespace

std::unique_ptr<CUioInterruptLine> CUioInterruptLine::Open(const std::string& devicePath)
{
    std::unique_ptr<CUioInterruptLine> line(new CUioInterruptLine());
    if (!line->m_file.Open(devicePath, XP::CFile::MODE_READ_WRITE, XP::CFile::ACCESS_OPEN_EXISTING))
        return nullptr;
    return line;
}

bool CUioInterruptLine::Enable()
{
    const uint32_t one = 1;
    // UIO accepts only a write of exactly four bytes, hence the fixed-width type.
    if (m_file.Write(&one, sizeof(one)) != static_cast<ssize_t>(sizeof(one)))
    {
        UioInterruptLineLog().error("Enable(): write to %s failed: %s", m_file.GetPath().c_str(),
                                    std::strerror(errno));
        return false;
    }
    return true;
}

// Returns 1 with the new count, 0 on timeout or -1 on failure; count is written only for 1. UIO's
// count is a running total, so 5 followed by 8 means three interrupts in between.
int CUioInterruptLine::Wait(int timeoutMs, uint32_t& count)
{
    pollfd pfd{m_file.GetFd(), POLLIN, 0};
    int ready;
    do
    {
        // A signal restarts the poll and is not reported as a failure.
        ready = ::poll(&pfd, 1, timeoutMs);
    } while (ready < 0 && errno == EINTR);
    if (ready == 0)
        return 0;
    uint32_t value = 0;
    if (ready < 0 || m_file.Read(&value, sizeof(value)) != static_cast<ssize_t>(sizeof(value)))
    {
        UioInterruptLineLog().error("Wait(): %s failed: %s", m_file.GetPath().c_str(), std::strerror(errno));
        return -1;
    }
    count = value;
    return 1;
}

}  // namespace HW
