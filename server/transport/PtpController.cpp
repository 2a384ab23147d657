/*
 * Carries PTP settings from the data engine to the PTP stack, and carries the stack's lock state
 * and master events back as data-engine variables and an FPGA lock output. Settings are copied
 * into members by UpdateVars at construction and by HandleEvent later; PostUpdate then queues
 * UpdatePtp, which snapshots the copies and stops, starts or reconfigures PtpControl. On the same
 * schedule a periodic UpdateStatus publishes lock and offset and feeds PreciseLock. Master events
 * take another path: OnMaster mirrors masters as rows, and FollowMaster picks the reference clock
 * that UpdateStatus publishes. m_Mutex joins these paths, so values are copied under it and used
 * on the engine or stack after its release.
 */
#include "transport/PtpController.h"

#include <log4cpp/Category.hh>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "csf/CDataEngine.h"
#include "csf/CEngineAttach.h"
#include "csf/CServerDataEngine.h"
#include "csfserver/CCsfServer.h"
#include "drivers/FpgaMemAdapter.h"
#include "ptpkit/MacnicaInterface.h"
#include "server/CommonInterface.h"
#include "xp/CClock.h"
#include "xp/CFunctor.h"
#include "xp/CTaiClock.h"
#include "xp/CThread.h"
#include "xp/Str.h"

namespace
{

const char* const PTP_GROUP = "Ptp";
const char* const MASTER_LIST = "PtpMaster";

// The configuration variables read at ".1", and the adapter variables followed at every instance.
const char* const PORT_CONNECTOR = "ptpPortConnector";
const char* const DOMAIN = "ptpDomain";
const char* const ANNOUNCE_INTERVAL = "ptpLogAnnounceInterval";
const char* const SYNC_MODE = "ptpSyncMode";
const char* const LOG_LEVEL = "ptpLogLevel";
// Followed on all adapter rows because the port in use can change at run time; HandleEvent drops
// the events of rows that do not belong to the current connector.
const char* const ADAPTER_IP = "networkadapterIpAddress";
const char* const ADAPTER_MAC = "networkadapterMacAddress";

// Subscriptions, in the order they are made: variable and instance pattern.
const std::pair<const char*, const char*> SUBSCRIPTIONS[] = {
    {ADAPTER_IP, ".%"},        {ADAPTER_MAC, ".%"}, {PORT_CONNECTOR, ".1"}, {DOMAIN, ".1"},
    {ANNOUNCE_INTERVAL, ".1"}, {SYNC_MODE, ".1"},   {LOG_LEVEL, ".1"},
};

// The row variables of "PtpMaster", in the order they are written.
const char* const MASTER_VARS[] = {
    "ptpmasterDomainNumber", "ptpmasterSrcIpAddress",  "ptpmasterSrcMacAddress", "ptpmasterPriority1",
    "ptpmasterPriority2",    "ptpmasterClockIdentity", "ptpmasterClockClass",    "ptpmasterClockAccuracy",
    "ptpmasterTimeSource",   "ptpmasterIsSyncMaster",
};

// Returns the value as text, the same form HandleEvent receives in newVal, so the start-up path
// and the event path can parse a setting with the same FromStr calls.
std::string Read(const CSF::CServerDataEngine& engine, const char* name, const CSF::COid& instance)
{
    return engine.GetVar(CSF::CDataEngine::DB_AUTH_USER, name, instance).Val().ToString();
}

}  // namespace

PtpController::PtpController(CSF::CCsfServer& server, XP::CSchedule& schedule)
    : PtpController(server, schedule, std::make_shared<MacnicaInterface>())
{
}

// Members are built in the header's declaration order, whatever the order written here. That order
// matters: the thread takes the engine and the schedule, and m_PtpControl takes m_Fpga, so those
// must stay declared before their users.
PtpController::PtpController(CSF::CCsfServer& server, XP::CSchedule& /*schedule*/,
                             std::shared_ptr<IMacnicaInterface> stack)
    : m_Log(log4cpp::Category::getInstance("qvl.ptpController")),
      m_Engine(server.GetDataEngine()),
      m_Schedule("ptp"),
      m_Thread(m_Engine, XP::MakeFunctor(&XP::CSchedule::ProcessSchedule, &m_Schedule),
               XP::CThread::GetPriority(), "QVL-Ptp"),
      m_Instance(".1"),
      m_Fpga(FpgaMemAdapter::Instance()),
      m_PtpControl(m_Fpga, std::move(stack))
{
    m_Log.debug("PtpController()");
    // Set before the schedule thread runs and before the subscriptions are made, and not changed
    // afterwards; that is why the other threads can read it without m_Mutex.
    m_UnitMode = CommonInterface::GetUnitMode(m_Engine, m_Log);
    static_cast<void>(m_Engine.CreateGroup(PTP_GROUP, m_Instance, this));
    static_cast<void>(m_Engine.CreateList(MASTER_LIST, m_Instance, this));
    // Subscribed before UpdateVars reads the values, so that a client write made after the read
    // still arrives as an event instead of falling between the two.
    for (const auto& [name, pattern] : SUBSCRIPTIONS)
    {
        static_cast<void>(m_Engine.SubscribeVar(name, this, pattern));
    }
    // The context must be a PtpController pointer, because MacnicaMasterCb casts it straight back
    // to that type.
    m_PtpControl.SubscribeMasterCbFunc(&PtpController::MacnicaMasterCb, this);
    UpdateVars();
    if (!m_Thread.Run())
    {
        m_Log.error("PtpController(): the schedule thread does not start: PTP stays stopped");
    }
    // Queues the first start. It passes reset because UpdateVars leaves m_Changed false, and
    // without reset UpdatePtp would find nothing to apply.
    PostUpdate(true);
    m_StatusEvent =
        m_Schedule.AddEvent(XP::MakeFunctor(&PtpController::UpdateStatus, this), STATUS_PERIOD_MS, true);
}

// The schedule thread is cancelled first, since its jobs use the members and the PtpControl that
// go next. The unsubscribe loop walks the same table as the constructor, so an entry added there
// is covered in both places.
PtpController::~PtpController()
{
    m_Thread.Cancel();
    m_StatusEvent.Cancel();
    for (const auto& [name, pattern] : SUBSCRIPTIONS)
    {
        static_cast<void>(m_Engine.UnsubscribeVar(name, this, pattern));
    }
    m_Engine.ForgetHandler(this);
    m_Log.debug("~PtpController()");
}

// The initial load of the configuration. All engine reads come first and the results are stored
// together under the lock, because m_Mutex must not be held while the engine is called. The log
// level goes directly to the stack and has no copy here.
void PtpController::UpdateVars()
{
    m_Log.debug("%s", "UpdateVars");
    const NetworkConnector_e connector = static_cast<NetworkConnector_e>(
        XP::Str::FromStr<uint32_t>(Read(m_Engine, PORT_CONNECTOR, m_Instance)));
    const uint32_t domain = XP::Str::FromStr<uint32_t>(Read(m_Engine, DOMAIN, m_Instance));
    // Parsed as signed, unlike its neighbours: the interval is a base-2 logarithm, so a value such
    // as -3 (eight messages a second) is legitimate.
    const int32_t interval = XP::Str::FromStr<int32_t>(Read(m_Engine, ANNOUNCE_INTERVAL, m_Instance));
    const uint32_t syncMode = XP::Str::FromStr<uint32_t>(Read(m_Engine, SYNC_MODE, m_Instance));
    m_PtpControl.SetMacnicaLogLevel(XP::Str::FromStr<uint32_t>(Read(m_Engine, LOG_LEVEL, m_Instance)));
    XP::CIpAddress ip;
    XP::CMacAddress mac;
    ReadNicAddresses(connector, ip, mac);

    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Connector = connector;
    // Keeps the low eight bits only, matching the mask in HandleEvent: 300 would become 44.
    m_Domain = static_cast<unsigned char>(domain);
    m_AnnounceInterval = static_cast<signed char>(interval);
    m_SyncMode = syncMode;
    m_IpAddress = ip;
    m_MacAddress = mac;
}

CSF::COid PtpController::GetNetworkConnectNicOid(NetworkConnector_e connector) const
{
    return CommonInterface::GetNetworkConnectNicOid(m_Engine, connector);
}

// Must be called without m_Mutex, as it reads the engine several times. A connector without an
// adapter row is only logged; the reads still go ahead with the empty instance, and a MAC text
// that does not parse ends as a cleared address rather than a partly set one.
void PtpController::ReadNicAddresses(NetworkConnector_e connector, XP::CIpAddress& ip,
                                     XP::CMacAddress& mac) const
{
    const CSF::COid nic = GetNetworkConnectNicOid(connector);
    if (nic.ToString().empty())
    {
        m_Log.warn("ReadNicAddresses(): no network adapter for connector %d", connector);
    }
    ip = XP::CIpAddress(Read(m_Engine, ADAPTER_IP, nic));
    if (!mac.Set(Read(m_Engine, ADAPTER_MAC, nic)))
    {
        mac.Clear();
    }
}

// Records one changed variable and, if it differs from the stored copy, queues an update. It does
// not touch the running PTP itself, apart from the log level, because stopping and starting belong
// to the schedule thread.
void PtpController::HandleEvent(const std::string& label, const CSF::COid& instance,
                                const std::string& oldVal, const std::string& newVal,
                                const CSF::CParam& /*param*/)
{
    m_Log.debug("%s label %s, inst %s, oldVal %s, newVal %s", "HandleEvent", label.c_str(),
                instance.ToString().c_str(), oldVal.c_str(), newVal.c_str());
    // Parsed for every label but used only for log level, connector, domain and sync mode; the
    // address branches and the interval parse newVal again in their own type.
    const uint32_t value = XP::Str::FromStr<uint32_t>(newVal);
    if (label == LOG_LEVEL)
    {
        // Applied at once and without a queued update, so a change of log verbosity does not
        // disturb a running synchronisation.
        m_PtpControl.SetMacnicaLogLevel(value);
        return;
    }
    bool reset = false;
    if (label == ADAPTER_IP || label == ADAPTER_MAC)
    {
        // The connector is copied and the lock released before the adapter row is looked up,
        // because that lookup calls the engine. The lock is taken again below to store the
        // address.
        NetworkConnector_e connector;
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            connector = m_Connector;
        }
        if (!(instance == GetNetworkConnectNicOid(connector)))
        {
            return;
        }
        std::lock_guard<std::mutex> lock(m_Mutex);
        if (label == ADAPTER_IP)
        {
            const XP::CIpAddress ip(newVal);
            // The flag is ORed, not assigned: an event that repeats the current value must not
            // erase an earlier change that UpdatePtp has yet to apply. The other branches do the
            // same.
            m_Changed = m_Changed || ip != m_IpAddress;
            m_IpAddress = ip;
        }
        else
        {
            XP::CMacAddress mac;
            // Unparsable text is stored as a cleared address, as in ReadNicAddresses, so repeated
            // bad values compare with the same stored form.
            if (!mac.Set(newVal))
            {
                mac.Clear();
            }
            m_Changed = m_Changed || mac != m_MacAddress;
            m_MacAddress = mac;
        }
    }
    else if (label == PORT_CONNECTOR)
    {
        if (value == 0)
        {
            return;
        }
        const NetworkConnector_e connector = static_cast<NetworkConnector_e>(value);
        XP::CIpAddress ip;
        XP::CMacAddress mac;
        // A new connector means another adapter row, so both addresses are read afresh here; no
        // address event need follow a mere change of port. The read comes before the lock because
        // it calls the engine.
        ReadNicAddresses(connector, ip, mac);
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Changed = m_Changed || connector != m_Connector;
        m_Connector = connector;
        m_IpAddress = ip;
        m_MacAddress = mac;
        reset = m_Changed;
    }
    else if (label == DOMAIN || label == SYNC_MODE || label == ANNOUNCE_INTERVAL)
    {
        if (label == SYNC_MODE && value == 0)
        {
            return;
        }
        std::lock_guard<std::mutex> lock(m_Mutex);
        if (label == DOMAIN)
        {
            // Domain 0 is a valid domain.
            const unsigned char domain = static_cast<unsigned char>(value & 0xFF);
            m_Changed = m_Changed || domain != m_Domain;
            m_Domain = domain;
        }
        else if (label == SYNC_MODE)
        {
            m_Changed = m_Changed || value != m_SyncMode;
            m_SyncMode = value;
        }
        else
        {
            // The unsigned value parsed above does not suit negative intervals, so the text is
            // parsed again as a signed number before it is narrowed.
            const signed char interval = static_cast<signed char>(XP::Str::FromStr<int32_t>(newVal));
            m_Changed = m_Changed || interval != m_AnnounceInterval;
            m_AnnounceInterval = interval;
        }
        reset = m_Changed;
    }
    else
    {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        if (!m_Changed)
        {
            return;
        }
    }
    PostUpdate(reset);
}

// Delay 0 and no repeat make this a one-off job on the controller's schedule. That keeps UpdatePtp
// on the same thread as UpdateStatus, so the two do not overlap.
void PtpController::PostUpdate(bool reset)
{
    // Each change posts its own call: a restart is never merged into a mere re-apply.
    static_cast<void>(m_Schedule.AddEvent([this, reset] { UpdatePtp(reset); }, 0, false));
}

// With reset, stops PTP, clears the precise lock and starts again if the sync mode allows it;
// without reset, only passes the settings to a stack left running. Example: an address change and
// then a domain change queue false and true. The first call applies both copies and clears
// m_Changed, and the second still restarts PTP because reset does not depend on the flag. In the
// opposite order the second call finds nothing to do.
void PtpController::UpdatePtp(bool reset)
{
    m_Log.debug("%s reset=%d", "UpdatePtp", reset ? 1 : 0);
    if (reset)
    {
        // Done before m_Mutex is taken: it is a stack call that waits for PtpControl's receive
        // thread, and the master callback on the stack's thread needs this mutex.
        m_PtpControl.StopSynchronization();
    }
    Config_t config;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        if (reset)
        {
            // The count and the output are cleared together. PreciseLock writes the output only
            // when the count crosses the threshold, so with the count at 0 it would see no change
            // and leave an old locked output standing.
            m_LockCount = 0;
            m_Fpga.WriteBitField(VIDEO_SYNC_REG, VIDEO_SYNC_BIT, false);
            if (m_UnitMode == UNIT_MODE_TRANSMITTER)
            {
                m_Fpga.Write(PTP_LOCKED_REG, 0);
            }
        }
        const bool apply = Runs(m_SyncMode) && (reset || m_Changed);
        // The copies are taken and the flag cleared together: a change recorded after this
        // point posts its own call and is applied by it.
        m_Changed = false;
        // Reached with reset when the sync mode is, say, 3: PTP has been stopped above and stays
        // so. An address change made meanwhile is not lost, since its copy stays in the member for
        // the next start.
        if (!apply)
        {
            return;
        }
        config = {m_Connector, m_IpAddress, m_MacAddress, m_Domain, m_AnnounceInterval, m_SyncMode};
    }
    if (reset)
    {
        if (config.connector < NETWORK_CONNECTOR_1 || config.connector > NETWORK_CONNECTOR_3)
        {
            m_Log.warn("UpdatePtp(): connector %d has no PTP port: PTP is not started", config.connector);
        }
        else
        {
            // The send socket is the only result; PtpControl logs a failure.
            static_cast<void>(
                m_PtpControl.StartSynchronization(CommonInterface::GetTranslateNetworkName(config.connector),
                                                  static_cast<unsigned>(config.connector) - 1));
        }
    }
    m_PtpControl.SetGrandMasterDomain(config.domain);
    m_PtpControl.SetPtpLogAnnounceInterval(config.announceInterval);
    // Comes after StartSynchronization, as PtpControl expects: this call joins the receive sockets
    // and sets both threads running.
    m_PtpControl.SetIpAddress(config.ip, config.mac);
}

// Takes one sample of the stack and publishes it. When unlocked, s, ns and refClock keep their
// initial 0, 0 and empty text, so clients do not see the offset or clock of a lock that has ended,
// and the hysteresis is fed the loss.
void PtpController::UpdateStatus()
{
    const Lock_e lock = m_PtpControl.GetPtpPresence() ? LOCK_LOCKED : LOCK_UNLOCKED;
    // A client that reads the state as locked finds the reference clock and offset of that lock:
    // the state is written after them when locked and before them when not. Each write is a
    // commit of its own, slow enough on a busy unit for a client to read between two.
    if (lock != LOCK_LOCKED)
    {
        static_cast<void>(m_Engine.UpdateVar("ptpState", m_Instance, std::to_string(lock)));
    }
    int s = 0;
    int ns = 0;
    std::string refClock;
    if (lock == LOCK_LOCKED)
    {
        m_PtpControl.GetSampleOffset(&s, &ns);
        SetTaiFromStack();
        // Only the text is copied under the lock, in this inner scope; the engine write that
        // follows runs without it.
        std::lock_guard<std::mutex> guard(m_Mutex);
        refClock = m_RefClock;
    }
    static_cast<void>(m_Engine.UpdateVar("ptpRefClock", m_Instance, refClock));
    if (m_UnitMode == UNIT_MODE_RECEIVER)
    {
        SetVideoSyncToPtp(lock, s, ns);
    }
    else if (m_UnitMode == UNIT_MODE_TRANSMITTER)
    {
        SetPtpLockedStatus(lock, s, ns);
    }
    static_cast<void>(m_Engine.UpdateVar("ptpSampleOffsetS", m_Instance, std::to_string(s)));
    static_cast<void>(m_Engine.UpdateVar("ptpSampleOffsetNS", m_Instance, std::to_string(ns)));
    if (lock == LOCK_LOCKED)
    {
        static_cast<void>(m_Engine.UpdateVar("ptpState", m_Instance, std::to_string(lock)));
    }
}

// Example: a stack clock at 1037 s and an XP clock at 1000 s give an offset of 37000000000 ns. If
// the stack has no time to give, the earlier offset is left alone.
void PtpController::SetTaiFromStack()
{
    int64_t stackNs = 0;
    if (m_PtpControl.GetStackTime(&stackNs))
    {
        // The process's TAI reading (NMOS versions and activation times) follows the
        // grandmaster while locked; unlocked, the last offset stays.
        XP::CTaiClock::SetOffsetNs(stackNs - XP::CClock::NowNs());
    }
}

void PtpController::SetVideoSyncToPtp(Lock_e lock, int s, int ns)
{
    std::lock_guard<std::mutex> guard(m_Mutex);
    PreciseLock("SetVideoSyncToPtp", RECEIVER_WINDOW_NS, lock, s, ns);
}

void PtpController::SetPtpLockedStatus(Lock_e lock, int s, int ns)
{
    std::lock_guard<std::mutex> guard(m_Mutex);
    PreciseLock("SetPtpLockedStatus", TRANSMITTER_WINDOW_NS, lock, s, ns);
}

// Runs once per status sample. For a receiver, offsets of -450, 5000 and 300 ns take the count
// from 0 to 1, leave it at 1, then raise it to 2; a transmitter counts all three. An offset of
// 100000 ns still holds, 100001 clears. At one sample every 200 ms, an unbroken run of good
// samples takes the lock 3.2 s after the first.
void PtpController::PreciseLock(const char* name, int window, Lock_e lock, int s, int ns)
{
    // The output follows the count alone: held from the 17th counted sample until the count is
    // cleared. Offsets between the window and the hold limit neither count nor clear, so a lock
    // once taken survives them and a count under way waits through them.
    const bool held = m_LockCount >= LOCK_SAMPLES;
    // Widened before the absolute value is taken, because the most negative int has no positive
    // counterpart in int. The sign is irrelevant: early and late count alike.
    const long long offset = std::llabs(static_cast<long long>(ns));
    if (lock != LOCK_LOCKED || s != 0 || offset > HOLD_LIMIT_NS)
    {
        m_LockCount = 0;
    }
    else if (offset <= window && m_LockCount < LOCK_COUNT_MAX)
    {
        ++m_LockCount;
    }
    const bool take = m_LockCount >= LOCK_SAMPLES;
    // The register is written only when the state flips, not on every sample. Any new code that
    // clears m_LockCount elsewhere must therefore write the output itself, as UpdatePtp does.
    if (take == held)
    {
        return;
    }
    m_Log.debug("%s PtpPreciseLock = %s", name, take ? "true" : "false");
    SetPreciseLockOutput(take);
}

// UpdateStatus runs the hysteresis only for receivers and transmitters, so on that path the else
// branch means a receiver.
void PtpController::SetPreciseLockOutput(bool locked)
{
    if (m_UnitMode == UNIT_MODE_TRANSMITTER)
    {
        m_Fpga.Write(PTP_LOCKED_REG, locked ? 1 : 0);
    }
    else
    {
        m_Fpga.WriteBitField(VIDEO_SYNC_REG, VIDEO_SYNC_BIT, locked);
    }
}

// Walks the identity from its top byte down, so the text does not depend on the machine's byte
// order. The shift by 56 needs a 64-bit unsigned long, as on 64-bit Linux.
std::string PtpController::GetTranslateClockIdentity(unsigned long identity) const
{
    std::string text;
    for (int shift = 56; shift >= 0; shift -= 8)
    {
        // Two hex digits and the terminator need three bytes; the mask to 0xFF keeps the output at
        // two digits.
        char pair[4];
        std::snprintf(pair, sizeof pair, "%02X", static_cast<unsigned>((identity >> shift) & 0xFF));
        if (!text.empty())
        {
            text += '-';
        }
        text += pair;
    }
    return text;
}

std::string PtpController::GetRefClock(unsigned char domain, unsigned long identity) const
{
    // to_string promotes the domain to int, so domain 127 is appended as the digits 127 and not as
    // a character.
    return "ptp=IEEE1588-2008:" + GetTranslateClockIdentity(identity) + ":" + std::to_string(domain);
}

void PtpController::MacnicaMasterCb(void* context, IMacnicaInterface::MacnicPtpMasterInfo_t& info,
                                    IMacnicaInterface::MacnicaPtpMasterEventType_e event)
{
    if (context != nullptr)
    {
        static_cast<PtpController*>(context)->OnMaster(info, event);
    }
}

// Runs on the stack's thread. Identity 0x0011223344556677 gives the row .1146447479.1122867, low
// half first; the same identity must keep giving the same row, as later change and removal events
// find it that way.
void PtpController::OnMaster(const IMacnicaInterface::MacnicPtpMasterInfo_t& info,
                             IMacnicaInterface::MacnicaPtpMasterEventType_e event)
{
    const CSF::COid row(static_cast<uint32_t>(info.clockIdentity & 0xFFFFFFFFU),
                        static_cast<uint32_t>(info.clockIdentity >> 32));
    XP::CMacAddress mac;
    mac.SetMacInt(info.srcMacAddress);
    // The order must match MASTER_VARS, as one index selects both the value and the variable name.
    // A new field has to go into both lists at the same position, with MASTER_FIELDS raised to
    // suit.
    const MasterRow_t values = {
        std::to_string(info.domainNumber),
        XP::CIpAddress(info.srcIpAddress).GetIp(),
        mac.ToString(true),
        std::to_string(info.priority1),
        std::to_string(info.priority2),
        std::to_string(info.clockIdentity),
        std::to_string(info.clockClass),
        std::to_string(info.clockAccuracy),
        std::to_string(info.timeSource),
        std::to_string(info.isSyncMaster),
    };

    // What to write is decided against the cache under the lock; the writes follow outside it.
    // Master events come from the one stack thread, so they stay in order.
    bool identityChanged = false;
    std::string currentIdentity;
    std::vector<size_t> changed;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        identityChanged = FollowMaster(info, event);
        currentIdentity = m_CurrentIdentity;
        switch (event)
        {
            case IMacnicaInterface::MACNICA_PTP_MASTER_NEW:
                m_RowCache[row.ToString()] = values;
                break;
            case IMacnicaInterface::MACNICA_PTP_MASTER_GONE:
                m_RowCache.erase(row.ToString());
                break;
            case IMacnicaInterface::MACNICA_PTP_MASTER_CHANGED:
            {
                // A master not yet in the cache gets a row of empty strings here, so each
                // non-empty field counts as changed and is written.
                MasterRow_t& cached = m_RowCache[row.ToString()];
                for (size_t i = 0; i < MASTER_FIELDS; ++i)
                {
                    if (values[i] != cached[i])
                    {
                        changed.push_back(i);
                    }
                }
                cached = values;
                break;
            }
            default:
                break;
        }
    }

    // Attaches the stack's thread to the engine until the function returns, so it has to stand
    // before the first engine write and after the locked block.
    const CSF::CEngineAttach attached;
    if (identityChanged)
    {
        static_cast<void>(m_Engine.UpdateVar("ptpCurrentClockIdentity", m_Instance, currentIdentity));
    }
    switch (event)
    {
        case IMacnicaInterface::MACNICA_PTP_MASTER_NEW:
        {
            CSF::CParam params;
            for (size_t i = 0; i < MASTER_FIELDS; ++i)
            {
                params.Set(MASTER_VARS[i], CSF::CParam(values[i]));
            }
            static_cast<void>(m_Engine.InsertRow(MASTER_LIST, m_Instance, row, params));
            break;
        }
        case IMacnicaInterface::MACNICA_PTP_MASTER_GONE:
            static_cast<void>(m_Engine.RemoveRow(MASTER_LIST, m_Instance, row));
            break;
        case IMacnicaInterface::MACNICA_PTP_MASTER_CHANGED:
            for (size_t i : changed)
            {
                static_cast<void>(m_Engine.UpdateVar(MASTER_VARS[i], row, values[i]));
            }
            break;
        default:
            break;
    }
}

// Updates m_Followed from one event and derives both texts from it. An event of another master
// that is not followed matches neither branch and leaves the choice as it was. A followed master
// in a domain other than the configured one is not adopted.
bool PtpController::FollowMaster(const IMacnicaInterface::MacnicPtpMasterInfo_t& info,
                                 IMacnicaInterface::MacnicaPtpMasterEventType_e event)
{
    // Events of several masters of one change come in any order (the new master's "followed"
    // may come before or after the old one's "no longer followed"), so a master stops being
    // the followed one only by an event of its own.
    const bool followed = info.isSyncMaster != 0 && event != IMacnicaInterface::MACNICA_PTP_MASTER_GONE;
    if (followed && info.domainNumber == m_Domain)
    {
        m_Followed = Followed_t{true, info.domainNumber, info.clockIdentity};
    }
    else if (m_Followed.valid && m_Followed.domain == info.domainNumber &&
             m_Followed.identity == info.clockIdentity)
    {
        m_Followed.valid = false;
    }
    // Refreshed even when the function then returns false: the same clock may move to another
    // domain, which changes this text but not the identity text.
    m_RefClock = m_Followed.valid ? GetRefClock(m_Followed.domain, m_Followed.identity) : "";
    std::string identity = m_Followed.valid ? GetTranslateClockIdentity(m_Followed.identity) : "";
    if (identity == m_CurrentIdentity)
    {
        return false;
    }
    m_CurrentIdentity = std::move(identity);
    return true;
}
