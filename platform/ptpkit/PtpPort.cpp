/*
 * Runs the slave side of PTP: it picks a master from the Announce messages and steers the clock to
 * it. Receive sends each message to its handler; a Sync, with its Follow_Up if two-step, gives t1
 * and t2, and a Delay_Req with its Delay_Resp gives t3 and t4. The path delay from such an
 * exchange must be known before a Sync can yield an offset for the servo. The caller fetches
 * requests with TakeDelayReq, returns their send time through SetDelayReqSent, calls Poll for
 * time-outs and reads master events with PopEvent.
 */
#include "ptpkit/PtpPort.h"

#include <cinttypes>
#include <cmath>

#include "ptpkit/BestMaster.h"
#include "ptpkit/PtpTime.h"
#include "xp/CClock.h"

namespace PTPKIT
{

namespace
{
// Gives 2^logInterval seconds in nanoseconds: 1 gives 2,000,000,000 and -3 gives 125,000,000. The
// exponent must be range-checked before it gets here, since too large a shift overflows or is
// undefined.
int64_t IntervalNs(int logInterval)
{
    return logInterval >= 0 ? kNsPerSecond << logInterval : kNsPerSecond >> -logInterval;
}

bool IsUsableInterval(int8_t logInterval)
{
    return logInterval >= PtpPort::kMinLogInterval && logInterval <= PtpPort::kMaxLogInterval;
}

const char* StateName(PtpPort::PortState_e state)
{
    switch (state)
    {
        case PtpPort::PORT_DISABLED:
            return "DISABLED";
        case PtpPort::PORT_LISTENING:
            return "LISTENING";
        case PtpPort::PORT_UNCALIBRATED:
            return "UNCALIBRATED";
        case PtpPort::PORT_SLAVE:
            return "SLAVE";
    }
    return "?";
}

// A master the port may follow and reports. One reported stays so until its time-out, even
// when a shorter announce interval set since would no longer qualify its last two messages.
bool IsCandidate(const ForeignMasterTable::Entry& entry, int64_t windowNs)
{
    return entry.used && (entry.reported || ForeignMasterTable::IsQualified(entry, windowNs));
}

// Delay_Req messages follow the Sync messages that trigger them; a Sync arriving a little
// early must not push its Delay_Req to the next one and halve the master's rate.
constexpr int64_t kDelayReqEarlyDivisor = 4;
}  // namespace

PtpPort::PtpPort(PtpClock& clock)
    : m_logger(log4cpp::Category::getInstance("qvl.ptpkit.PtpPort")), m_clock(clock)
{
}

bool PtpPort::SetDomain(uint8_t domain)
{
    if (domain > kMaxDomain)
    {
        m_logger.error("SetDomain(): domain %u is reserved", domain);
        return false;
    }
    if (domain == m_domain)
        return true;
    m_domain = domain;
    if (IsRunning())
    {
        // Masters of the old domain must not be followed or stay reported, so each reported one is
        // announced as gone.
        DropMasters();
        SetState(PORT_LISTENING);
    }
    return true;
}

bool PtpPort::SetLogAnnounceInterval(int8_t logInterval)
{
    if (!IsUsableInterval(logInterval))
    {
        m_logger.error("SetLogAnnounceInterval(): %d is outside %d..%d", logInterval, kMinLogInterval,
                       kMaxLogInterval);
        return false;
    }
    // The table keeps arrival times, not deadlines, so the new interval also applies to masters
    // already in it.
    m_logAnnounceInterval = logInterval;
    return true;
}

void PtpPort::SetMacAddress(const std::array<uint8_t, 6>& mac)
{
    uint64_t id = 0;
    // Puts FF FE in the middle of the MAC address: 02:00:00:12:34:56 gives identity
    // 0x020000FFFE123456.
    for (uint8_t octet : {mac[0], mac[1], mac[2], uint8_t{0xFF}, uint8_t{0xFE}, mac[3], mac[4], mac[5]})
        id = (id << 8) | octet;
    m_identity = PortIdentity{id, 1};
    // The answer to a request sent under the old identity would name the old port, so the request
    // is given up.
    m_delayReq.outstanding = false;
}

void PtpPort::Start()
{
    if (IsRunning())
        Stop();
    m_offsetMeasured = false;
    m_lastOffsetNs = 0;
    SetState(PORT_LISTENING);
}

void PtpPort::Stop()
{
    // The state changes first, so that the Follow call inside DropMasters finds the port stopped
    // and does not put it back to LISTENING.
    SetState(PORT_DISABLED);
    DropMasters();
}

void PtpPort::DropMasters()
{
    // Events copy the records, so they must be queued before the table is cleared. Masters that
    // were never reported leave without an event.
    for (const Entry& entry : m_masters.Entries())
    {
        if (entry.used && entry.reported)
            Queue(MASTER_GONE, entry.reportedAs);
    }
    m_masters.Clear();
    m_tableFullLogged = false;
    Follow(nullptr);
}

RxStatus_e PtpPort::Receive(const uint8_t* data, size_t length, uint32_t sourceIp,
                            const PtpClock::Reading& rx)
{
    if (!data)
        return RX_BAD_ARGUMENT;
    if (!IsRunning())
        return RX_NOT_RUNNING;
    Message message;
    if (const RxStatus_e status = ParseMessage(data, length, message); status != RX_OK)
        return status;
    if (message.header.domainNumber != m_domain)
        return RX_OTHER_DOMAIN;
    switch (message.header.messageType)
    {
        case MSG_ANNOUNCE:
            HandleAnnounce(message, sourceIp);
            break;
        case MSG_SYNC:
            HandleSync(message, rx);
            break;
        case MSG_FOLLOW_UP:
            HandleFollowUp(message);
            break;
        case MSG_DELAY_RESP:
            HandleDelayResp(message);
            break;
        default:  // another slave's Delay_Req
            break;
    }
    return RX_OK;
}

void PtpPort::HandleAnnounce(const Message& message, uint32_t sourceIp)
{
    // Ignores Announce messages carrying this port's own clock identity, and those whose
    // stepsRemoved has reached 255.
    if (message.header.source.clockIdentity == m_identity.clockIdentity ||
        message.announce.stepsRemoved >= 255)
        return;
    const int64_t now = XP::CClock::NowNs();
    // A master whose time-out passed before this message goes first, as if Poll had been on time.
    (void)ExpireMasters(now);
    if (!m_masters.Record(message, sourceIp, now))
    {
        if (!m_tableFullLogged)
            m_logger.warn("HandleAnnounce(): %zu foreign masters already, Announce of %016" PRIx64 " ignored",
                          ForeignMasterTable::kCapacity, message.header.source.clockIdentity);
        m_tableFullLogged = true;
    }
    // Runs after every Announce, even one from a known master, because its contents may change the
    // ranking or the reported record.
    SelectMaster();
}

void PtpPort::HandleSync(const Message& message, const PtpClock::Reading& rx)
{
    if (!IsFromMaster(message))
        return;
    // The servo takes seconds, so -3 becomes 0.125. An interval out of range leaves the servo's
    // earlier setting.
    if (IsUsableInterval(message.header.logMessageInterval))
        m_servo.SetInterval(std::ldexp(1.0, message.header.logMessageInterval));
    // A new Sync replaces one still waiting for its Follow_Up, whose late arrival is then refused
    // by its sequence number.
    m_sync.waitingFollowUp = false;
    if (message.header.flags & kFlagTwoStep)
    {
        // The precise t1 is still to come, so the receive time and this message's correction are
        // kept for HandleFollowUp.
        m_sync.waitingFollowUp = true;
        m_sync.sequenceId = message.header.sequenceId;
        m_sync.correctionNs = CorrectionNs(message.header.correction);
        m_sync.pendingT2 = rx;
        return;
    }
    int64_t t1 = 0;
    if (TimestampToNs(message.timestamp, t1))
        CompleteSync(t1 + CorrectionNs(message.header.correction), rx);
}

void PtpPort::HandleFollowUp(const Message& message)
{
    // A Follow_Up that overtakes its Sync is dropped here, as nothing is waiting for it yet.
    if (!m_sync.waitingFollowUp || !IsFromMaster(message) || message.header.sequenceId != m_sync.sequenceId)
        return;
    m_sync.waitingFollowUp = false;
    int64_t t1 = 0;
    // In a two-step exchange both messages can carry a correction, and both are added to t1.
    if (TimestampToNs(message.timestamp, t1))
        CompleteSync(t1 + m_sync.correctionNs + CorrectionNs(message.header.correction), m_sync.pendingT2);
}

void PtpPort::CompleteSync(int64_t t1, const PtpClock::Reading& t2)
{
    // Stored even when no offset can be worked out yet, since HandleDelayResp needs this pair for
    // the first path delay.
    m_sync.complete = true;
    m_sync.t1 = t1;
    m_sync.t2 = t2;
    // An offset needs a path delay, and a t2 read after the clock's last step.
    if (!m_delayFilter.IsEmpty() && t2.epoch == m_clock.GetEpoch())
    {
        m_lastOffsetNs = OffsetFromMasterNs(t1, t2.ns, m_delayFilter.GetDelayNs());
        m_offsetMeasured = true;
        const PtpServo::Output out = m_servo.Sample(m_lastOffsetNs);
        if (out.stepNs != 0)
        {
            // After a step the stored t2 belongs to the old epoch, so a later request is measured
            // only once another Sync has completed. The filtered path delay is kept.
            m_clock.Step(out.stepNs);
            m_logger.notice("CompleteSync(): offset %" PRId64 " ns, clock stepped", m_lastOffsetNs);
        }
        else
        {
            m_clock.SetFrequency(out.ppb);
        }
        SetState(out.state == PtpServo::SERVO_LOCKED ? PORT_SLAVE : PORT_UNCALIBRATED);
    }
    const int64_t now = XP::CClock::NowNs();
    const int64_t interval = IntervalNs(m_logMinDelayReqInterval);
    // The request is due a quarter of the interval early: with 1 s, from 750 ms after the last
    // one. It is only marked here, and TakeDelayReq builds it.
    if (!m_delayReq.sent || now - m_delayReq.sentAtNs >= interval - interval / kDelayReqEarlyDivisor)
        m_delayReqDue = true;
}

void PtpPort::HandleDelayResp(const Message& message)
{
    // Delay_Resp messages for other slaves reach this port too, so requester, sequence number and
    // master must all match. An answer is taken once, as outstanding is cleared next.
    if (!m_delayReq.outstanding || !(message.requestingPort == m_identity) ||
        message.header.sequenceId != m_delayReq.sequenceId || !IsFromMaster(message))
        return;
    m_delayReq.outstanding = false;
    if (IsUsableInterval(message.header.logMessageInterval))
        m_logMinDelayReqInterval = message.header.logMessageInterval;
    int64_t t4 = 0;
    // t2 and t3 are subtracted from each other, so they must come from the same epoch. Otherwise
    // the step between them would count as path delay.
    if (!TimestampToNs(message.timestamp, t4) || !m_sync.complete || m_sync.t2.epoch != m_delayReq.t3.epoch)
        return;
    const Exchange exchange{m_sync.t1, m_sync.t2.ns, m_delayReq.t3.ns,
                            t4 - CorrectionNs(message.header.correction)};
    m_delayFilter.Add(MeanPathDelayNs(exchange));
    // The answer can arrive before the exact send time of the request. The exchange is then kept,
    // so that SetDelayReqSent can correct the delay just added.
    m_delayReq.awaitingStamp = !m_delayReq.stamped;
    m_delayReq.answered = exchange;
    m_delayReq.answeredEpoch = m_sync.t2.epoch;
}

size_t PtpPort::TakeDelayReq(uint8_t* out, size_t capacity)
{
    // Too small a buffer leaves the request due, so the caller can try again with a larger one.
    if (!m_delayReqDue || capacity < kSyncLength)
        return 0;
    Message request;
    request.header.messageType = MSG_DELAY_REQ;
    request.header.domainNumber = m_domain;
    request.header.source = m_identity;
    request.header.sequenceId = m_nextDelayReqSequence++;
    request.header.controlField = 1;
    request.header.logMessageInterval = 0x7F;
    const size_t length = WriteMessage(request, out, capacity);
    m_delayReqDue = false;
    m_delayReq.outstanding = true;
    m_delayReq.sequenceId = request.header.sequenceId;
    // A provisional send time, used until SetDelayReqSent supplies a better one. If none comes,
    // the delay is computed from this.
    m_delayReq.t3 = m_clock.Now();
    m_delayReq.stamped = false;
    m_delayReq.awaitingStamp = false;
    m_delayReq.sent = true;
    m_delayReq.sentAtNs = XP::CClock::NowNs();
    return length;
}

bool PtpPort::SetDelayReqSent(const PtpClock::Reading& t3)
{
    // The usual order: the stamp arrives before the answer and replaces the provisional t3. A
    // second stamp for the same request is not taken here.
    if (m_delayReq.outstanding && !m_delayReq.stamped)
    {
        m_delayReq.t3 = t3;
        m_delayReq.stamped = true;
        return true;
    }
    // The late order: the answer was already used. A stamp from another epoch cannot be combined
    // with its t2, so the provisional result stays.
    if (!m_delayReq.awaitingStamp || t3.epoch != m_delayReq.answeredEpoch)
        return false;
    m_delayReq.awaitingStamp = false;
    Exchange exchange = m_delayReq.answered;
    exchange.t3 = t3.ns;
    // Recomputes the same exchange with the better t3 and replaces its delay instead of adding a
    // second one.
    m_delayFilter.ReplaceNewest(MeanPathDelayNs(exchange));
    return true;
}

int64_t PtpPort::Poll()
{
    // Losing any master can change the choice or the reports, so selection runs again before the
    // next deadline is worked out.
    if (IsRunning() && ExpireMasters(XP::CClock::NowNs()))
        SelectMaster();
    return GetNextDeadline();
}

int64_t PtpPort::GetNextDeadline() const
{
    int64_t next = XP::CClock::NO_DEADLINE;
    if (!IsRunning())
        return next;
    const int64_t timeout = kAnnounceReceiptTimeout * AnnounceIntervalNs();
    for (const Entry& entry : m_masters.Entries())
    {
        // Unreported entries count too, as they also take up room in the table until they time
        // out.
        if (entry.used && entry.latestNs + timeout < next)
            next = entry.latestNs + timeout;
    }
    return next;
}

bool PtpPort::ExpireMasters(int64_t nowNs)
{
    const int64_t timeout = kAnnounceReceiptTimeout * AnnounceIntervalNs();
    bool any = false;
    for (Entry& entry : m_masters.Entries())
    {
        // An entry goes at exactly its time-out, so a Poll made at the time GetNextDeadline gave
        // does remove it.
        if (!entry.used || nowNs - entry.latestNs < timeout)
            continue;
        if (entry.reported)
        {
            m_logger.notice("ExpireMasters(): no Announce of %016" PRIx64 " for %" PRId64 " ms, master gone",
                            entry.sender.clockIdentity, (nowNs - entry.latestNs) / 1000000);
            Queue(MASTER_GONE, entry.reportedAs);
        }
        // Must come before Remove, so that m_master does not point to an entry no longer in use.
        if (&entry == m_master)
            Follow(nullptr);
        m_masters.Remove(entry);
        m_tableFullLogged = false;
        any = true;
    }
    return any;
}

void PtpPort::SelectMaster()
{
    const int64_t window = kForeignMasterWindow * AnnounceIntervalNs();
    Entry* best = nullptr;
    MasterDataSet bestSet;
    for (Entry& entry : m_masters.Entries())
    {
        if (!IsCandidate(entry, window))
            continue;
        const MasterDataSet set{entry.announce.priority1,
                                entry.announce.quality,
                                entry.announce.priority2,
                                entry.announce.grandmasterIdentity,
                                entry.announce.stepsRemoved,
                                entry.sender,
                                m_identity};
        // A negative result means the new set is better. On a tie the entry found earlier stays.
        if (!best || CompareDataSets(set, bestSet) < 0)
        {
            best = &entry;
            bestSet = set;
        }
    }
    if (best != m_master)
    {
        if (best)
            m_logger.notice("SelectMaster(): following %016" PRIx64 " port %u", best->sender.clockIdentity,
                            best->sender.portNumber);
        // Called only on a real change, because it throws away the servo state and the path
        // delays.
        Follow(best);
    }
    // Comes after Follow, so that the records carry the new isSyncMaster. A first master that is
    // followed at once gives one MASTER_NEW event, and a switch also shows up as a change for the
    // master left behind if it is still a candidate.
    ReportChanges(window);
}

void PtpPort::Follow(Entry* master)
{
    if (master == m_master)
        return;
    m_master = master;
    // Times and delays measured against the old master say nothing about the new one, so
    // everything starts afresh. Clearing the request state also makes its late answers and stamps
    // fail their checks.
    m_sync = SyncState();
    m_delayReq = DelayReqState();
    m_delayReqDue = false;
    m_logMinDelayReqInterval = kDefaultLogMinDelayReqInterval;
    m_servo.Reset();
    m_delayFilter.Reset();
    if (IsRunning())
        SetState(master ? PORT_UNCALIBRATED : PORT_LISTENING);
}

void PtpPort::ReportChanges(int64_t windowNs)
{
    for (Entry& entry : m_masters.Entries())
    {
        if (!IsCandidate(entry, windowNs))
            continue;
        const MasterRecord record = MakeRecord(entry);
        // The comparison covers the whole record, so a repeated Announce with the same contents
        // causes no event.
        if (entry.reported && record == entry.reportedAs)
            continue;
        Queue(entry.reported ? MASTER_CHANGED : MASTER_NEW, record);
        entry.reported = true;
        entry.reportedAs = record;
    }
}

MasterRecord PtpPort::MakeRecord(const Entry& entry) const
{
    MasterRecord record;
    record.domainNumber = entry.header.domainNumber;
    record.sourceIp = entry.sourceIp;
    const uint64_t id = entry.sender.clockIdentity;
    if (((id >> 24) & 0xFFFF) == 0xFFFE)
    {
        // Closes the gap left by FF FE: 0x020000FFFE123456 gives 0x020000123456, which the loop
        // stores highest octet first.
        const uint64_t mac = ((id >> 16) & 0xFFFFFF000000ull) | (id & 0xFFFFFF);
        for (size_t i = 0; i < record.sourceMac.size(); ++i)
            record.sourceMac[i] = static_cast<uint8_t>(mac >> (8 * (5 - i)));
    }
    record.priority1 = entry.announce.priority1;
    record.priority2 = entry.announce.priority2;
    record.grandmasterIdentity = entry.announce.grandmasterIdentity;
    record.quality = entry.announce.quality;
    record.timeSource = entry.announce.timeSource;
    record.isSyncMaster = &entry == m_master;
    record.sender = entry.sender;
    return record;
}

void PtpPort::Queue(MasterEvent_e kind, const MasterRecord& record)
{
    // When the queue is full the new event is lost and the waiting ones stay. The warning is
    // logged once, until PopEvent has emptied the queue.
    if (m_eventCount == m_events.size())
    {
        if (!m_eventsDropped)
            m_logger.warn("Queue(): %zu master events waiting, event %d of %016" PRIx64 " dropped",
                          m_eventCount, kind, record.grandmasterIdentity);
        m_eventsDropped = true;
        return;
    }
    // The ring wraps at its end: with 8 slots, head 6 and 3 events waiting, the next goes to slot
    // 1.
    m_events[(m_eventHead + m_eventCount) % m_events.size()] = MasterEvent{kind, record};
    ++m_eventCount;
}

bool PtpPort::PopEvent(MasterEvent& out)
{
    if (m_eventCount == 0)
        return false;
    out = m_events[m_eventHead];
    m_eventHead = (m_eventHead + 1) % m_events.size();
    if (--m_eventCount == 0)
        m_eventsDropped = false;
    return true;
}

bool PtpPort::GetLastOffset(int64_t& ns) const
{
    // Written even when the result is false; after Start it is 0 until the first measurement. A
    // change of master leaves the last offset in place.
    ns = m_lastOffsetNs;
    return m_offsetMeasured;
}

void PtpPort::SetState(PortState_e state)
{
    if (state == m_state)
        return;
    m_logger.notice("SetState(): %s -> %s", StateName(m_state), StateName(state));
    m_state = state;
}

int64_t PtpPort::AnnounceIntervalNs() const
{
    return IntervalNs(m_logAnnounceInterval);
}

bool PtpPort::IsFromMaster(const Message& message) const
{
    // Compares the port number as well as the clock identity, so another port of the same clock is
    // not taken for the master.
    return m_master && message.header.source == m_master->sender;
}

}  // namespace PTPKIT
