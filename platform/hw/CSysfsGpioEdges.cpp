/*
 * Opens a GPIO value file and lets an event loop wait on it: the caller polls Fd() for Events()
 * and calls Acknowledge after each wake-up, since otherwise the next poll would report the same
 * edge again.
 */
#include "hw/CSysfsGpioEdges.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <log4cpp/Category.hh>

namespace HW
{

namespace
{
log4cpp::Category& SysfsGpioEdgesLog()
{
    return log4cpp::Category::getInstance("qvl.hw.CSysfsGpioEdges");
}
}  // namespace

std::unique_ptr<CSysfsGpioEdges> CSysfsGpioEdges::Open(const std::string& valuePath)
{
    std::unique_ptr<CSysfsGpioEdges> edges(new CSysfsGpioEdges());
    if (!edges->m_file.Open(valuePath, XP::CFile::MODE_READ, XP::CFile::ACCESS_OPEN_EXISTING))
        return nullptr;
    return edges;
}

short CSysfsGpioEdges::Events() const
{
    return POLLPRI;
}

bool CSysfsGpioEdges::Acknowledge()
{
    // The level read is dropped, because only the read itself matters. The seek is needed since
    // the previous read left the offset at the end of the file.
    char level[16];
    if (::lseek(m_file.GetFd(), 0, SEEK_SET) < 0 || ::read(m_file.GetFd(), level, sizeof(level)) < 0)
    {
        SysfsGpioEdgesLog().error("Acknowledge: reading %s failed: %s", m_file.GetPath().c_str(),
                                  std::strerror(errno));
        return false;
    }
    return true;
}

}  // namespace HW
