#pragma once
// The network settings service: the "NetworkSettings" group, the "NetworkAdapter",
// "NetworkAdapterVlan" and "NetworkInterface" lists.
//
// Adapters and the host name: what the hardware seam answers (on the unit the system's eth*
// interfaces and host name; a model board answers from its description). Addresses are the
// interfaces' real ones when the host policy says the network is the daemon's own (the unit,
// or a network namespace of its own, a test's); otherwise they are the stored settings, so
// the host's own addresses never show and the host's network is never changed.
//
// Aliases: an adapter whose alias was never set gets its interface name ("eth0").
//
// VLANs: a client creates a "NetworkAdapterVlan" row at the adapter's instance followed by
// the VLAN id; the service names it ("eth0.10") and lists it as an interface of type 2.
//
// Applying (networksettingsApplyNew = 1) saves the settings as "NetworkSettings.0" in
// "/var/config/save/" and "/var/config/protected/", marks every interface changed
// (networkinterfaceChangeIndicator) and returns networksettingsApplyNew to 0.

#include <mutex>
#include <string>
#include <vector>

#include "csf/ICsfHandler.h"
#include "xp/CSchedule.h"

namespace CSF
{

class CCsfServer;
class CServerDataEngine;

class CNetworkSettings : public ICsfHandler
{
public:
    struct Adapter_t
    {
        std::string name;  // "eth0"
        std::string mac;
        std::string address;
        std::string mask;
    };

    // defaultAddress: the first adapter's address while none is stored. extraAdapters and
    // hiddenAdapters: interface names to publish besides, or to leave out of, the discovered ones.
    // Reads the adapters, their addresses and the host name: what cannot be read is logged and
    // left out or empty, and the service carries on.
    CNetworkSettings(CCsfServer& server, XP::CSchedule& schedule, const std::string& defaultAddress,
                     const std::vector<std::string>& extraAdapters,
                     const std::vector<std::string>& hiddenAdapters);
    ~CNetworkSettings() override;
    CNetworkSettings(const CNetworkSettings&) = delete;
    CNetworkSettings& operator=(const CNetworkSettings&) = delete;

    void ExecuteOp(COpS& op, CTxnS& txn, CServerDataEngine& engine) override;
    // VLAN rows: instance = adapter instance + VLAN id 1..4094.
    void RecordRowCreate(CRowS& row, CTxnS& txn, CServerDataEngine& engine) override;
    void RecordRowDestroy(COpS& op, CTxnS& txn, CServerDataEngine& engine) override;
    void ExecuteRowCreate(CRowS& row, CTxnS& txn, CServerDataEngine& engine) override;
    void ExecuteRowDestroy(COpS& op, CTxnS& txn, CServerDataEngine& engine) override;

    const std::vector<Adapter_t>& Adapters() const { return m_Adapters; }

    static constexpr const char* SAVE_FILE = "/var/config/save/NetworkSettings.0";
    static constexpr const char* PROTECTED_FILE = "/var/config/protected/NetworkSettings.0";

private:
    void Discover(const std::vector<std::string>& extra, const std::vector<std::string>& hidden);
    void Publish(const std::string& defaultAddress);
    void Apply();

    CServerDataEngine& m_Engine;
    XP::CSchedule& m_Schedule;
    std::vector<Adapter_t> m_Adapters;
    bool m_RealAddresses = false;
    std::mutex m_Mutex;  // guards m_ApplyEvent (engine thread and schedule thread)
    XP::CSchedule::CEvent m_ApplyEvent;
};

}  // namespace CSF
