/*
 * Connects a PTP port and a software clock to the callers' threads and to one thread of its own. A
 * received message gets its arrival reading before the mutex is taken and goes to the port under
 * it; a resulting event or due Delay_Req is signalled through one condition variable. StackStep
 * waits there to poll time-outs and pass events to the callback, and PtpSndPkt waits there for a
 * Delay_Req to frame. PtpOpen starts the thread, PtpClose lets it empty the event queue and end,
 * and a generation counter releases waiting senders on stop and close.
 */
#include "ptpkit/MacnicaInterface.h"

#include <time.h>

#include <cstdint>

#include <log4cpp/Priority.hh>

#include "ptpkit/PtpTime.h"
#include "xp/CClock.h"
#include "xp/CFunctor.h"

using PTPKIT::MasterEvent;
using PTPKIT::PtpPort;

// The port is built on m_clock, so the clock must stay declared before it. The thread object is
// only prepared here; PtpOpen runs it.
MacnicaInterface::MacnicaInterface()
    : m_logger(log4cpp::Category::getInstance("qvl.ptpkit.MacnicaInterface")),
      m_port(m_clock),
      m_thread(XP::MakeFunctor(&MacnicaInterface::StackStep, this), "PtpStackThread")
{
}

MacnicaInterface::~MacnicaInterface()
{
    (void)PtpClose();
}

int MacnicaInterface::PtpInit(ReadRegFunc_t read, WriteRegFunc_t write, ReadRegBlockFunc_t readBlock,
                              uint32_t protocolCoreBase, uint32_t portBlockBase)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // PtpOpen later replaces the three callbacks but leaves the two bases set here.
    m_registers = Registers{read, write, readBlock, protocolCoreBase, portBlockBase};
    m_logger.info("PtpInit(): protocol core at 0x%x, port block at 0x%x", protocolCoreBase, portBlockBase);
    return 0;
}

int MacnicaInterface::GetPtpState()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_open)
        return PTP_STATE_CLOSED;
    return m_port.GetState() == PtpPort::PORT_SLAVE ? PTP_STATE_SLAVE : PTP_STATE_NOT_SLAVE;
}

int MacnicaInterface::SetLogLevel(MacnicaLogLevel_e level)
{
    // A level of 9, for example, becomes 2 and so priority 200, while 7 stays 7 and gives 700.
    const unsigned effective = level > MACNICA_LOG_DEBUG ? MACNICA_LOG_CRIT : level;
    // The levels are syslog's, and log4cpp's priorities are syslog's times 100 (EMERG 0 ...
    // DEBUG 700).
    log4cpp::Category::getInstance(kLogCategory)
        .setPriority(static_cast<log4cpp::Priority::Value>(effective * 100));
    return 0;
}

int MacnicaInterface::SetGrandMasterDomain(uint8_t domain)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const bool set = m_port.SetDomain(domain);
    // The stack thread may be asleep on an older deadline; the wake-up makes it look again for
    // events and an earlier time-out.
    m_cv.notify_all();
    return set ? 0 : -1;
}

int MacnicaInterface::SetPtpLogAnnounceInterval(int8_t logInterval)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const bool set = m_port.SetLogAnnounceInterval(logInterval);
    m_cv.notify_all();
    return set ? 0 : -1;
}

int MacnicaInterface::SetPtpIpAddress(const uint8_t ip[4], const uint8_t mac[6])
{
    if (!ip || !mac)
    {
        m_logger.error("SetPtpIpAddress(): no address given");
        return -1;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_source1 = MakeSource(ip, mac);
    m_port.SetMacAddress(m_source1.mac);
    m_logger.info("SetPtpIpAddress(): %u.%u.%u.%u %02x:%02x:%02x:%02x:%02x:%02x", ip[0], ip[1], ip[2], ip[3],
                  mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    return 0;
}

int MacnicaInterface::PtpOpen(ReadRegFunc_t read, WriteRegFunc_t write, ReadRegBlockFunc_t readBlock,
                              const uint8_t mac1[6], const uint8_t ip1[4], const uint8_t mac2[6],
                              const uint8_t ip2[4], uint8_t flags)
{
    if (!mac1 || !ip1 || flags != 0)
    {
        m_logger.error("PtpOpen(): %s", flags != 0 ? "flags must be 0" : "no source 1 address");
        return -1;
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Opening an open stack succeeds but changes nothing: the new callbacks and addresses are
        // ignored.
        if (m_open)
            return 0;
        // The previous close left this true; without the reset the next PtpClose would not wait
        // for the queued events.
        m_threadEnded = false;
        m_registers.read = read;
        m_registers.write = write;
        m_registers.readBlock = readBlock;
        m_source1 = MakeSource(ip1, mac1);
        m_port.SetMacAddress(m_source1.mac);
        if (mac2 && ip2)
            m_source2 = MakeSource(ip2, mac2);
        m_open = true;
    }
    if (!m_thread.Run())
    {
        m_logger.error("PtpOpen(): the stack thread cannot start");
        std::lock_guard<std::mutex> lock(m_mutex);
        // Taken back because PtpClose on an open stack waits for m_threadEnded, which only a
        // running StackStep sets.
        m_open = false;
        return -1;
    }
    return 0;
}

int MacnicaInterface::PtpStart(unsigned port)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_open || port > 2)
    {
        m_logger.error("PtpStart(): port %u %s", port, m_open ? "is not 0, 1 or 2" : "while closed");
        return -1;
    }
    m_portIndex = port;
    m_port.Start();
    m_cv.notify_all();
    return 0;
}

int MacnicaInterface::PtpStop()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_open)
        return -1;
    m_port.Stop();
    // A PtpSndPkt already waiting compares this with the value it saw on entry and gives up; calls
    // made after the stop wait afresh.
    ++m_generation;
    m_cv.notify_all();
    return 0;
}

// The wait for m_threadEnded releases the mutex, so StackStep can deliver what is queued, and
// Cancel comes only after that. Called from the callback it would wait for itself, since the flag
// is set after the callback has returned.
int MacnicaInterface::PtpClose()
{
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        // Done before the check for open, so a sender waiting on a closed stack is released too.
        ++m_generation;
        m_cv.notify_all();
        if (!m_open)
            return 0;
        m_port.Stop();
        m_open = false;
        // The stack thread delivers what Stop queued, then ends.
        m_closing = true;
        m_cv.notify_all();
        (void)XP::CClock::WaitUntil(lock, m_cv, XP::CClock::NO_DEADLINE, [&] { return m_threadEnded; });
    }
    m_thread.Cancel();
    std::lock_guard<std::mutex> lock(m_mutex);
    m_closing = false;
    return 0;
}

int MacnicaInterface::PtpRcvPkt(const uint8_t* data, uint32_t length, uint32_t source, uint32_t srcIp)
{
    // t2 comes first, before any wait for the lock.
    return Receive(data, length, source, srcIp, m_clock.Now());
}

int MacnicaInterface::PtpRcvPktStamped(const uint8_t* data, uint32_t length, uint32_t source, uint32_t srcIp,
                                       const struct timespec& arrival)
{
    // The result of the conversion can be dropped: for an unusable stamp the reading is that of
    // now, which is the fallback wanted here.
    PTPKIT::PtpClock::Reading reading;
    (void)FromKernelStamp(arrival, reading);
    return Receive(data, length, source, srcIp, reading);
}

namespace
{
int64_t RealTimeNs()
{
    struct timespec now;
    (void)::clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<int64_t>(now.tv_sec) * PTPKIT::kNsPerSecond + now.tv_nsec;
}
}  // namespace

bool MacnicaInterface::FromKernelStamp(const struct timespec& stamp, PTPKIT::PtpClock::Reading& reading) const
{
    // The stamp's age on the real-time clock is its age on the XP clock too: the two run at
    // one rate, however far apart they are set. The real-time clock is read on both sides of
    // the XP clock and the age taken at the middle: a thread preempted between two reads would
    // put the time it lost into the age, so into the offset, so a wide pair is read again and
    // the narrowest kept.
    int64_t xpNow = 0;
    int64_t realNow = 0;
    int64_t narrowest = INT64_MAX;
    // Stops at the first pair no wider than 500 ns, or after 8 pairs with the narrowest seen. With
    // reads of 1000 and 1200 around an XP reading of 50000, realNow is 1100; a stamp of 900 is
    // then 200 old and maps to 49800 on the XP clock.
    for (int pair = 0; pair < kClockPairReads && narrowest > kClockPairWidthNs; ++pair)
    {
        const int64_t before = RealTimeNs();
        const int64_t xp = XP::CClock::NowNs();
        const int64_t after = RealTimeNs();
        if (after - before < narrowest)
        {
            narrowest = after - before;
            xpNow = xp;
            realNow = before + narrowest / 2;
        }
    }
    const int64_t ageNs = realNow - (static_cast<int64_t>(stamp.tv_sec) * PTPKIT::kNsPerSecond + stamp.tv_nsec);
    // Both ends of the age range count as usable, 0 and exactly kMaxStampAgeNs. The {0, 0} test is
    // separate because a real-time clock still within ten seconds of its epoch would let that
    // stamp pass on age.
    const bool usable = (stamp.tv_sec != 0 || stamp.tv_nsec != 0) && ageNs >= 0 && ageNs <= kMaxStampAgeNs;
    reading = m_clock.At(usable ? xpNow - ageNs : xpNow);
    return usable;
}

int MacnicaInterface::Receive(const uint8_t* data, uint32_t length, uint32_t source, uint32_t srcIp,
                              const PTPKIT::PtpClock::Reading& arrival)
{
    if (source != 0)
        return PTPKIT::RX_BAD_ARGUMENT;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_open)
        return PTPKIT::RX_NOT_RUNNING;
    // Taken before the message is handled, to tell whether it brought the next time-out forward. A
    // later time-out needs no wake-up: the thread wakes at the old one, polls and gets the new
    // one.
    const int64_t deadline = m_port.GetNextDeadline();
    const PTPKIT::RxStatus_e status = m_port.Receive(data, length, srcIp, arrival);
    if (m_port.HasEvent() || m_port.IsDelayReqDue() || m_port.GetNextDeadline() < deadline)
        m_cv.notify_all();
    return status;
}

int MacnicaInterface::PtpSndPkt(uint8_t* buffer, uint32_t* length, uint32_t* port)
{
    if (!buffer || !length)
        return -1;
    std::unique_lock<std::mutex> lock(m_mutex);
    // Read under the same lock as the wait, so no stop or close can slip in between unnoticed.
    const uint32_t generation = m_generation;
    const auto result =
        XP::CClock::WaitUntil(lock, m_cv, XP::CClock::NO_DEADLINE,
                              [&] { return m_generation != generation || m_port.IsDelayReqDue(); });
    // The generation is tested again because a Delay_Req may be due at the same moment as a stop;
    // the stop wins and the request is not taken.
    if (result != XP::CClock::WAIT_READY || m_generation != generation)
        return 1;
    // A Delay_Req has the same length as a Sync, so the Sync length sizes it.
    uint8_t message[PTPKIT::kSyncLength];
    const size_t messageLength = m_port.TakeDelayReq(message, sizeof message);
    // The frame writer is told 500 bytes whatever the caller really passed, so the buffer must be
    // at least that large. The IP identification goes up by one per frame and wraps from 65535 to
    // 0.
    const size_t frameLength =
        PTPKIT::WriteEventFrame(m_source1, m_ipId++, message, messageLength, buffer, kSendBufferLength);
    *length = static_cast<uint32_t>(frameLength);
    if (port)
        *port = m_portIndex;
    return 0;
}

int MacnicaInterface::PtpSetTxTimestamp(const struct timespec& sent)
{
    PTPKIT::PtpClock::Reading reading;
    // Unlike on reception, an unusable stamp is not replaced by now: the call fails and the
    // hand-out time stays as the send time.
    if (!FromKernelStamp(sent, reading))
        return -1;
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_open && m_port.SetDelayReqSent(reading) ? 0 : 1;
}

int MacnicaInterface::GetPtpTime(int64_t* nanoseconds)
{
    if (!nanoseconds)
        return -1;
    bool open = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        open = m_open;
    }
    // The clock has its own lock.
    *nanoseconds = open ? m_clock.Now().ns : 0;
    return open ? 0 : -1;
}

int MacnicaInterface::GetPtpSampleOffset(int32_t* seconds, int32_t* nanoseconds)
{
    if (!seconds || !nanoseconds)
        return -1;
    int64_t offset = 0;
    bool measured = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        measured = m_open && m_port.GetLastOffset(offset);
    }
    // Writes both results on failure too, as 0, so a caller that ignores the return value does not
    // read stale numbers.
    PTPKIT::SplitOffset(measured ? offset : 0, *seconds, *nanoseconds);
    return measured ? 0 : -1;
}

int MacnicaInterface::SetMacnicaMasterCbFunc(MasterCbFunc_t callback, void* context)
{
    // Applies from the next event on. A call that Deliver has already begun keeps the old pair, so
    // the old context must outlive it.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_callback = callback;
    m_context = context;
    return 0;
}

IMacnicaInterface::MacnicPtpMasterInfo_t MacnicaInterface::ToMasterInfo(const PTPKIT::MasterRecord& record)
{
    MacnicPtpMasterInfo_t info{};
    info.domainNumber = record.domainNumber;
    info.srcIpAddress = record.sourceIp;
    // Shifts in one octet at a time, the first ending up highest: 00:11:22:33:44:55 becomes
    // 0x001122334455.
    for (uint8_t octet : record.sourceMac)
        info.srcMacAddress = (info.srcMacAddress << 8) | octet;
    info.priority1 = record.priority1;
    info.priority2 = record.priority2;
    info.clockIdentity = record.grandmasterIdentity;
    info.clockClass = record.quality.clockClass;
    info.clockAccuracy = record.quality.clockAccuracy;
    info.timeSource = record.timeSource;
    info.isSyncMaster = record.isSyncMaster ? 1 : 0;
    return info;
}

// Returning true asks for another round, false ends the thread. A time-out that passes during the
// wait is handled by Poll in the next round.
bool MacnicaInterface::StackStep()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    const int64_t deadline = m_port.Poll();
    const auto result = XP::CClock::WaitUntil(
        lock, m_cv, deadline,
        [&] { return m_closing || m_port.HasEvent() || m_port.GetNextDeadline() < deadline; });
    MasterEvent event;
    // Events come before the test for closing, one per round, so the thread ends only once the
    // queue is empty.
    if (m_port.PopEvent(event))
    {
        Deliver(lock, event);
        return true;
    }
    if (!m_closing && result != XP::CClock::WAIT_CANCELLED)
        return true;
    m_threadEnded = true;
    m_cv.notify_all();
    return false;
}

void MacnicaInterface::Deliver(std::unique_lock<std::mutex>& lock, const MasterEvent& event)
{
    // Copied under the lock, because SetMacnicaMasterCbFunc may change both once it is released.
    // Without a callback or context the event is dropped, not kept for later.
    const MasterCbFunc_t callback = m_callback;
    void* const context = m_context;
    if (!callback || !context)
        return;
    MacnicPtpMasterInfo_t info = ToMasterInfo(event.record);
    lock.unlock();
    // The cast needs the event kinds to have the same numbers as MacnicaPtpMasterEventType_e.
    callback(context, info, static_cast<MacnicaPtpMasterEventType_e>(event.kind));
    lock.lock();
}

// Takes the IP address first and the MAC second, the reverse of PtpOpen's parameters.
PTPKIT::FrameSource MacnicaInterface::MakeSource(const uint8_t ip[4], const uint8_t mac[6])
{
    PTPKIT::FrameSource source;
    std::copy(ip, ip + 4, source.ip.begin());
    std::copy(mac, mac + 6, source.mac.begin());
    return source;
}
