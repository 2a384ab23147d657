#pragma once
// The FPGA's traffic forwarding between two of the unit's network connectors (a base and a
// bridged one), so that units can be chained through their ports. Owns the group
// "NetworkDaisyChain" (".1"); each client write goes to the IP packet engine at once, without
// waiting for the end of its transaction (forwarding has no pair of values that must change
// together). At construction the stored values are programmed: connectors, mode, enable.
//
// Refusals: equal base and bridged connectors written by a client are logged and leave the
// register alone, but the written number is kept, so the next write of the other connector is
// checked against it. Values the engine cannot take (connector or mode 0 or 4, as read while
// nothing is stored) are refused and logged by IpFpgaHal.
//
// Ownership: built by the composition root with the data-model server and the shared
// IpFpgaHal, which outlive it. The group stays in the data model after it.
//
// Threads: construction and destruction on the main thread before the engine serves clients
// and after it stopped; ExecuteOp on the engine's thread only, so the last values need no lock.
// Register sequences take the window's own lock in IpFpgaHal.

#include <cstdint>
#include <map>
#include <string>

#include "csf/ICsfHandler.h"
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

class NetworkDaisyChain : public CSF::ICsfHandler, private XP::CUncopyable
{
public:
    NetworkDaisyChain(CSF::CCsfServer& server, IpFpgaHal& ipFpga);
    ~NetworkDaisyChain() override;

    void ExecuteOp(CSF::COpS& op, CSF::CTxnS& txn, CSF::CServerDataEngine& engine) override;

private:
    using Handler_t = void (NetworkDaisyChain::*)(const std::string& label, uint32_t value);

    void UpdateVars();
    void HandleDaisyChainEnable(const std::string& label, uint32_t value);
    void HandleConnectorChange(const std::string& label, uint32_t value);
    void HandleTrafficForwardModeChange(const std::string& label, uint32_t value);

    log4cpp::Category& m_Log;
    CSF::CServerDataEngine& m_Engine;
    IpFpgaHal& m_IpFpga;
    const std::map<std::string, Handler_t> m_OpTable;
    // The last values written or stored; 0 while none was.
    uint32_t m_Enable = 0;
    uint32_t m_BaseConnector = 0;
    uint32_t m_BridgedConnector = 0;
    uint32_t m_TrafficForwardMode = 0;
};
