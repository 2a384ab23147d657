#pragma once
// The transmit side of one IP group of stream rows: the list "IpmxOutput" at ".1" (IPMX: JPEG XS
// video, PCM audio, data) or ".2" (H.264/H.265), with a video, an audio and a data row on each
// of two paths (.g.P.T.1). Client writes are recorded per row and applied at the end of the
// transaction, on the calling thread, in one pass that programs the FPGA transmit channel of
// each changed path-1 row; path-2 rows (redundant pairs) are recorded but never programmed. The
// connection status of the path-1 rows is published every 2000 ms.
//
// A multicast destination is sent to its group MAC at once. A unicast destination is sent with
// zeros until the row's ReceiverMonitor has learnt the MAC of the next hop (the receiver on the
// NIC's subnet, else the NIC's gateway) by ARP; its report runs another pass.
//
// Only a transmitter (unit mode 2) programs anything: in unit mode 1 the rows exist and writes
// are recorded, but nothing is applied, watched or published.
//
// Threads: the engine's thread (operations, events, the passes they run), the schedule's thread
// (status) and the six monitor threads (reports and their passes) all enter. The re-entrant
// lock "IpmxOutput" serialises the recording of writes and whole apply passes, and is taken
// before a monitor's own lock; the status poll copies what it reads under it and writes the
// data model without it. Errors: data-model failures read as empty values; FPGA writes that
// fail are logged.

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "csf/COid.h"
#include "csf/ICsfHandler.h"
#include "csf/IManagedEventSink.h"
#include "formats/IpmxCommon.h"
#include "formats/NetworkTypes.h"
#include "formats/UnitTypes.h"
#include "transport/ReceiverMonitor.h"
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

class IpmxOutput : public CSF::IManagedEventSink, public CSF::ICsfHandler, private XP::CUncopyable
{
public:
    static constexpr uint16_t SOURCE_PORT = 5004;
    static constexpr unsigned RTP_SSRC = 0x12345678;
    static constexpr unsigned VIDEO_MAX_BITRATE = 820000000;
    static constexpr uint32_t STATUS_PERIOD_MS = 2000;
    static constexpr uint64_t MONITOR_LEARNT_PERIOD_MS = 180000;
    static constexpr uint64_t MONITOR_SEARCH_PERIOD_MS = 2000;

    struct IpConfig_t
    {
        uint32_t state = 0;  // Enable_e; the unit's output state once applied
        uint32_t connector = 0;
        uint32_t streamMode = 0;              // 1 multicast
        uint32_t destinationAddressMode = 0;  // 1 automatic
        XP::CIpAddress destinationAddress{0U};
        uint16_t destinationPort = 0;
        XP::CIpAddress sourceAddress{0U};
        uint16_t sourcePort = 0;
        XP::CMacAddress sourceMac;
        XP::CMacAddress destinationMac;  // invalid until known
        uint32_t vlanId = 0;
        std::string interfaceName;
        std::string adapterInstance;  // where the NIC values were read
        XP::CIpAddress nicAddress{0U};
        XP::CIpAddress nicSubnetMask{0U};
        XP::CIpAddress nicGateway{0U};
        CSF::COid rowInstance;
    };

    struct StreamConfig_t
    {
        IpConfig_t applied;  // last programmed
        IpConfig_t pending;  // collects writes until the next pass
        bool changed = false;
        bool passed = false;  // the row went through one pass (its start values are taken)
    };

    // The monitor of one row and what it probes; a monitor made with a lookup of a test's own
    // when one is given.
    struct ReceiveMonitor_t
    {
        ReceiverMonitor::ReceiverMonitorConfig_t config;
        std::unique_ptr<ReceiverMonitor> monitor;
    };

    // instance: ".1" or ".2". Logs and carries on when a data-model call fails. lookup: the
    // monitors' ARP lookup (tests); empty for the real one.
    IpmxOutput(CSF::CCsfServer& server, const CSF::COid& instance, XP::CSchedule& schedule, IpFpgaHal& hal,
               const ReceiverMonitor::Lookup_t& lookup = ReceiverMonitor::Lookup_t());
    // Rows stay in the list and channels keep their last programming. Called on the schedule's
    // thread or after it stopped: a status poll under way is not waited for.
    ~IpmxOutput() override;

    void ExecuteOp(CSF::COpS& op, CSF::CTxnS& txn, CSF::CServerDataEngine& engine) override;
    void HandleCsfEvent(CSF::ICsfHandler::CsfEvent_e event) override;
    void HandleEvent(const std::string& label, const CSF::COid& instance, const std::string& oldVal,
                     const std::string& newVal, const CSF::CParam& param) override;

    // A monitor's report: a MAC different from its previous answer (its thread).
    void UpdateIpmxPathDstMacAddress(const XP::CMacAddress& mac, unsigned key);

    // The rules of a row's addresses, without state.
    static XP::CMacAddress GetMulticastMacAddress(const XP::CIpAddress& group);
    std::string GetMulticastDefaultAddress(uint8_t type, uint8_t path, const XP::CIpAddress& nic) const;
    static XP::CIpAddress GetTransmitDstAddress(const XP::CIpAddress& nic, const XP::CIpAddress& mask,
                                                const XP::CIpAddress& gateway,
                                                const XP::CIpAddress& destination);
    XP::CIpAddress GetDefaultIpAddress(NetworkConnector_e connector) const;
    CSF::COid GetNetworkConnectNicOid(NetworkConnector_e connector) const;

private:
    friend class IpmxOutputBenchPeer;

    void BuildDataGroup();
    void InsertRow(IpmxCommon::IpmxType_e type, const CSF::COid& typeInstance);
    void UpdateVars();
    void HandleVars(const std::string& label, const CSF::COid& instance, const CSF::CParam& value);
    // Under m_Lock, on a row's pending configuration: in multicast with the automatic address
    // mode, the destination follows the NIC, in the row and in the data model.
    void UpdateDstIpAddress(IpConfig_t& config);
    void UpdateTx(bool force);
    void SetIpTxChannel(IpmxCommon::IpmxType_e type, IpmxCommon::PathChannel_e path,
                        const IpConfig_t& config);
    void StopIpTxChannel(IpmxCommon::IpmxType_e type, IpmxCommon::PathChannel_e path,
                         const IpConfig_t& config);
    void StartReceiverMonitor(unsigned key);
    void StopReceiverMonitor(unsigned key);
    void UpdateStatus();
    bool IsConfigSupported(IpmxCommon::PathChannel_e path) const;
    // Fills the NIC fields of config from its connector and VLAN id.
    void GetNetworkInterfaceInfo(IpConfig_t& config) const;
    // Four mailbox writes of one channel; logs a refused one.
    void ProgramChannel(NetworkConnector_e nic, unsigned channel, const XP::CIpAddress& source, uint8_t tos,
                        uint16_t sourcePort, const XP::CMacAddress& sourceMac,
                        const XP::CIpAddress& destination, uint32_t vlanId, uint16_t destinationPort,
                        const XP::CMacAddress& destinationMac);
    static unsigned RowKey(const CSF::COid& instance);
    // .g.P.T.1
    CSF::COid RowInstance(unsigned type, unsigned path) const;
    ReceiverMonitor::Report_t ReportFunctor();

    CSF::CServerDataEngine& m_Engine;
    XP::CSchedule& m_Schedule;
    XP::CSchedule::CEvent m_StatusTimer;
    const CSF::COid m_Instance;
    const uint8_t m_GroupIndex;
    // Guards m_Streams, m_OutputState and m_GroupPending (re-entrant: a report's pass runs
    // inside a monitor's probe, which may itself be inside a pass).
    XP::CMutex m_Lock{"IpmxOutput"};
    std::map<unsigned, StreamConfig_t> m_Streams;
    IpFpgaHal& m_Hal;
    uint32_t m_OutputState = ENABLE_DISABLED;
    UnitMode_e m_UnitMode = UNIT_MODE_INVALID;
    bool m_GroupPending = true;
    log4cpp::Category& m_Log;
    std::map<unsigned, ReceiveMonitor_t> m_Monitors;  // last: their threads end first
};
