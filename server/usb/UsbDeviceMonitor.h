#pragma once
// Reports USB devices arriving on and leaving the host bus, from the USB library's hot-plug
// callbacks, as UsbDeviceNotifyMsg_t to its subscribers; reads a device's manufacturer and
// product strings on request. Keeps no device list of its own.
//
// Lifecycle: built (library context open, nothing registered) -> StartMonitor (both callbacks
// registered, thread "QVL-UsbDevMonitor" running) -> StopMonitor -> destroyed. Not restarted
// after a stop. The constructor logs and carries on when the library cannot be used: the
// registrations then fail with their own log lines and the monitor reports nothing, its thread
// waiting idle.
//
// Threads: every device present at registration is reported during StartMonitor, on the thread
// that calls it; later arrivals and departures on "QVL-UsbDevMonitor", created at the creating
// thread's priority and policy. Subscribers run synchronously there and must not block for long.
// Subscribe before StartMonitor and unsubscribe after StopMonitor. GetStringDescriptors may be
// called from any thread.
//
// Arrivals: a device whose descriptors cannot be read (no device descriptor, no configuration,
// no interface or alternate setting in the first one) is logged and not reported; later arrivals
// still are. Departures carry the bus number, address and bus id; ids and type are zero, so
// consumers identify a departure by its bus id.

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>

#include "hw/HardwareSeam.h"
#include "usb/UsbCommon.h"
#include "xp/CDelegate.h"
#include "xp/CThread.h"
#include "xp/CUncopyable.h"

namespace log4cpp
{
class Category;
}

class UsbDeviceMonitor : private XP::CUncopyable
{
public:
    using NotifyFunctor_t = XP::CFunctor<void(const UsbDeviceNotifyMsg_t&)>;

    UsbDeviceMonitor();
    ~UsbDeviceMonitor();

    // Registers the callbacks (present devices are reported now) and starts the thread.
    void StartMonitor();
    // Removes the callbacks and stops the thread.
    void StopMonitor();

    // Registers the arrival callback, then the departure one; a failed arrival registration
    // leaves the departure one out. Each failure is logged.
    void RegisterCallback();
    // Removes both registrations, pauses the thread and resets the handles.
    void DeregisterCallback();

    // The subscriber count after adding.
    size_t SubscribeNotifyMsg(const NotifyFunctor_t& functor);
    // Removes the first equal subscriber; the count after removing.
    size_t UnsubscribeNotifyMsg(const NotifyFunctor_t& functor);
    // Calls every subscriber with msg, on the calling thread.
    void PutNotifyMsg(const UsbDeviceNotifyMsg_t& msg);

    // The manufacturer and product strings of the first device with this id, on the monitor's own
    // context. 0 on success; -1 when no such device opens or its device descriptor cannot be
    // read; else the result of the failing string read (negative, or 0 for an empty string,
    // which leaves that text unchanged). A missing string index leaves its text unchanged.
    [[nodiscard]] int GetStringDescriptors(const UsbDeviceId_t& id, std::string& manufacturer,
                                           std::string& product);

private:
    // The thread body: handles the library's pending events once, blocking until some arrive.
    bool ProcessMonitorThread();
    static int HotplugCallbackAttach(HW::IUsbContext& context, HW::IUsbDevice& device,
                                     HW::UsbHotplugEvent_e event, void* user);
    static int HotplugCallbackDetach(HW::IUsbContext& context, HW::IUsbDevice& device,
                                     HW::UsbHotplugEvent_e event, void* user);
    void HandleArrival(HW::IUsbDevice& device);

    // The context is made before and released after the thread, which reads it unguarded.
    std::unique_ptr<HW::IUsbContext> m_context;
    bool m_hotplug = false;  // set by the constructor only
    // Written by Start/Stop, read by the thread to know whether there is anything to wait for.
    std::atomic<int> m_attachHandle{-1};
    std::atomic<int> m_detachHandle{-1};
    XP::CThread m_thread;
    log4cpp::Category& m_log;
    XP::CDelegate<void(const UsbDeviceNotifyMsg_t&)> m_notify;  // locks itself
};
