#pragma once
// The root of the USB extension. It owns the extension's private schedule, processed by a thread
// attached to the data engine, and takes the unit's USB role once, when built:
// - a receiver (unit mode 1) runs the export server UsbIpServer;
// - any other mode, an invalid one (0) included, gives the transmitter's role: the import client
//   UsbIpClient and the gadget rebuild worker GadgetProcessor, which gets the published list of
//   ready devices and the unit model.
// A change of unitMode takes effect at the next start of the daemon.
//
// It relays one notice: on a receiver the export server's "a device row was added or removed"
// (fired on the server's device-notify thread "QVL-UsbIpDNotify") reaches the subscribers of
// SubscribeUsbIpServerStatus, which must be callable from that thread. On a transmitter nothing
// fires it. A subscription may be made while the notice fires (the server may fire for the
// devices found at start before the root subscribes).
//
// Lifecycle: the constructor builds and starts everything; the destructor stops the schedule
// thread first (no USB job runs afterwards), stops the server or the client, unlinks, and
// destroys the worker, the client, the server, the thread and the schedule in that order.
// Failures inside the server, client or worker are logged by them; nothing reaches the caller.
//
// Threads: build and destroy on one thread; subscribe and unsubscribe only while the unit is
// being built or taken down.

#include <cstddef>
#include <memory>

#include "xp/CDelegate.h"
#include "xp/CSchedule.h"

namespace CSF
{
class CCsfServer;
class CDbThread;
class CServerDataEngine;
}  // namespace CSF
namespace log4cpp
{
class Category;
}

class GadgetProcessor;
class UsbIpClient;
class UsbIpServer;

class UsbSubsystem
{
public:
    // The main schedule is not used: every USB job runs on the private schedule.
    UsbSubsystem(CSF::CCsfServer& server, XP::CSchedule& mainSchedule);
    // The same on the server's engine (tests build one without a server).
    explicit UsbSubsystem(CSF::CServerDataEngine& engine);
    ~UsbSubsystem();
    UsbSubsystem(const UsbSubsystem&) = delete;
    UsbSubsystem& operator=(const UsbSubsystem&) = delete;

    // Both return the subscriber count after the change; removing a functor never subscribed
    // changes nothing.
    size_t SubscribeUsbIpServerStatus(const XP::CFunctor<void()>& functor);
    size_t UnsubscribeUsbIpServerStatus(const XP::CFunctor<void()>& functor);
    // Calls every subscriber, on the calling thread.
    void UpdateUsbIpServerStatus();

    // The role taken (each null unless built).
    UsbIpServer* Server() const { return m_server.get(); }
    UsbIpClient* Client() const { return m_client.get(); }
    GadgetProcessor* Gadget() const { return m_gadget.get(); }

private:
    log4cpp::Category& m_log;
    XP::CSchedule m_schedule;
    std::unique_ptr<CSF::CDbThread> m_thread;
    std::unique_ptr<UsbIpServer> m_server;
    std::unique_ptr<UsbIpClient> m_client;
    std::unique_ptr<GadgetProcessor> m_gadget;
    XP::CDelegate<void()> m_statusDelegate;  // locks itself; tolerates a subscription while firing
};
