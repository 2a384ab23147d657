/*
 * Publishes the network adapters as rows of the data engine and saves the settings that clients
 * make there. The constructor finds the adapters, registers the tables and then fills them, in
 * that order. Afterwards the engine calls in: VLAN rows are checked in the record step and given
 * their name and interface row in the execute step, while an apply request only schedules Apply,
 * which reads the settings back from the engine and writes them to two files. An adapter's
 * position in m_Adapters fixes its row instance, so the vector stays unchanged after construction.
 */
#include "csfserver/CNetworkSettings.h"

#include <arpa/inet.h>

#include <log4cpp/Category.hh>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>

#include "csf/CConcreteValidatorCreator.h"
#include "csf/CServerDataEngine.h"
#include "csf/CValidator.h"
#include "csfserver/CCsfServer.h"
#include "csfserver/CNetworkInterface.h"
#include "hw/HardwareSeam.h"
#include "xp/CFs.h"
#include "xp/CFunctor.h"
#include "xp/CHostPolicy.h"

namespace CSF
{

namespace
{

log4cpp::Category& NetworkSettingsLog()
{
    return log4cpp::Category::getInstance("qvl.csfserver.CNetworkSettings");
}

// Dotted IPv4 text (the empty text clears a name-server setting).
class CIpv4Validator : public CValidator
{
public:
    // inet_pton accepts only the full four-part form, so "10.0.0" is refused. Empty text passes
    // only when the variable's label contains "Nameserver"; an empty address or mask is an error.
    CRet ValidateOp(COpS& op, CTxnS&, const CParam&, const CDataEngine&) const override
    {
        std::string text = op.Value().ToString();
        in_addr address{};
        if ((text.empty() && op.Label().find("Nameserver") != std::string::npos) ||
            ::inet_pton(AF_INET, text.c_str(), &address) == 1)
            return CRet(true);
        return CRet::Failure("\"" + text + "\" is not an IPv4 address");
    }
};

// RFC 1123 host name: labels of letters, digits and '-', not starting or ending with '-'.
class CHostnameValidator : public CValidator
{
public:
    CRet ValidateOp(COpS& op, CTxnS&, const CParam&, const CDataEngine&) const override
    {
        std::string text = op.Value().ToString();
        bool ok = text.size() <= 253;
        size_t label = 0;
        // Runs one step past the last character so that the end of the text closes the last label
        // just as a dot does.
        for (size_t i = 0; ok && i <= text.size(); ++i)
        {
            if (i == text.size() || text[i] == '.')
            {
                // The label > 0 test must stay first: it refuses empty labels, as in "a..b", and
                // keeps text[i - 1] from indexing before the start. For "a-.b" the dot is at i = 2
                // with label = 2, so text[1], the '-', fails the label.
                ok = label > 0 && label <= 63 && text[i - 1] != '-' && text[i - label] != '-';
                label = 0;
                continue;
            }
            unsigned char c = static_cast<unsigned char>(text[i]);
            ok = std::isalnum(c) || c == '-';
            ++label;
        }
        // Empty text leaves the loop with ok false, since its only label has length 0, so it needs
        // its own test to be accepted.
        if (text.empty() || ok)
            return CRet(true);
        return CRet::Failure("\"" + text + "\" is not a valid host name");
    }
};

const CConcreteValidatorCreator<CIpv4Validator> s_Ipv4("csf.ipv4");
const CConcreteValidatorCreator<CHostnameValidator> s_Hostname("csf.hostname");

// Turns a zero-based vector index into a one-based row instance: index 0 gives ".1".
// ExecuteRowCreate undoes this by subtracting 1.
std::string AdapterInstance(size_t index)
{
    return "." + std::to_string(index + 1);
}

}  // namespace

CNetworkSettings::CNetworkSettings(CCsfServer& server, XP::CSchedule& schedule,
                                   const std::string& defaultAddress,
                                   const std::vector<std::string>& extraAdapters,
                                   const std::vector<std::string>& hiddenAdapters)
    : m_Engine(server.GetDataEngine()), m_Schedule(schedule)
{
    // Must be set before Discover, which reads it to decide whether to ask the interfaces for
    // their addresses.
    m_RealAddresses = XP::CHostPolicy::Current()->NetworkIsOwn();
    Discover(extraAdapters, hiddenAdapters);
    // The engine logs every table or row it refuses here and in Publish (a schema without it);
    // the service then serves what it could set up.
    static_cast<void>(m_Engine.CreateGroup("NetworkSettings", COid(".0"), this));
    static_cast<void>(m_Engine.CreateList("NetworkAdapter", COid(".0"), this));
    static_cast<void>(m_Engine.CreateList("NetworkAdapterVlan", COid(".0"), this));
    static_cast<void>(m_Engine.RegRecordRowHandler("NetworkAdapterVlan", COid(".0"), this));
    static_cast<void>(m_Engine.CreateList("NetworkInterface", COid(".0"), this));
    Publish(defaultAddress);
}

CNetworkSettings::~CNetworkSettings()
{
    {
        // The lock ends with this block, so ForgetHandler is not called while holding the mutex
        // that ExecuteOp takes.
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_ApplyEvent.Cancel();
    }
    m_Engine.ForgetHandler(this);
}

// Builds m_Adapters with the hardware's adapters first and the extra ones after them, then drops
// the hidden ones. Instances follow the positions left after hiding: with eth1 hidden, eth0 and
// eth2 become ".1" and ".2".
void CNetworkSettings::Discover(const std::vector<std::string>& extra, const std::vector<std::string>& hidden)
{
    for (const auto& adapter : HW::CHardwareSeam::NetworkAdapters())
        if (CNetworkInterface::IsPlainName(adapter.name))
            m_Adapters.push_back({adapter.name, adapter.mac, "", ""});
    for (const auto& name : extra)
        if (CNetworkInterface::IsPlainName(name))
            m_Adapters.push_back({name, "", "", ""});
    std::set<std::string> hide(hidden.begin(), hidden.end());
    std::erase_if(m_Adapters, [&](const Adapter_t& a) { return hide.count(a.name) != 0; });
    for (auto& adapter : m_Adapters)
    {
        // Without real addresses, or when the interface has no IPv4 address, the address stays
        // empty, which tells Publish to keep the stored setting. The MAC then stays as the
        // hardware seam gave it.
        if (!m_RealAddresses ||
            !CNetworkInterface::GetInterfaceAddress(adapter.name, adapter.address, adapter.mask))
            continue;
        std::string mac = CNetworkInterface::GetInterfaceMacAddress(adapter.name);
        if (!mac.empty())
            adapter.mac = mac;
    }
}

// Needs the lists made and m_Adapters filled, so the constructor calls it last.
void CNetworkSettings::Publish(const std::string& defaultAddress)
{
    for (size_t i = 0; i < m_Adapters.size(); ++i)
    {
        const Adapter_t& adapter = m_Adapters[i];
        COid instance(AdapterInstance(i));
        CParam values;
        values.Set("networkadapterIndex", CParam(std::to_string(i)));
        values.Set("networkadapterName", CParam(adapter.name));
        values.Set("networkadapterMacAddress", CParam(adapter.mac));
        static_cast<void>(m_Engine.InsertRow("NetworkAdapter", COid(".0"), instance, values));
        // An adapter is called by its interface name until someone names it otherwise.
        if (m_Engine.GetVar(CDataEngine::DB_AUTH_USER, "networkadapterAlias", instance, false)
                .Val()
                .ToString()
                .empty())
            static_cast<void>(m_Engine.UpdateVar("networkadapterAlias", instance, adapter.name));
        // The stored setting stays unless the interface really has an address.
        std::string stored =
            m_Engine.GetVar(CDataEngine::DB_AUTH_USER, "networkadapterIpAddress", instance, false)
                .Val()
                .ToString();
        if (!adapter.address.empty())
        {
            static_cast<void>(m_Engine.UpdateVar("networkadapterIpAddress", instance, adapter.address));
            static_cast<void>(m_Engine.UpdateVar("networkadapterSubnetMask", instance, adapter.mask));
        }
        else if (i == 0 && (stored.empty() || stored == "0.0.0.0"))
        {
            static_cast<void>(m_Engine.UpdateVar("networkadapterIpAddress", instance, defaultAddress));
        }
        // The interface row has the same instance as its adapter row and refers to it by
        // networkinterfaceRefInst. Type 1 marks an adapter, type 2 a VLAN (see ExecuteRowCreate).
        CParam iface;
        iface.Set("networkinterfaceType", CParam("1"));
        iface.Set("networkinterfaceRefInst", CParam(instance.ToString()));
        static_cast<void>(m_Engine.InsertRow("NetworkInterface", COid(".0"), instance, iface));
    }
    // The interface that the unit's display and management services show: the first adapter.
    if (!m_Adapters.empty())
    {
        CParam iface;
        iface.Set("networkinterfaceType", CParam("1"));
        iface.Set("networkinterfaceRefInst", CParam(AdapterInstance(0)));
        // This five-part instance cannot collide with the one-part adapter rows or the two-part
        // VLAN rows in the same list.
        static_cast<void>(m_Engine.InsertRow("NetworkInterface", COid(".0"), COid(".4.0.0.0.0"), iface));
    }
    // This is the name in use. The name a client asks for is a separate variable,
    // networksettingsHostnameNew, which Apply saves.
    static_cast<void>(
        m_Engine.UpdateVar("networksettingsHostname", COid(".0"), HW::CHardwareSeam::HostName()));
}

// Marks each operation it is handed as executed, but acts only on networksettingsApplyNew set to
// "1"; the "0" that Apply writes back therefore starts nothing.
void CNetworkSettings::ExecuteOp(COpS& op, CTxnS& /*txn*/, CServerDataEngine& /*engine*/)
{
    op.MarkExecuted(true);
    if (op.Label() != "networksettingsApplyNew" || op.Value().ToString() != "1")
        return;
    std::lock_guard<std::mutex> lock(m_Mutex);
    // Cancelling the earlier event first means that repeated requests do not pile up as several
    // pending runs of Apply.
    m_ApplyEvent.Cancel();
    m_ApplyEvent = m_Schedule.AddEvent(XP::MakeFunctor(&CNetworkSettings::Apply, this), 0);
}

void CNetworkSettings::RecordRowCreate(CRowS& row, CTxnS& /*txn*/, CServerDataEngine& /*engine*/)
{
    const COid& instance = row.Instance();
    // The size is tested before the parts are read. With two adapters, ".1.10" is VLAN 10 on the
    // first one, while ".0.10", ".3.10" and ".1.4095" are refused. VLAN ids 0 and 4095 are
    // reserved by IEEE 802.1Q.
    bool ok = row.List() == "NetworkAdapterVlan" && instance.Size() == 2 && instance[0] >= 1 &&
              instance[0] <= m_Adapters.size() && instance[1] >= 1 && instance[1] <= 4094;
    if (!ok)
        NetworkSettingsLog().warn(
            "RecordRowCreate(): refused VLAN row %s (adapter instance and VLAN id 1..4094)",
            instance.ToString().c_str());
    row.MarkRecorded(ok);
}

void CNetworkSettings::RecordRowDestroy(COpS& op, CTxnS& /*txn*/, CServerDataEngine& /*engine*/)
{
    // Removal needs no check here; ExecuteRowDestroy takes away the matching interface row.
    op.MarkRecorded(true);
}

void CNetworkSettings::ExecuteRowCreate(CRowS& row, CTxnS& /*txn*/, CServerDataEngine& engine)
{
    const COid& instance = row.Instance();
    // Checked again because instance[0] - 1 indexes m_Adapters below: 0 would wrap around and a
    // large value would run past the end. A row that fails here is not marked executed.
    if (instance.Size() != 2 || instance[0] < 1 || instance[0] > m_Adapters.size())
        return;
    // The engine logs a write or row it refuses; the VLAN row then lacks its name or interface.
    static_cast<void>(engine.UpdateVar("networkadaptervlanName", instance,
                                       m_Adapters[instance[0] - 1].name + "." + std::to_string(instance[1])));
    CParam iface;
    iface.Set("networkinterfaceType", CParam("2"));
    // The interface row reuses the two-part VLAN instance, which is how ExecuteRowDestroy finds it
    // again from the operation's instance alone.
    iface.Set("networkinterfaceRefInst", CParam(instance.ToString()));
    static_cast<void>(engine.InsertRow("NetworkInterface", COid(".0"), instance, iface));
    row.MarkExecuted(true);
}

void CNetworkSettings::ExecuteRowDestroy(COpS& op, CTxnS& /*txn*/, CServerDataEngine& engine)
{
    // Fails only for a VLAN row whose interface row was never made (that was logged then).
    static_cast<void>(engine.RemoveRow("NetworkInterface", COid(".0"), op.Instance()));
    op.MarkExecuted(true);
}

// Runs from the schedule and does not take m_Mutex, which guards only the event; m_Adapters can be
// read freely because nothing changes it after the constructor.
void CNetworkSettings::Apply()
{
    nlohmann::json saved = nlohmann::json::object();
    auto read = [&](const char* name, const COid& instance)
    { return m_Engine.GetVar(CDataEngine::DB_AUTH_USER, name, instance, false).Val().ToString(); };
    saved["hostname"] = read("networksettingsHostnameNew", COid(".0"));
    saved["primaryNameserver"] = read("networksettingsPrimaryNameserver", COid(".0"));
    saved["secondaryNameserver"] = read("networksettingsSecondaryNameserver", COid(".0"));
    nlohmann::json adapters = nlohmann::json::array();
    for (size_t i = 0; i < m_Adapters.size(); ++i)
    {
        COid instance(AdapterInstance(i));
        adapters.push_back({{"name", m_Adapters[i].name},
                            {"mode", read("networkadapterMode", instance)},
                            {"address", read("networkadapterIpAddress", instance)},
                            {"mask", read("networkadapterSubnetMask", instance)},
                            {"gateway", read("networkadapterGateway", instance)}});
    }
    saved["adapters"] = std::move(adapters);
    // With the default error handler dump throws on text that is not valid UTF-8. The replace
    // handler substitutes the bad bytes, so a stray byte in a setting cannot stop the save.
    std::string text = saved.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    // Both files get the same text, and a failure on one is logged without skipping the other.
    for (const char* path : {SAVE_FILE, PROTECTED_FILE})
    {
        // Cutting at the last '/' leaves the folder, for example "/var/config/save".
        std::string file(path);
        // MkDir logs a folder it cannot make; the write below then fails and says so.
        static_cast<void>(XP::CFs::MkDir(file.substr(0, file.rfind('/'))));
        if (!XP::CFs::WriteFile(file, text, 0600))
            NetworkSettingsLog().error("Apply(): cannot write %s", path);
    }
    for (size_t i = 0; i < m_Adapters.size(); ++i)
    {
        COid instance(AdapterInstance(i));
        // Counts up from the present value, so "4" becomes "5". The sum is 32 bits wide and wraps
        // from 4294967295 to 0, so a reader should look for a different value, not a larger one.
        uint32_t count =
            m_Engine.GetVar(CDataEngine::DB_AUTH_USER, "networkinterfaceChangeIndicator", instance, false)
                .Val()
                .ToUInt32(0);
        // Status writes of this service's own tables: a refusal is logged by the engine.
        static_cast<void>(
            m_Engine.UpdateVar("networkinterfaceChangeIndicator", instance, std::to_string(count + 1)));
    }
    // Reset last, so a client that sees "0" again knows that the file writes and the change
    // counters have been dealt with.
    static_cast<void>(m_Engine.UpdateVar("networksettingsApplyNew", COid(".0"), "0"));
    NetworkSettingsLog().info("Apply(): network settings saved for %zu adapters", m_Adapters.size());
}

}  // namespace CSF
