#pragma once
// The receive side of one IP group of stream rows on a receiver: IP group 1 (".0.1": IPMX JPEG XS
// video, PCM audio, data) or IP group 2 (".0.2": H.264/H.265), a video, an audio and a data row on
// each of two paths, inserted into the input controller's list "IpmxInput" at .g.P.T.1. Writes of
// the rows are recorded per row and applied at the end of the transaction, on the engine's thread,
// in one pass that programs the FPGA receive channel of each changed path-1 row and holds the row's
// IGMP membership with its source filter; path-2 rows (redundant pairs) are recorded, never
// programmed. Whether a row receives follows the unit's selection, not the row's own state: off
// while the output is off, a video row while its group is the selected video group, an audio row
// likewise, a data row always.
//
// IGMP: one UDP socket per group serves only as the handle of the kernel's membership calls. A row
// joins its group on its NIC when it receives in multicast (stream mode 1) with a multicast
// address; with sources (the list "IpmxInputIgmp" at ".g", rows under the stream row's instance,
// or the single source of source filter mode 1) it receives only from them, else from any source.
// The group 1 object writes the kernel's forced IGMP version (`igmpVersion` ".1"). Where the network
// is not the daemon's own (device models outside a network namespace of their own) no membership
// call and no version write is made; one log line says so.
//
// Also: the ST 2022-7 AV data cache of the group's channels once at construction, each row's
// connection and continuity status every 2000 ms, a gratuitous ARP of the NIC address of each
// receiving row every 180000 ms, and the stream-changed notice each time the video path-1 channel
// is programmed (SubscribeStreamChanged).
//
// In unit mode 2 the rows exist and writes are recorded, but nothing is applied, joined, announced
// or published; only the cache and, for group 1, IGMP version 2 are written.
//
// When: the engine tells a watcher of a transaction's writes after the transaction's end, so each
// recorded change posts one apply pass at 0 ms on the schedule (a burst of notices is applied
// once, also status writes such as an uploaded SDP's); the end of a transaction applies what its
// own row operations changed (IGMP source rows) at once, and a change of the selection (output
// state, IP groups) is applied at once with every row of the affected types reprogrammed.
//
// Threads: operations, events and the selection's passes come on the engine's thread; the posted
// passes, the status poll and the ARP run on the given schedule's thread. The re-entrant lock "ConfigMutex"
// guards the row table and is held through a whole pass, with its FPGA writes, membership calls and the
// stream-changed notice: a subscriber of that notice runs with the lock held and must not call
// back into this object. Errors: data-model failures read as empty values; membership calls and
// writes that fail are logged and the pass goes on.

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "csf/COid.h"
#include "csf/ICsfHandler.h"
#include "csf/IManagedEventSink.h"
#include "formats/IpmxCommon.h"
#include "formats/NetworkTypes.h"
#include "formats/UnitTypes.h"
#include "xp/CDelegate.h"
#include "xp/CFunctor.h"
#include "xp/CIpAddress.h"
#include "xp/CMacAddress.h"
#include "xp/CMutex.h"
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
class IpFpgaHal;
class St20227FpgaHal;

class IpmxInputSource : public CSF::IManagedEventSink, public CSF::ICsfHandler, private XP::CUncopyable
{
public:
    static constexpr uint32_t STATUS_PERIOD_MS = 2000;
    static constexpr uint32_t ARP_PERIOD_MS = 180000;
    // The kernel's membership requests (MCAST_JOIN_GROUP, MCAST_LEAVE_GROUP).
    static constexpr int IGMP_REQUEST_JOIN = 42;
    static constexpr int IGMP_REQUEST_LEAVE = 45;
    // Where the kernel keeps its forced IGMP version.
    static constexpr const char* FORCE_IGMP_VERSION = "/proc/sys/net/ipv4/conf/all/force_igmp_version";

    // IGMP row instance text -> source address; iterated in byte order of the texts.
    using SourceList_t = std::map<std::string, XP::CIpAddress>;

    struct IpConfig_t
    {
        uint32_t state = 0;  // Enable_e; the receive rule's result once applied
        uint32_t connector = 0;
        uint32_t streamMode = 0;  // 1 multicast, 2 unicast
        uint32_t destFilterMode = 0;
        XP::CIpAddress ipAddress{0U};
        uint16_t port = 0;
        uint32_t vlanId = 0;
        std::string nicName;
        XP::CIpAddress nicIpAddress{0U};
        XP::CMacAddress nicMacAddress;
        bool sendReport = false;
        uint32_t igmpFilterMode = 0;
        uint32_t igmpSourceFilterMode = 0;  // 1 single source
        XP::CIpAddress sourceIpAddress{0U};
        SourceList_t sourceList;
        std::string rowInstance;
        bool joined = false;
    };

    struct StreamConfig_t
    {
        IpConfig_t applied;  // last programmed
        IpConfig_t pending;  // collects writes until the next pass
        bool passed = false;  // the row went through one pass (its start values are taken)
        bool changed = false;
    };

    // The announcement of an own address (Cmf::SendGratuitousArp unless a test gives its own).
    using ArpSender_t =
        std::function<bool(const XP::CIpAddress&, const std::string&, const XP::CMacAddress&)>;

    // instance: ".0.1" or ".0.2". Logs and carries on when the IGMP socket or a data-model call
    // fails (the group then works without IGMP).
    IpmxInputSource(CSF::CCsfServer& server, const CSF::COid& instance, XP::CSchedule& schedule,
                    IpFpgaHal& hal, St20227FpgaHal& st20227, const ArpSender_t& arpSender = ArpSender_t());
    // Channels keep their last programming and rows stay in the list; closing the socket ends the
    // memberships. Called on the schedule's thread or after it stopped.
    ~IpmxInputSource() override;

    // Subscribers of the stream-changed notice, called in subscription order on the engine's
    // thread with "ConfigMutex" held (see above).
    void SubscribeStreamChanged(const XP::CFunctor<void()>& functor);
    void UnsubscribeStreamChanged(const XP::CFunctor<void()>& functor);

    void ExecuteOp(CSF::COpS& op, CSF::CTxnS& txn, CSF::CServerDataEngine& engine) override;
    void HandleCsfEvent(CSF::ICsfHandler::CsfEvent_e event) override;
    void HandleEvent(const std::string& label, const CSF::COid& instance, const std::string& oldVal,
                     const std::string& newVal, const CSF::CParam& param) override;
    // The list "IpmxInputIgmp": rows created with status 4 or 5 and rows destroyed by clients.
    void RecordRowCreate(CSF::CRowS& row, CSF::CTxnS& txn, CSF::CServerDataEngine& engine) override;
    void ExecuteRowCreate(CSF::CRowS& row, CSF::CTxnS& txn, CSF::CServerDataEngine& engine) override;
    void RecordRowDestroy(CSF::COpS& op, CSF::CTxnS& txn, CSF::CServerDataEngine& engine) override;
    void ExecuteRowDestroy(CSF::COpS& op, CSF::CTxnS& txn, CSF::CServerDataEngine& engine) override;

    // The FPGA's destination filter code of a filter mode (IP group 2; group 1 always uses 5).
    static unsigned GetTranslateIpDestFilterMode(uint32_t mode);

private:
    friend class IpmxInputBenchPeer;

    void BuildDataGroup();
    void InsertRow(IpmxCommon::IpmxType_e type, const CSF::COid& typeInstance);
    void UpdateVars();
    void HandleVars(const std::string& label, const CSF::COid& instance, const CSF::CParam& value);
    void UpdateRx(bool force);
    // One pass at 0 ms on the schedule for the changes recorded from notices (m_Lock is taken).
    void PostApply();
    void ApplyPending();
    // The receive rule of a row key from the selection members.
    uint32_t RowState(unsigned key) const;
    // Path-1 rows only: UpdateRx never programs a path-2 row.
    void SetIpRxChannel(IpmxCommon::IpmxType_e type, const IpConfig_t& config);
    void StopIpRxChannel(IpmxCommon::IpmxType_e type, const IpConfig_t& config);
    // Writes the receive channel word of a row's path 1 with the given enable, with its log line.
    [[nodiscard]] bool WriteRxChannel(const char* action, IpmxCommon::IpmxType_e type,
                                      const IpConfig_t& config, Enable_e state);
    void UpdateStatus();
    // Re-arms the ARP run (the previous event is cancelled first).
    void SubscribeAll();
    void SendGratuitousArp();
    CSF::COid GetNetworkConnectNicOid(NetworkConnector_e connector) const;
    void GetNetworkInterfaceInfo(NetworkConnector_e connector, uint32_t vlanId, std::string& name,
                                 XP::CIpAddress& address, XP::CMacAddress& mac) const;
    void GetNetworkInterface(const std::string& instance, std::string& name, XP::CIpAddress& address,
                             XP::CIpAddress& mask, XP::CIpAddress& gateway, int& linkStatus,
                             XP::CMacAddress& mac) const;
    void HandleNetworkInterfaceChange(const CSF::COid& instance, const std::string& value);
    void UpdateSt20227Config();
    // .g.P.T.1
    CSF::COid RowInstance(unsigned type, unsigned path) const;
    static unsigned RowKey(const CSF::COid& instance);

    // IGMP (the socket's membership calls; all under m_Lock).
    void OpenIgmpSocket();
    // allowed, else false with one log line for the object's life (m_Lock held).
    bool NetworkUsable(bool allowed, const char* caller);
    void SendIgmpJoin(IpConfig_t& config);
    void SendIgmpLeave(IpConfig_t& config);
    int SendIgmpRequest(int request, const IpConfig_t& config);
    void SetIgmpFilterList(const IpConfig_t& config);
    int SetSourceFilter(const XP::CIpAddress& group, const std::string& nicName, int filterMode,
                        const SourceList_t& sources);
    void SetIgmpVersion(uint32_t version);
    void ProcessIgmpFilterList(const IpConfig_t& config);
    void AddIgmpFilterListEntry(const CSF::COid& instance, const XP::CIpAddress& address);
    void RemoveIgmpFilterListEntry(const CSF::COid& instance);

    XP::CDelegate<void()> m_StreamChanged;
    CSF::CServerDataEngine& m_Engine;
    XP::CSchedule& m_Schedule;
    XP::CSchedule::CEvent m_ApplyEvent;   // m_Lock
    XP::CSchedule::CEvent m_StatusTimer;  // m_Lock
    XP::CSchedule::CEvent m_ArpTimer;     // m_Lock
    const CSF::COid m_Instance;
    const CSF::COid m_ListInstance;
    const CSF::COid m_GroupInstance;
    const uint8_t m_GroupIndex;
    std::map<unsigned, StreamConfig_t> m_Streams;  // m_Lock
    // Guards the row table, the timers and the IGMP state (re-entrant: the single-source step
    // changes source lists while a write is being recorded).
    XP::CMutex m_Lock{"ConfigMutex"};
    IpFpgaHal& m_Hal;
    St20227FpgaHal& m_St20227;
    log4cpp::Category& m_Log;
    ArpSender_t m_ArpSender;
    // The selection, written and read on the engine's thread.
    uint32_t m_OutputState = ENABLE_DISABLED;
    uint32_t m_VideoIpGroup = 0;
    uint32_t m_AudioIpGroup = 0;
    UnitMode_e m_UnitMode = UNIT_MODE_NONE;
    uint32_t m_IgmpVersion = 2;
    bool m_GroupPending = true;  // m_Lock
    int m_IgmpSocket = -1;
    bool m_NetworkRefusalLogged = false;  // m_Lock
};
