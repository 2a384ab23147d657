/*
 * Probes for the MAC address of one target and tells subscribers when the answer differs from the
 * last one. Start arms a repeating event on the monitor's own schedule, whose thread runs
 * SendReceiverDiscovery; that compares the lookup's answer with m_LastMac, fires the delegate and
 * changes the period as a MAC appears or disappears. Configure swaps the target under the timer
 * lock, and m_Running lets a probe that is already due drop out after Stop.
 */
#include "transport/ReceiverMonitor.h"

#include <log4cpp/Category.hh>

#include "cmf/Arp.h"

ReceiverMonitor::ReceiverMonitor() : ReceiverMonitor(Lookup_t(&Cmf::ArpMacAddressFromIpAddress)) {}

ReceiverMonitor::ReceiverMonitor(const Lookup_t& lookup)
    : m_Lookup(lookup),
      m_Thread(XP::MakeFunctor(&XP::CSchedule::ProcessSchedule, &m_Schedule), "MoniterScheduler",
               XP::CThread::GetPriority(), XP::CThread::GetPolicy()),
      m_Log(log4cpp::Category::getInstance("qvl.receivermonitor"))
{
    // Run comes in the body, once the members the thread works on are built; the schedule has no
    // event until Start adds one.
    static_cast<void>(m_Thread.Run());
}

ReceiverMonitor::~ReceiverMonitor()
{
    m_Thread.Cancel();
    m_ProbeTimer.Cancel();
}

void ReceiverMonitor::Subscribe(const Report_t& report, unsigned id)
{
    m_MacChanged.Subscribe(report);
    m_ChannelId = id;
}

void ReceiverMonitor::Unsubscribe(const Report_t& report, unsigned id)
{
    m_MacChanged.Unsubscribe(report);
    m_ChannelId = id;
}

void ReceiverMonitor::Configure(const ReceiverMonitorConfig_t& config)
{
    XP::CMutex::CLock lock(m_TimerLock);
    // The old state is remembered so that only a running monitor starts again; Start would return
    // early if m_Running were still set.
    const bool wasRunning = m_Running.exchange(false);
    if (wasRunning)
    {
        m_ProbeTimer.Cancel();
    }
    m_TargetAddress = config.targetAddress;
    m_InterfaceName = config.interfaceName;
    m_LearntPeriodMs = config.learntPeriodMs;
    m_SearchPeriodMs = config.searchPeriodMs;
    m_LastMac.Clear();
    if (wasRunning)
    {
        // Start locks m_TimerLock again on this thread, so the mutex must allow its holder a
        // second lock.
        Start();
    }
}

void ReceiverMonitor::Start()
{
    XP::CMutex::CLock lock(m_TimerLock);
    if (m_Running)
    {
        return;
    }
    m_Running = true;
    Arm(m_SearchPeriodMs);
}

void ReceiverMonitor::Stop()
{
    // Cancel never waits for a probe under way, so a report may stop its own monitor.
    if (m_Running.exchange(false))
    {
        m_ProbeTimer.Cancel();
    }
}

void ReceiverMonitor::Arm(uint64_t periodMs)
{
    m_ProbeTimer.Cancel();
    m_ProbeTimer = m_Schedule.AddEvent(XP::MakeFunctor(&ReceiverMonitor::SendReceiverDiscovery, this),
                                       static_cast<uint32_t>(periodMs), true);
}

void ReceiverMonitor::SendReceiverDiscovery()
{
    if (!m_Running)
    {
        return;
    }
    XP::CIpAddress target;
    std::string interfaceName;
    XP::CMacAddress lastMac;
    {
        XP::CMutex::CLock lock(m_TimerLock);
        target = m_TargetAddress;
        interfaceName = m_InterfaceName;
        lastMac = m_LastMac;
    }
    const XP::CMacAddress mac = m_Lookup(target, interfaceName);
    if (mac != lastMac)
    {
        // The subscriber may restart this monitor from inside the report; the answer it was
        // told is still the last one afterwards.
        m_MacChanged.Fire(mac, m_ChannelId.load());
        XP::CMutex::CLock lock(m_TimerLock);
        m_LastMac = mac;
    }

    XP::CMutex::CLock lock(m_TimerLock);
    if (m_MacKnown && !mac.IsValid())
    {
        m_MacKnown = false;
        // Stop may have come during the lookup; arming then would bring the timer back to life.
        if (m_Running)
        {
            Arm(m_SearchPeriodMs);
        }
    }
    else if (!m_MacKnown && mac.IsValid())
    {
        m_MacKnown = true;
        if (m_Running)
        {
            Arm(m_LearntPeriodMs);
        }
    }
}
