/*
 * Publishes the link state and traffic rates of the network adapters as rows of a data-model list,
 * and settles adapter aliases and the first host name at start-up. The constructor creates the
 * rows, runs the naming step and then schedules the periodic pass. Each pass joins two sources by
 * adapter name: the PHY adapter supplies the link, the FPGA supplies byte rates through select
 * registers. Rows use the same instances as the networkadapter variables, so one key addresses
 * both.
 */
#include "network/NetworkConnectStatus.h"

#include <log4cpp/Category.hh>

#include <cstdint>
#include <map>

#include "csf/COpS.h"
#include "csf/CServerDataEngine.h"
#include "csf/CTxnS.h"
#include "csfserver/CNetworkSettings.h"
#include "drivers/IMemAdapter.h"
#include "server/CommonInterface.h"
#include "xp/CFs.h"
#include "xp/CFunctor.h"

namespace
{

using CSF::CDataEngine;

const char* const LIST = "NetworkConnectStatus";

// The FPGA's statistics port of each interface; other adapters have none.
const std::map<std::string, unsigned> PORT_INDEX = {{"eth0", 0}, {"eth1", 1}, {"eth2", 2}};

// The front-panel names of the ports, given while an adapter is still called by its interface.
const std::map<std::string, std::string> ALIASES = {{"eth0", "ETH1/POE+"}, {"eth1", "ETH2"}, {"eth2", "SFP"}};

}  // namespace

NetworkConnectStatus::NetworkConnectStatus(CSF::CNetworkSettings& settings, CSF::CServerDataEngine& engine,
                                           XP::CSchedule& schedule, IMemAdapter& fpga, PhyAdapter& phy)
    : m_NetworkSettings(settings),
      m_Engine(engine),
      m_Schedule(schedule),
      m_Fpga(fpga),
      m_PhyAdapter(phy),
      m_Log(log4cpp::Category::getInstance("qvl.networkconnectStatus"))
{
    // The rows have to exist before the pass is scheduled: the pass only updates variables and
    // inserts no row.
    SetupDG();
    InitNetworkName();
    m_MonitorEvent = m_Schedule.AddEvent(
        XP::MakeFunctor(&NetworkConnectStatus::NetworkConnectStatusMonitor, this), MONITOR_PERIOD_MS, true);
}

NetworkConnectStatus::~NetworkConnectStatus()
{
    // The event's functor carries a raw pointer to this object, so it is cancelled before the
    // members the pass uses are destroyed.
    m_MonitorEvent.Cancel();
    m_Engine.ForgetHandler(this);
}

// Creates the list and seeds one row per adapter, reusing the adapter's instance as the row's
// instance. The adapters are read once, here, so one that is added to the model later gets no row
// from this class.
void NetworkConnectStatus::SetupDG()
{
    m_Log.debug("%s", "SetupDG");
    // Refused list or rows are logged by the engine; the rows are then missing from the model.
    static_cast<void>(m_Engine.CreateList(LIST, m_Instance, this));
    // The result is keyed by instance: Keys() lists the instances and Get(instance) gives that
    // adapter's name.
    const CSF::CParam names = m_Engine.GetVarInstances(CDataEngine::DB_AUTH_USER, {"networkadapterName"})
                                  .Val()
                                  .Get("networkadapterName");
    for (const std::string& instance : names.Keys())
    {
        CSF::CParam values;
        values.Set("networkconnectName", names.Get(instance));
        for (const char* name : {"networkconnectTotalTxBitrate", "networkconnectTotalRxBitrate",
                                 "networkconnectLinkSpeedStatus", "networkconnectLinkStatus"})
        {
            values.Set(name, CSF::CParam("0"));
        }
        static_cast<void>(m_Engine.InsertRow(LIST, m_Instance, CSF::COid(instance), values));
    }
}

void NetworkConnectStatus::NetworkConnectStatusMonitor()
{
    const CSF::CParam names = m_Engine.GetVarInstances(CDataEngine::DB_AUTH_USER, {"networkadapterName"})
                                  .Val()
                                  .Get("networkadapterName");
    // Kept across adapters: one the PHY adapter has no row for shows what the one before had.
    LinkSpeed_e speed = LINK_SPEED_UNKNOWN;
    LinkStatus_e status = LINK_STATUS_NONE;
    Duplex_e duplex = DUPLEX_NONE;
    for (const std::string& text : names.Keys())
    {
        const std::string name = names.Get(text).ToString();
        // Leaves the three outputs untouched when it finds no row for the name, which is why they
        // are initialised before the loop.
        m_PhyAdapter.GetLinkStatus(name, speed, status, duplex);
        auto port = PORT_INDEX.find(name);
        if (port == PORT_INDEX.end())
        {
            continue;
        }
        // A rate register reports the port chosen last in its own select register, so each select
        // must directly precede its read. For "eth2" the value 2 is written to the receive select,
        // the receive rate is read, and the same is then done for transmit.
        m_Fpga.Write(REG_RX_PORT_SELECT, port->second);
        const uint64_t rxBytes = m_Fpga.Read(REG_RX_BYTE_RATE);
        m_Fpga.Write(REG_TX_PORT_SELECT, port->second);
        const uint64_t txBytes = m_Fpga.Read(REG_TX_BYTE_RATE);
        uint64_t rxBits = 0;
        uint64_t txBits = 0;
        // Any status other than up, including the initial LINK_STATUS_NONE, publishes zero rates
        // whatever the registers returned. With the link up, 125000000 bytes per second become
        // 1000000000 bits per second.
        if (status == LINK_STATUS_UP)
        {
            rxBits = rxBytes * 8;
            txBits = txBytes * 8;
        }
        else
        {
            // Overrides the speed the PHY adapter reported, so that a row without a link does not
            // show a speed.
            speed = LINK_SPEED_NO_LINK;
        }
        // Status writes of the own rows; the engine logs one it refuses.
        const CSF::COid instance(text);
        // The row is found by instance, not by name, so a changed adapter name reaches the same
        // row on the next pass.
        static_cast<void>(m_Engine.UpdateVar("networkconnectName", instance, name));
        static_cast<void>(
            m_Engine.UpdateVar("networkconnectTotalTxBitrate", instance, std::to_string(txBits)));
        static_cast<void>(
            m_Engine.UpdateVar("networkconnectTotalRxBitrate", instance, std::to_string(rxBits)));
        // Speed and status are published as the plain numbers of their enumerators, so renumbering
        // either enum changes what clients read.
        static_cast<void>(m_Engine.UpdateVar("networkconnectLinkSpeedStatus", instance,
                                             std::to_string(static_cast<int>(speed))));
        static_cast<void>(m_Engine.UpdateVar("networkconnectLinkStatus", instance,
                                             std::to_string(static_cast<int>(status))));
    }
}

// One walk over the adapters collects the MAC for the host name and replaces interface names used
// as aliases; what was found then decides whether the settings are applied. The walk follows the
// alias keys, so an adapter without an alias entry is not considered for the MAC either.
void NetworkConnectStatus::InitNetworkName()
{
    const CSF::CParam vars =
        m_Engine
            .GetVarInstances(CDataEngine::DB_AUTH_USER,
                             {"networkadapterAlias", "networkadapterIndex", "networkadapterMacAddress"})
            .Val();
    const CSF::CParam aliases = vars.Get("networkadapterAlias");
    const CSF::CParam indexes = vars.Get("networkadapterIndex");
    const CSF::CParam macs = vars.Get("networkadapterMacAddress");
    std::string mac;
    bool aliasesChanged = false;
    for (const std::string& instance : aliases.Keys())
    {
        // A missing index counts as 0; a later adapter with index 0 wins.
        if (indexes.Get(instance).ToUInt32(0) == 0)
        {
            mac = macs.Get(instance).ToString();
        }
        // Only an alias that equals an interface name is replaced. "eth1" becomes "ETH2", which is
        // not a key of the table, so a later start leaves it alone, as it does a name chosen by a
        // user.
        auto alias = ALIASES.find(aliases.Get(instance).ToString());
        if (alias != ALIASES.end())
        {
            static_cast<void>(m_Engine.UpdateVar("networkadapterAlias", CSF::COid(instance), alias->second));
            aliasesChanged = true;
        }
    }

    const std::string model = CommonInterface::GetHostNameModel(
        m_Engine.GetVar(CDataEngine::DB_AUTH_USER, "unitModel", CSF::COid(".0")).Val().ToString());

    // Either file alone counts as stored settings, so the default host name is written only when
    // both are absent.
    if (!XP::CFs::FsNodeExists(CSF::CNetworkSettings::SAVE_FILE) &&
        !XP::CFs::FsNodeExists(CSF::CNetworkSettings::PROTECTED_FILE))
    {
        m_Log.debug("%s(): The %s and %s files are not exist.", __func__, CSF::CNetworkSettings::SAVE_FILE,
                    CSF::CNetworkSettings::PROTECTED_FILE);
        // Written before the apply below, so that the apply finds the new name. A model of "TR"
        // gives "TR_" followed by the MAC; if no adapter has index 0, nothing follows the
        // underscore.
        static_cast<void>(
            m_Engine.UpdateVar("networksettingsHostnameNew", CSF::COid(".0"), model + "_" + mac));
        ApplyNetworkSettings();
    }
    else if (aliasesChanged)
    {
        // Reached only when settings are stored. On a unit without them, the apply above already
        // covers any alias changes, so at most one apply is made per start.
        ApplyNetworkSettings();
    }
}

void NetworkConnectStatus::ApplyNetworkSettings()
{
    // Handed over as a client's write of the variable reaches the service; it saves on the main
    // schedule, so the save follows the rest of start-up.
    CSF::COpS op("networksettingsApplyNew", CSF::COid(".0"), CSF::CParam("1"));
    CSF::CTxnS txn;
    m_NetworkSettings.ExecuteOp(op, txn, m_Engine);
}

void NetworkConnectStatus::HandleEvent(const std::string& label, const CSF::COid& instance,
                                       const std::string& oldVal, const std::string& newVal,
                                       const CSF::CParam& /*param*/)
{
    m_Log.debug("%s label %s inst %s oldVal %s newVal %s", "HandleEvent", label.c_str(),
                instance.ToString().c_str(), oldVal.c_str(), newVal.c_str());
}
