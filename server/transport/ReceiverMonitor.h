#pragma once
// Finds, by ARP, the MAC address of the next hop of one unicast stream and reports every change
// of the answer to its subscribers (the transmit stream rows, which program it into the FPGA).
//
// A monitor probes only between Start and Stop: every "none learnt" period until a probe finds a
// valid MAC, then every "learnt" period; a probe that finds none after a valid one reports the
// invalid MAC once and goes back to the short period. A report carries the subscriber's id.
//
// Threads: the monitor runs its own schedule on its thread "MoniterScheduler" (spelled so: the
// unit's tools look for that name) from construction to destruction; probes and reports run
// there. Start, Stop and Configure may be called from any thread, including from inside a
// report on the monitor's own thread; none of them waits for a probe under way. Callers that
// hold a lock of their own around Start take it before the monitor's timer lock, never after.
// Subscribers are called with no lock of the monitor held.

#include <atomic>
#include <cstdint>
#include <string>

#include "xp/CDelegate.h"
#include "xp/CFunctor.h"
#include "xp/CIpAddress.h"
#include "xp/CMacAddress.h"
#include "xp/CMutex.h"
#include "xp/CSchedule.h"
#include "xp/CThread.h"
#include "xp/CUncopyable.h"

namespace log4cpp
{
class Category;
}

class ReceiverMonitor : private XP::CUncopyable
{
public:
    struct ReceiverMonitorConfig_t
    {
        XP::CIpAddress targetAddress;
        std::string interfaceName;
        uint64_t learntPeriodMs = 0;  // while a MAC is learnt
        uint64_t searchPeriodMs = 0;  // while none is
    };

    using Report_t = XP::CFunctor<void(const XP::CMacAddress&, unsigned)>;
    // The ARP lookup of a probe; Cmf::ArpMacAddressFromIpAddress unless a test hands another.
    using Lookup_t = XP::CFunctor<XP::CMacAddress(const XP::CIpAddress&, const std::string&)>;

    ReceiverMonitor();
    explicit ReceiverMonitor(const Lookup_t& lookup);
    // Ends the thread first, so no probe runs while the members go.
    ~ReceiverMonitor();

    // Adds a subscriber; id is what every report then carries.
    void Subscribe(const Report_t& report, unsigned id);
    // Removes the most recently added subscriber equal to report; sets the id in any case.
    void Unsubscribe(const Report_t& report, unsigned id);

    // Takes a new target and forgets the last answer; a running monitor restarts, so its next
    // probe comes one short period later and reports whatever it finds.
    void Configure(const ReceiverMonitorConfig_t& config);
    // Arms the probes (nothing when armed already); the first comes one short period later.
    void Start();
    // Disarms them (nothing when idle).
    void Stop();

    // One probe: the event of the probe timer.
    void SendReceiverDiscovery();

private:
    // Under m_TimerLock: the probe timer, repeating every periodMs.
    void Arm(uint64_t periodMs);

    XP::CDelegate<void(const XP::CMacAddress&, unsigned)> m_MacChanged;
    // The timer lock guards the re-arming of the probe timer and the target, the periods and
    // the last MAC, which Configure writes from the owner's thread while a probe may run; a
    // probe copies them under it and calls the lookup and the subscribers without it.
    XP::CMutex m_TimerLock{"MonitorScheduler"};
    XP::CIpAddress m_TargetAddress;
    std::string m_InterfaceName;
    uint64_t m_LearntPeriodMs = 0;
    uint64_t m_SearchPeriodMs = 0;
    XP::CSchedule::CEvent m_ProbeTimer;
    XP::CMacAddress m_LastMac;
    std::atomic<bool> m_Running{false};
    bool m_MacKnown = false;  // the monitor's thread only
    std::atomic<unsigned> m_ChannelId{0};
    Lookup_t m_Lookup;
    XP::CSchedule m_Schedule{"MoniterScheduler"};
    XP::CThread m_Thread;  // last: ended first
    log4cpp::Category& m_Log;
};
