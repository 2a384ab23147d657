/*
 * Listens to the kernel's device events and passes the name of a newly added USB device to the
 * subscribers, stamped with the tick at which it was read. The thread body polls two descriptors:
 * the monitor's, and an eventfd that StopMonitor writes to end the otherwise endless wait. A
 * failed set-up leaves m_monitorFd at -1, and the thread can then still run and be stopped. The
 * body takes no lock on the monitor, so set-up and teardown belong to times when the thread is not
 * running.
 */
#include "usb/UsbEarlyMonitor.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>

#include <log4cpp/Category.hh>

#include "xp/Time.h"

// The eventfd is non-blocking so that the read in StopMonitor returns at once even if the counter
// is zero.
UsbEarlyMonitor::UsbEarlyMonitor()
    : m_wakeFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      m_thread(XP::MakeFunctor(&UsbEarlyMonitor::ProcessMonitorThread, this), "QVL-UsbEarlyMonitor",
               XP::CThread::GetPriority(), XP::CThread::GetPolicy()),
      m_log(log4cpp::Category::getInstance("qvl.usbearlymonitor"))
{
    if (m_wakeFd < 0)
        m_log.error("UsbEarlyMonitor(): eventfd failed, err: %s(%d)", std::strerror(errno), errno);
    (void)InitUdevMonitor();
}

UsbEarlyMonitor::~UsbEarlyMonitor()
{
    // The thread has to end before the monitor it reads is released, and the eventfd is closed
    // last because StopMonitor still writes to it.
    StopMonitor();
    UninitUdevMonitor();
    m_notify.Clear();
    if (m_wakeFd >= 0)
        ::close(m_wakeFd);
}

int UsbEarlyMonitor::InitUdevMonitor()
{
    UninitUdevMonitor();
    m_events = HW::CHardwareSeam::UsbHostBus().OpenDeviceEvents();
    if (!m_events)
    {
        m_log.error("InitUdevMonitor(): could not create udev context");
        return -1;
    }
    // "kernel" selects events as the kernel sends them, before the udev daemon has processed its
    // rules.
    m_monitor = m_events->MonitorFromNetlink("kernel");
    if (!m_monitor)
    {
        m_log.error("InitUdevMonitor(): could not initialize udev monitor");
        UninitUdevMonitor();
        return -1;
    }
    // Set before receiving is enabled, so unwanted events are not queued. The "usb_device" type
    // leaves out the separate events for a device's interfaces.
    if (m_monitor->FilterSubsystemDevtype("usb", "usb_device") < 0)
    {
        m_log.error("InitUdevMonitor(): could not initialize udev monitor filter for \"usb\" subsystem");
        UninitUdevMonitor();
        return -1;
    }
    if (m_monitor->EnableReceiving() < 0)
    {
        m_log.error("InitUdevMonitor(): failed to enable the udev monitor");
        UninitUdevMonitor();
        return -1;
    }
    const int fd = m_monitor->Fd();
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0)
    {
        m_log.error("InitUdevMonitor(): failed to get udev monitor fd flags, err: %s(%d)",
                    std::strerror(errno), errno);
        UninitUdevMonitor();
        return -1;
    }
    // Close-on-exec keeps the socket from leaking into programs this process starts; the flag is
    // set only if it is missing.
    if ((flags & FD_CLOEXEC) == 0 && ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) < 0)
    {
        m_log.error("InitUdevMonitor(): failed to set udev monitor fd flags, err: %s(%d)",
                    std::strerror(errno), errno);
        UninitUdevMonitor();
        return -1;
    }
    // Published last, so a valid descriptor here means that every step above succeeded.
    m_monitorFd = fd;
    return 0;
}

void UsbEarlyMonitor::UninitUdevMonitor()
{
    m_monitorFd = -1;
    // The monitor is released before the context that created it.
    m_monitor.reset();
    m_events.reset();
}

void UsbEarlyMonitor::StartMonitor()
{
    m_log.debug("StartMonitor(): start usb early monitor");
    if (!m_thread.Run())
        m_log.error("StartMonitor(): cannot start thread %s", m_thread.GetName().c_str());
}

void UsbEarlyMonitor::StopMonitor()
{
    m_log.debug("StopMonitor(): stop usb early monitor");
    const uint64_t one = 1;
    // The counter stays readable until it is read, so the wake-up is not lost if the thread has
    // yet to enter poll.
    if (m_wakeFd >= 0 && ::write(m_wakeFd, &one, sizeof(one)) != sizeof(one))
        m_log.error("StopMonitor(): cannot wake the thread, err: %s(%d)", std::strerror(errno), errno);
    m_thread.Cancel();
    // Consumed once the thread is gone, so a wait after a later start waits again.
    uint64_t count = 0;
    // The negation uses the result, since a plain cast to void does not silence GCC's
    // unused-result warning.
    if (m_wakeFd >= 0)
        (void)!::read(m_wakeFd, &count, sizeof(count));
}

size_t UsbEarlyMonitor::SubscribeNotifyMsg(const NotifyFunctor_t& functor)
{
    return m_notify.Subscribe(functor);
}

size_t UsbEarlyMonitor::UnsubscribeNotifyMsg(const NotifyFunctor_t& functor)
{
    return m_notify.Unsubscribe(functor);
}

bool UsbEarlyMonitor::ProcessMonitorThread()
{
    // Without a device monitor its entry is -1, which poll skips: the thread waits for the stop.
    pollfd fds[2] = {{m_monitorFd, POLLIN, 0}, {m_wakeFd, POLLIN, 0}};
    const int rc = ::poll(fds, 2, -1);
    if (rc < 0)
    {
        if (errno == EINTR)
        {
            m_log.debug("ProcessMonitorThread(): temporary failure");
            return true;
        }
        m_log.error("ProcessMonitorThread(): poll failed, err: %s(%d)", std::strerror(errno), errno);
        return false;
    }
    // Tested before the monitor's entry, so a stop takes precedence over a device event that is
    // pending at the same time.
    if ((fds[1].revents & POLLIN) != 0)
        return true;  // stopping: the Cancel in progress ends the thread after this call
    if ((fds[0].revents & POLLIN) == 0)
        return true;
    ReceiveEvent();
    return true;
}

void UsbEarlyMonitor::ReceiveEvent()
{
    HW::DeviceEvent event;
    if (!m_monitor->Receive(event))
        return;
    if (event.action.empty())
    {
        m_log.warn("ProcessMonitorThread(): failed to get udev action");
        return;
    }
    // Compares the first three characters, so "add" passes while "remove" and "change" are
    // dropped.
    if (event.action.compare(0, 3, "add") != 0)
        return;
    if (event.sysName.empty())
    {
        m_log.warn("ProcessMonitorThread(): add event without a system name ignored");
        return;
    }
    // The tick is taken before the subscribers run, so the time they spend does not shift it.
    UsbEarlyNotifyMsg_t msg{event.sysName, XP::Time::GetTicks1K()};
    try
    {
        m_notify.Fire(msg);
    }
    catch (const std::exception& e)
    {
        m_log.error("ProcessMonitorThread(): a subscriber failed: %s", e.what());
    }
}
