#pragma once
// The one port of a slave-only ordinary clock (IEEE 1588-2008, SMPTE ST 2059-2 defaults), over
// UDP on IPv4 with the end-to-end delay mechanism, in one domain.
//
// It keeps the foreign masters of its domain, picks the best qualified one as its master,
// measures the offset and mean path delay from Sync, Follow_Up (one-step and two-step), its
// own Delay_Req and the master's Delay_Resp, and steers its clock (PtpClock) with a servo.
// States: DISABLED until started, LISTENING with no master, UNCALIBRATED while the servo has
// not locked to the master, SLAVE once it has.
//
// Received messages are outside input: each is read within its length; a Follow_Up or
// Delay_Resp that matches no outstanding sequence id or port identity, a Sync not from the
// master, an Announce with 255 or more steps removed or from this clock itself changes
// nothing. Nothing is allocated per message.
//
// Time: time-outs run on the XP clock; t2 and t3 are readings of the PtpClock, taken by the
// caller at reception (Receive) and here at hand-out (TakeDelayReq), t3 replaced by the
// caller's transmit stamp when it has one (SetDelayReqSent). The sender may read that stamp
// only after the Delay_Resp came in on the receiving side: the path delay measured with the
// hand-out time is then measured again with the stamp.
//
// Masters are reported as events queued here (at most kEventQueueLength waiting; more are
// dropped with one log line) for the owner to deliver.
//
// Not thread-safe: its owner serialises every call.

#include <array>
#include <cstddef>
#include <cstdint>

#include <log4cpp/Category.hh>

#include "ptpkit/DelayFilter.h"
#include "ptpkit/ForeignMasterTable.h"
#include "ptpkit/MasterRecord.h"
#include "ptpkit/PtpClock.h"
#include "ptpkit/PtpMessage.h"
#include "ptpkit/PtpServo.h"
#include "ptpkit/PtpTime.h"

namespace PTPKIT
{

class PtpPort
{
public:
    // portState values of the standard (the master-side ones never occur here).
    enum PortState_e
    {
        PORT_DISABLED = 3,
        PORT_LISTENING = 4,
        PORT_UNCALIBRATED = 8,
        PORT_SLAVE = 9,
    };

    // SMPTE ST 2059-2 defaults.
    static constexpr uint8_t kDefaultDomain = 127;
    static constexpr int8_t kDefaultLogAnnounceInterval = -2;
    static constexpr int8_t kDefaultLogMinDelayReqInterval = -3;
    static constexpr uint8_t kAnnounceReceiptTimeout = 3;
    // Announce messages that qualify a master, within this many announce intervals.
    static constexpr int kForeignMasterWindow = 4;
    // log2 intervals this port takes, from itself or from a master: 1/128 s to 128 s.
    static constexpr int kMinLogInterval = -7;
    static constexpr int kMaxLogInterval = 7;
    // The domains of IEEE 1588-2008 that are not reserved.
    static constexpr uint8_t kMaxDomain = 127;
    static constexpr size_t kEventQueueLength = 64;

    explicit PtpPort(PtpClock& clock);
    PtpPort(const PtpPort&) = delete;
    PtpPort& operator=(const PtpPort&) = delete;

    // Configuration, at any time. A domain change drops every master of the old one (reported
    // gone); false for a reserved domain or an interval out of range, which change nothing.
    [[nodiscard]] bool SetDomain(uint8_t domain);
    [[nodiscard]] bool SetLogAnnounceInterval(int8_t logInterval);
    // The MAC address this port's clock identity is formed from (EUI-48 to EUI-64: FF FE in
    // the middle); a Delay_Req outstanding under the old identity is forgotten.
    void SetMacAddress(const std::array<uint8_t, 6>& mac);

    // LISTENING from DISABLED; a running port starts over.
    void Start();
    // DISABLED; every reported master is reported gone.
    void Stop();
    bool IsRunning() const { return m_state != PORT_DISABLED; }
    PortState_e GetState() const { return m_state; }

    // One received message (a UDP payload) from sourceIp (host byte order), stamped rx on
    // arrival. RX_OK for every well-formed message of the domain, used or not.
    [[nodiscard]] RxStatus_e Receive(const uint8_t* data, size_t length, uint32_t sourceIp,
                                     const PtpClock::Reading& rx);

    // Removes the masters whose Announce messages stopped (reported gone) and returns the XP
    // clock time of the next such check, XP::CClock::NO_DEADLINE when there is none.
    int64_t Poll();
    int64_t GetNextDeadline() const;

    bool IsDelayReqDue() const { return m_delayReqDue; }
    // Writes the due Delay_Req message into out and stamps t3; the bytes written, 0 when none
    // is due or capacity is below kSyncLength.
    size_t TakeDelayReq(uint8_t* out, size_t capacity);
    // The time the Delay_Req taken last actually left (the kernel's transmit stamp), replacing
    // the hand-out time; when it is answered already, the path delay its answer gave is
    // measured again with it. False when there is no such Delay_Req, its stamp came already,
    // or the clock was stepped between its Sync and the stamp.
    [[nodiscard]] bool SetDelayReqSent(const PtpClock::Reading& t3);

    // The last measured offset from the master (positive: this clock is ahead); false when
    // none was measured since the start.
    bool GetLastOffset(int64_t& ns) const;

    bool HasEvent() const { return m_eventCount != 0; }
    bool PopEvent(MasterEvent& out);

private:
    using Entry = ForeignMasterTable::Entry;

    // The Sync (and Follow_Up) being matched, and the last complete one.
    struct SyncState
    {
        bool waitingFollowUp = false;
        uint16_t sequenceId = 0;
        int64_t correctionNs = 0;     // of the Sync waiting for its Follow_Up
        PtpClock::Reading pendingT2;  // its arrival
        bool complete = false;        // t1 and t2 hold the last complete Sync
        int64_t t1 = 0;               // corrections taken off
        PtpClock::Reading t2;
    };
    struct DelayReqState
    {
        bool outstanding = false;
        uint16_t sequenceId = 0;
        PtpClock::Reading t3;
        bool stamped = false;  // t3 is the caller's transmit stamp
        bool sent = false;
        int64_t sentAtNs = 0;  // XP clock
        // Answered before its stamp came: the exchange whose path delay was added last, with
        // the hand-out time as t3, and the epoch of its t2.
        bool awaitingStamp = false;
        Exchange answered;
        uint32_t answeredEpoch = 0;
    };

    void HandleAnnounce(const Message& message, uint32_t sourceIp);
    void HandleSync(const Message& message, const PtpClock::Reading& rx);
    void HandleFollowUp(const Message& message);
    void HandleDelayResp(const Message& message);
    void CompleteSync(int64_t t1, const PtpClock::Reading& t2);

    // Masters silent for the receipt time-out go (reported gone); true when any went.
    bool ExpireMasters(int64_t nowNs);
    // Every master goes (reported gone); the port follows none.
    void DropMasters();
    // Best master clock: follows the best qualified master, then reports what changed.
    void SelectMaster();
    // A new master (or none): the measurements of the old one are forgotten.
    void Follow(Entry* master);
    void ReportChanges(int64_t windowNs);
    MasterRecord MakeRecord(const Entry& entry) const;
    void Queue(MasterEvent_e kind, const MasterRecord& record);
    void SetState(PortState_e state);
    int64_t AnnounceIntervalNs() const;
    bool IsFromMaster(const Message& message) const;

    log4cpp::Category& m_logger;
    PtpClock& m_clock;
    PtpServo m_servo;
    DelayFilter m_delayFilter;
    ForeignMasterTable m_masters;

    uint8_t m_domain = kDefaultDomain;
    int8_t m_logAnnounceInterval = kDefaultLogAnnounceInterval;
    int8_t m_logMinDelayReqInterval = kDefaultLogMinDelayReqInterval;
    PortIdentity m_identity;
    PortState_e m_state = PORT_DISABLED;
    Entry* m_master = nullptr;  // the entry followed, null in LISTENING

    SyncState m_sync;
    DelayReqState m_delayReq;
    bool m_delayReqDue = false;
    uint16_t m_nextDelayReqSequence = 0;
    bool m_offsetMeasured = false;
    int64_t m_lastOffsetNs = 0;

    std::array<MasterEvent, kEventQueueLength> m_events;
    size_t m_eventHead = 0;  // oldest queued
    size_t m_eventCount = 0;
    bool m_eventsDropped = false;  // the overflow line was logged; cleared once the queue drains
    bool m_tableFullLogged = false;
};

}  // namespace PTPKIT
