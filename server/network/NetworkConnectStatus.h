#pragma once
// Link and traffic of every network adapter, published as the rows of the list
// "NetworkConnectStatus" (".0"), one per adapter of the network-settings service at the
// adapter's own instance. Every 2000 ms on the main schedule a pass asks the PHY adapter for
// the link and reads the FPGA's byte rates of the port (select, then read: receive through
// 0x90514/0x90574, transmit through 0x90414/0x90474); the rates are published in bits per
// second, 0 while the link is down, and all five values are written on every pass. Rates are
// computed in 64 bits: a port at 2^29 bytes/s or more (4.3 Gbit/s) would wrap in 32.
//
// Once, at construction, the adapters still named by their interface get their front-panel
// aliases ("eth0" "ETH1/POE+", "eth1" "ETH2", "eth2" "SFP"), and a unit whose network settings
// were never stored (neither "NetworkSettings.0" file exists) gets the host name
// unitModel + "_" + the MAC of the adapter with index 0 ("TRANSCEIVER" shortened to "TR").
// Either change is applied through the network-settings service, as a client's
// networksettingsApplyNew = 1 would be.
//
// Never: a client write of these rows (the schema makes them read-only), a register access
// for an adapter other than "eth0", "eth1", "eth2" (its row keeps its first values).
//
// Ownership and lifetime: keeps a copy of the PHY adapter (sharing its driver) and references
// to the service, engine, schedule and register window, which outlive it. The rows stay in
// the data model after it.
//
// Threads: construction on the start-up thread before the main schedule runs; the pass only
// on the main schedule's thread. These four registers are used by nobody else, so a select
// and its read need no lock besides the window's own. Destroy only while the main schedule's
// thread cannot run the pass (the server root stops it first); the destructor cancels it.
//
// Errors: refused table writes are logged by the engine; nothing here fails otherwise.

#include <string>

#include "csf/COid.h"
#include "csf/ICsfHandler.h"
#include "csf/IManagedEventSink.h"
#include "network/PhyAdapter.h"
#include "xp/CSchedule.h"

namespace CSF
{
class CNetworkSettings;
class CServerDataEngine;
}  // namespace CSF
namespace log4cpp
{
class Category;
}
class IMemAdapter;

class NetworkConnectStatus : public CSF::IManagedEventSink, public CSF::ICsfHandler
{
public:
    static constexpr unsigned MONITOR_PERIOD_MS = 2000;
    static constexpr unsigned REG_TX_PORT_SELECT = 0x90414;
    static constexpr unsigned REG_TX_BYTE_RATE = 0x90474;
    static constexpr unsigned REG_RX_PORT_SELECT = 0x90514;
    static constexpr unsigned REG_RX_BYTE_RATE = 0x90574;

    NetworkConnectStatus(CSF::CNetworkSettings& settings, CSF::CServerDataEngine& engine,
                         XP::CSchedule& schedule, IMemAdapter& fpga, PhyAdapter& phy);
    ~NetworkConnectStatus() override;
    NetworkConnectStatus(const NetworkConnectStatus&) = delete;
    NetworkConnectStatus& operator=(const NetworkConnectStatus&) = delete;

    // One status pass over every adapter (the schedule's job; benchmarks call it directly).
    void NetworkConnectStatusMonitor();

    // Subscribes to nothing; logs what it would be told.
    void HandleEvent(const std::string& label, const CSF::COid& instance, const std::string& oldVal,
                     const std::string& newVal, const CSF::CParam& param) override;

private:
    void SetupDG();
    void InitNetworkName();
    void ApplyNetworkSettings();

    CSF::CNetworkSettings& m_NetworkSettings;
    CSF::CServerDataEngine& m_Engine;
    const CSF::COid m_Instance{".0"};
    XP::CSchedule& m_Schedule;
    IMemAdapter& m_Fpga;
    PhyAdapter m_PhyAdapter;
    log4cpp::Category& m_Log;
    XP::CSchedule::CEvent m_MonitorEvent;  // set at construction, cancelled at destruction
};
