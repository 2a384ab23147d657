#pragma once
// The data-model side of PTP. Owns the group "Ptp" (configuration written by clients, status
// written here) and the list "PtpMaster" (one row per master the stack sees, instance
// ".<low 32 bits>.<high 32 bits>" of its clock identity), both at ".1". It applies the
// configuration (port connector, domain, announce interval, sync mode, stack log level) to the
// stack through its PtpControl, follows the address of the port PTP runs on, publishes
// ptpState, ptpRefClock and the offset from the master every 200 ms, and drives the FPGA's
// precise-lock output with a hysteresis: on receivers bit 3 of 0x9A098 (video output
// synchronised to PTP), on transmitters the PTP-locked word 0x910A4. While locked, each status
// run sets the process's TAI reading (XP::CTaiClock) to the stack's clock; unlocked, the last
// offset stays.
//
// The reference clock and ptpCurrentClockIdentity name only the master the stack follows (the
// one whose events say isSyncMaster) in the configured domain; other masters' events, a worse
// one appearing or an unfollowed one leaving, change neither. With no master followed both
// are empty, and ptpRefClock is also empty while not locked.
//
// Precise lock: taken after 17 offsets within the window (499 ns on receivers, 9999 ns on
// transmitters; they need not be consecutive, the count saturates at 100); offsets between the
// window and 100000 ns neither count nor clear; a lost lock, a whole second or more than
// 100000 ns releases it and clears the count, and so does a reset of PTP (which on transmitters
// also writes 0 to 0x910A4, so the FPGA never reports a stopped PTP as locked).
//
// Client writes to "Ptp" are stored by the framework and reach the controller through its own
// subscriptions: each configuration change posts one UpdatePtp on the controller's schedule; a
// change of port, domain, interval or sync mode restarts PTP, an address change of the port in
// use only re-applies domain, interval and address. Sync mode 1 or 2 runs PTP, any other
// non-zero value stops it; 0 and connector 0 read as not set and are ignored.
//
// Ownership: owns its schedule, the thread that runs it, and the PtpControl with the stack.
// "PtpMaster" rows stay in the data model after destruction.
//
// Threads: the own schedule thread runs UpdatePtp and UpdateStatus; the data engine's thread
// HandleEvent; the stack's thread MacnicaMasterCb (attached to the engine for its writes). The
// configuration copies, the changed flag, the reference-clock text, the row cache and the lock
// hysteresis are guarded by m_Mutex, which is never held while the stack or the engine is
// called.

#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "csf/CDbThread.h"
#include "csf/COid.h"
#include "csf/ICsfHandler.h"
#include "csf/IManagedEventSink.h"
#include "formats/NetworkTypes.h"
#include "formats/UnitTypes.h"
#include "ptpkit/IMacnicaInterface.h"
#include "transport/PtpControl.h"
#include "xp/CIpAddress.h"
#include "xp/CMacAddress.h"
#include "xp/CSchedule.h"
#include "xp/CUncopyable.h"

namespace CSF
{
class CCsfServer;
class CServerDataEngine;
}  // namespace CSF
namespace log4cpp
{
class Category;
}
class FpgaMemAdapter;

class PtpController : public CSF::IManagedEventSink, public CSF::ICsfHandler, private XP::CUncopyable
{
public:
    static constexpr uint32_t STATUS_PERIOD_MS = 200;
    static constexpr unsigned VIDEO_SYNC_REG = 0x9A098;  // receivers: bit 3
    static constexpr unsigned VIDEO_SYNC_BIT = 3;
    static constexpr unsigned PTP_LOCKED_REG = 0x910A4;  // transmitters: the whole word
    static constexpr int RECEIVER_WINDOW_NS = 499;
    static constexpr int TRANSMITTER_WINDOW_NS = 9999;
    static constexpr int HOLD_LIMIT_NS = 100000;
    static constexpr unsigned LOCK_SAMPLES = 17;
    static constexpr unsigned LOCK_COUNT_MAX = 100;

    // Builds and starts everything; the stack is the unit's. The main schedule is taken as every
    // controller's is, and left alone: PTP work runs on the controller's own schedule.
    PtpController(CSF::CCsfServer& server, XP::CSchedule& schedule);
    // The same with the given stack (tests hand in a stand-in).
    PtpController(CSF::CCsfServer& server, XP::CSchedule& schedule, std::shared_ptr<IMacnicaInterface> stack);
    ~PtpController() override;

    void HandleEvent(const std::string& label, const CSF::COid& instance, const std::string& oldVal,
                     const std::string& newVal, const CSF::CParam& param) override;

    // The status job, run by the own schedule every 200 ms: ptpState, ptpRefClock, the offset and
    // the precise-lock hysteresis of the unit mode.
    void UpdateStatus();

    // The precise-lock hysteresis of a receiver (window 499 ns) and of a transmitter (9999 ns),
    // fed by UpdateStatus with the lock state and the offset from the master.
    void SetVideoSyncToPtp(Lock_e lock, int s, int ns);
    // While locked: the process's TAI offset (XP::CTaiClock) becomes the stack clock minus the
    // XP clock.
    void SetTaiFromStack();
    void SetPtpLockedStatus(Lock_e lock, int s, int ns);

    // "00-11-22-33-44-55-66-77" for 0x0011223344556677.
    std::string GetTranslateClockIdentity(unsigned long identity) const;
    // "ptp=IEEE1588-2008:<identity text>:<domain>", the RFC 7273 ts-refclk form.
    std::string GetRefClock(unsigned char domain, unsigned long identity) const;
    // The instance of the network-adapter row of the connector (networkadapterIndex 0, 1, 2 for
    // connectors 1, 2, 3; 0 for any other); empty when no row has that index.
    CSF::COid GetNetworkConnectNicOid(NetworkConnector_e connector) const;

private:
    static constexpr size_t MASTER_FIELDS = 10;
    using MasterRow_t = std::array<std::string, MASTER_FIELDS>;
    struct Config_t
    {
        NetworkConnector_e connector;
        XP::CIpAddress ip;
        XP::CMacAddress mac;
        unsigned char domain;
        signed char announceInterval;
        unsigned syncMode;
    };

    void UpdateVars();
    void UpdatePtp(bool reset);
    // The IP and MAC of the connector's adapter row, as the data model answers (engine reads:
    // m_Mutex not held).
    void ReadNicAddresses(NetworkConnector_e connector, XP::CIpAddress& ip, XP::CMacAddress& mac) const;
    void PostUpdate(bool reset);
    void PreciseLock(const char* name, int window, Lock_e lock, int s, int ns);  // m_Mutex held
    void SetPreciseLockOutput(bool locked);                                      // m_Mutex held
    static void MacnicaMasterCb(void* context, IMacnicaInterface::MacnicPtpMasterInfo_t& info,
                                IMacnicaInterface::MacnicaPtpMasterEventType_e event);
    void OnMaster(const IMacnicaInterface::MacnicPtpMasterInfo_t& info,
                  IMacnicaInterface::MacnicaPtpMasterEventType_e event);
    // Follows the master the stack follows (m_Mutex held): updates m_Followed, the reference
    // clock and m_CurrentIdentity from one master event; true when the identity text changed.
    [[nodiscard]] bool FollowMaster(const IMacnicaInterface::MacnicPtpMasterInfo_t& info,
                                    IMacnicaInterface::MacnicaPtpMasterEventType_e event);
    static bool Runs(unsigned syncMode) { return syncMode == 1 || syncMode == 2; }

    log4cpp::Category& m_Log;
    CSF::CServerDataEngine& m_Engine;
    XP::CSchedule m_Schedule;
    CSF::CDbThread m_Thread;
    const CSF::COid m_Instance;
    FpgaMemAdapter& m_Fpga;

    mutable std::mutex m_Mutex;  // guards every member below but the unit mode and the status event
    NetworkConnector_e m_Connector = NETWORK_CONNECTOR_1;
    XP::CIpAddress m_IpAddress;
    XP::CMacAddress m_MacAddress;
    unsigned char m_Domain = 127;
    signed char m_AnnounceInterval = 0;
    unsigned m_SyncMode = 1;
    bool m_Changed = false;
    UnitMode_e m_UnitMode = UNIT_MODE_NONE;  // set once in the constructor
    unsigned m_LockCount = 0;                // the precise lock is held while it is LOCK_SAMPLES or more
    // The master the stack follows in the configured domain, as its last events said; only
    // it names the reference clock and ptpCurrentClockIdentity ("" for both while none).
    struct Followed_t
    {
        bool valid;
        unsigned char domain;
        uint64_t identity;
    };
    Followed_t m_Followed{false, 0, 0};
    std::string m_RefClock;
    std::string m_CurrentIdentity;  // the text last written to ptpCurrentClockIdentity
    std::map<std::string, MasterRow_t> m_RowCache;  // row instance text -> last values written

    XP::CSchedule::CEvent m_StatusEvent;

    // Last, so it goes first: its destruction closes the stack and joins the stack thread, so
    // no master event reaches the members above once they are being destroyed.
    PtpControl m_PtpControl;
};
