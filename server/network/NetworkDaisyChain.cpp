/*
 * Carries client writes of the daisy-chain settings to the FPGA's forwarding control. The
 * constructor fills a table from variable label to member function, creates the group with this
 * object as its handler and programs the stored values. After that, ExecuteOp finds the handler
 * for a written label, and the handler records the number and passes it to IpFpgaHal. The hardware
 * call for connectors takes both at once, so the last value of each is kept to complete the pair
 * when only one is written.
 */
#include "network/NetworkDaisyChain.h"

#include <log4cpp/Category.hh>

#include "csf/CServerDataEngine.h"
#include "csfserver/CCsfServer.h"
#include "drivers/IpFpgaHal.h"

namespace
{

const char* const DAISY_CHAIN_GROUP = "NetworkDaisyChain";
const CSF::COid DAISY_CHAIN_INSTANCE(".1");
// Each of these labels is both the variable read at start-up and a key of the operation table. A
// new setting needs an entry in the table and a read in UpdateVars.
const std::string ENABLE = "networkdaisychainEnable";
const std::string BASE_CONNECTOR = "networkdaisychainSetBaseConnector";
const std::string BRIDGED_CONNECTOR = "networkdaisychainSetBridgedConnector";
const std::string TRAFFIC_FORWARD_MODE = "networkdaisychainTrafficForwardMode";

}  // namespace

NetworkDaisyChain::NetworkDaisyChain(CSF::CCsfServer& server, IpFpgaHal& ipFpga)
    : m_Log(log4cpp::Category::getInstance("qvl.NetworkDaisyChain")),
      m_Engine(server.GetDataEngine()),
      m_IpFpga(ipFpga),
      m_OpTable{{ENABLE, &NetworkDaisyChain::HandleDaisyChainEnable},
                {BASE_CONNECTOR, &NetworkDaisyChain::HandleConnectorChange},
                {BRIDGED_CONNECTOR, &NetworkDaisyChain::HandleConnectorChange},
                {TRAFFIC_FORWARD_MODE, &NetworkDaisyChain::HandleTrafficForwardModeChange}}
{
    m_Log.debug("NetworkDaisyChain()");
    // A refused group is logged by the engine; clients then cannot reach the forwarding.
    static_cast<void>(m_Engine.CreateGroup(DAISY_CHAIN_GROUP, DAISY_CHAIN_INSTANCE, this));
    // Reads the group's variables, so it has to follow the creation of the group.
    UpdateVars();
}

NetworkDaisyChain::~NetworkDaisyChain()
{
    m_Engine.ForgetHandler(this);
    m_Log.debug("~NetworkDaisyChain()");
}

void NetworkDaisyChain::UpdateVars()
{
    auto read = [this](const std::string& name)
    { return m_Engine.GetVar(CSF::CDataEngine::DB_AUTH_USER, name, DAISY_CHAIN_INSTANCE).Val().ToUInt32(0); };
    m_Enable = read(ENABLE);
    m_BaseConnector = read(BASE_CONNECTOR);
    m_BridgedConnector = read(BRIDGED_CONNECTOR);
    m_TrafficForwardMode = read(TRAFFIC_FORWARD_MODE);
    // Without the controller's own equality check: IpFpgaHal refuses equal connectors (and the
    // 0 of a value never stored) with its own line, and the unit starts with what it could set.
    static_cast<void>(m_IpFpga.SetForwardControlNics(static_cast<NetworkConnector_e>(m_BaseConnector),
                                                     static_cast<NetworkConnector_e>(m_BridgedConnector)));
    static_cast<void>(
        m_IpFpga.SetForwardControlMode(static_cast<TrafficForwardMode_e>(m_TrafficForwardMode)));
    // Enable comes last, so forwarding is switched on only after the connectors and mode have been
    // sent. A refusal of either does not stop this call.
    static_cast<void>(m_IpFpga.SetForwardControlEnable(static_cast<Enable_e>(m_Enable)));
}

void NetworkDaisyChain::ExecuteOp(CSF::COpS& op, CSF::CTxnS& /*txn*/, CSF::CServerDataEngine& /*engine*/)
{
    // A label without an entry is logged and its operation is left unmarked.
    auto handler = m_OpTable.find(op.Label());
    if (handler == m_OpTable.end())
    {
        m_Log.error("%s() No handler registered for op. %s", __func__, op.Label().c_str());
        return;
    }
    const std::string value = op.Value().ToString();
    m_Log.debug("%s() %s = %s", __func__, op.Label().c_str(), value.c_str());
    (this->*handler->second)(op.Label(), op.Value().ToUInt32(0));
    // The handlers return nothing, so the mark says that the label was handled; a refused value
    // shows up only in the log.
    op.MarkExecuted(true);
}

void NetworkDaisyChain::HandleDaisyChainEnable(const std::string& /*label*/, uint32_t value)
{
    m_Enable = value;
    // IpFpgaHal logs a value it refuses.
    static_cast<void>(m_IpFpga.SetForwardControlEnable(static_cast<Enable_e>(value)));
}

void NetworkDaisyChain::HandleTrafficForwardModeChange(const std::string& /*label*/, uint32_t value)
{
    m_TrafficForwardMode = value;
    static_cast<void>(m_IpFpga.SetForwardControlMode(static_cast<TrafficForwardMode_e>(value)));
}

// Records the new number first, then programs the pair if the two differ. To swap base 1 and
// bridged 2, a client writes base 2, which equals the bridged connector and is only recorded;
// writing bridged 1 then programs the pair 2 and 1.
void NetworkDaisyChain::HandleConnectorChange(const std::string& label, uint32_t value)
{
    if (label == BASE_CONNECTOR)
    {
        m_BaseConnector = value;
    }
    else if (label == BRIDGED_CONNECTOR)
    {
        m_BridgedConnector = value;
    }
    else
    {
        // Reached only if the operation table maps some further label to this handler.
        m_Log.error("%s() Invalid label for connector change: %s", __func__, label.c_str());
        return;
    }
    if (m_BaseConnector == m_BridgedConnector)
    {
        m_Log.error("%s() Base and bridged connectors cannot be the same: %s", __func__, label.c_str());
        return;
    }
    static_cast<void>(m_IpFpga.SetForwardControlNics(static_cast<NetworkConnector_e>(m_BaseConnector),
                                                     static_cast<NetworkConnector_e>(m_BridgedConnector)));
}
