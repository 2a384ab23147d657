#pragma once
// Reports USB devices as soon as the kernel creates them: every "add" among the kernel's device
// events of subsystem "usb", device type "usb_device", becomes a UsbEarlyNotifyMsg_t to the
// subscribers, whether or not the USB library ever reports the device. Keeps no device list.
//
// Lifecycle: built (device monitor open, or absent after a failed set-up, logged; nothing retries
// it) -> StartMonitor (thread "QVL-UsbEarlyMonitor" running) -> StopMonitor -> destroyed. With no
// device monitor the thread waits until stopped and reports nothing. A failed wait other than an
// interruption ends the thread (logged); it is not restarted.
//
// Threads: messages are published on "QVL-UsbEarlyMonitor", created at the creating thread's
// priority and policy; subscribers run synchronously there and must not block for long.
// Subscribe before StartMonitor and unsubscribe after StopMonitor.

#include <cstddef>
#include <memory>

#include "hw/HardwareSeam.h"
#include "usb/UsbCommon.h"
#include "xp/CDelegate.h"
#include "xp/CThread.h"
#include "xp/CUncopyable.h"

namespace log4cpp
{
class Category;
}

class UsbEarlyMonitor : private XP::CUncopyable
{
public:
    using NotifyFunctor_t = XP::CFunctor<void(const UsbEarlyNotifyMsg_t&)>;

    UsbEarlyMonitor();
    ~UsbEarlyMonitor();

    // 0 when the device monitor is open and receiving; -1 (one log line naming the failed step)
    // with everything undone otherwise.
    [[nodiscard]] int InitUdevMonitor();
    // Releases the device monitor and its context.
    void UninitUdevMonitor();

    void StartMonitor();
    void StopMonitor();

    size_t SubscribeNotifyMsg(const NotifyFunctor_t& functor);
    size_t UnsubscribeNotifyMsg(const NotifyFunctor_t& functor);

private:
    // One wait for the device monitor's descriptor and one event read.
    bool ProcessMonitorThread();
    void ReceiveEvent();

    // Made and released on the owner's thread while the thread is not running.
    std::unique_ptr<HW::IDeviceEvents> m_events;
    std::unique_ptr<HW::IDeviceEventMonitor> m_monitor;
    int m_monitorFd = -1;
    // An eventfd StopMonitor signals, so the thread's wait without time-out ends: a poll is no XP
    // wait that a Cancel could cut short.
    int m_wakeFd = -1;
    XP::CThread m_thread;
    log4cpp::Category& m_log;
    XP::CDelegate<void(const UsbEarlyNotifyMsg_t&)> m_notify;  // locks itself
};
