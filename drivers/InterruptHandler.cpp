#include "drivers/InterruptHandler.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include <log4cpp/Category.hh>

InterruptHandler::InterruptHandler(const std::string& device)
    : m_Device(device), m_Log(log4cpp::Category::getInstance("qvl.interrupthandler"))
{
    // Logs and carries on: after a failed Init every wait fails at once (see the header).
    static_cast<void>(Init());
}

InterruptHandler::~InterruptHandler()
{
    Uninit();
}

bool InterruptHandler::Init()
{
    errno = 0;
    m_Line = HW::CHardwareSeam::OpenInterrupt(m_Device);
    if (!m_Line || m_Line->Fd() < 0)
    {
        const int err = errno != 0 ? errno : ENODEV;
        m_Log.error("Init(): Open %s failed, err %d(%s)", m_Device.c_str(), err, strerror(err));
        m_Line.reset();
        return false;
    }
    m_EventFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_EventFd < 0)
    {
        const int err = errno;
        m_Log.error("Init(): Create eventfd failed, err %d(%s)", err, strerror(err));
        m_Line.reset();
        m_EventFd = -1;
        return false;
    }
    m_PollFds[0] = {m_Line->Fd(), POLLIN, 0};
    m_PollFds[1] = {m_EventFd, POLLIN, 0};
    // A refused enable is logged by EnableInterrupt; the line stays open, and the waits
    // that then time out show the caller that no interrupt comes.
    static_cast<void>(EnableInterrupt());
    return true;
}

void InterruptHandler::Uninit()
{
    m_Line.reset();
    if (m_EventFd != -1)
    {
        close(m_EventFd);
        m_EventFd = -1;
    }
}

bool InterruptHandler::EnableInterrupt()
{
    if (!m_Line)
    {
        m_Log.error("EnableInterrupt(): Invalid irq fd");
        return false;
    }
    errno = 0;
    if (!m_Line->Enable())
    {
        const int err = errno;
        m_Log.error("EnableInterrupt(): Enable interrupt failed, err %d(%s)", err, strerror(err));
        return false;
    }
    return true;
}

bool InterruptHandler::WaitForInterrupt(int timeout)
{
    if (!m_Line || m_EventFd == -1)
    {
        m_Log.error("WaitForInterrupt(): Invalid irq or event fd");
        return false;
    }
    m_PollFds[0].revents = 0;
    m_PollFds[1].revents = 0;
    const int ready = poll(m_PollFds, 2, timeout);
    if (ready < 0)
    {
        const int err = errno;
        if (err != EINTR)
        {
            m_Log.error("WaitForInterrupt(): Poll failed, err %d(%s)", err, strerror(err));
        }
        return false;
    }
    if (ready == 0)
    {
        m_Log.warn("WaitForInterrupt(): Time out! No data arrived within %d ms", timeout);
        return false;
    }
    // The interrupt is looked at first: a cancel arriving with it stays pending for the
    // next wait, so neither is lost.
    if (m_PollFds[0].revents & POLLIN)
    {
        uint32_t count = 0;
        errno = 0;
        bool result = m_Line->Wait(0, count) == 1;
        if (!result)
        {
            const int err = errno;
            m_Log.error("WaitForInterrupt(): Read interrupt failed, err %d(%s)", err, strerror(err));
        }
        // Re-armed either way; a refused re-arm is logged and shows as the next wait's
        // time-out.
        static_cast<void>(EnableInterrupt());
        return result;
    }
    if (m_PollFds[1].revents & POLLIN)
    {
        uint64_t value = 0;
        if (read(m_EventFd, &value, sizeof(value)) != static_cast<ssize_t>(sizeof(value)))
        {
            const int err = errno;
            m_Log.error("WaitForInterrupt(): Read event fd failed, err %d(%s)", err, strerror(err));
            return false;
        }
        return true;
    }
    return true;
}

void InterruptHandler::Signal()
{
    if (m_EventFd == -1)
    {
        m_Log.error("Signal(): Invalid event fd");
        return;
    }
    const uint64_t one = 1;
    if (write(m_EventFd, &one, sizeof(one)) != static_cast<ssize_t>(sizeof(one)))
    {
        const int err = errno;
        m_Log.error("Signal(): Write event fd failed, err %d(%s)", err, strerror(err));
    }
}
