#pragma once
// Link state of the unit's three Ethernet ports "eth0", "eth1" and "eth2": where each port's PHY
// sits (the MAC whose management bus reaches it, its address there, its model) and one PHY
// driver per model. The only model is the YT8521S (type 1); a row of any other type is kept
// but has no driver, so asking for it answers nothing.
//
// Lookups never write the caller's outputs for a name, bus or address that no row has, or
// for a row without a driver: callers set the outputs before the call. Names match whole and
// case-sensitively.
//
// Ownership: the drivers are made by Initialize, at most one per model however often it runs,
// and shared by every copy of the adapter (the link-status monitor keeps one); a driver goes
// with the last adapter holding it.
//
// Threads: no lock. Built on the start-up thread; afterwards called only from the main
// schedule's thread. The driver serialises its own bus access.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "csf/IManagedEventSink.h"
#include "drivers/PhyControlHal.h"

namespace CSF
{
class CServerDataEngine;
}
namespace XP
{
class CSchedule;
}
namespace log4cpp
{
class Category;
}

class PhyAdapter : public CSF::IManagedEventSink, private PhyControlHal
{
public:
    static constexpr unsigned PHY_TYPE_NONE = 0;
    static constexpr unsigned PHY_TYPE_YT8521S = 1;

    struct PhyInfo_t
    {
        std::string name;  // "eth0"
        EthType_e ethType;
        unsigned phyAddress;
        unsigned phyType;
    };

    // Installs the three rows of the board and makes the YT8521S driver (which reports no
    // failure of its own: a bus that cannot be reached reads as link down). The adapter reads
    // no variable and posts no job: the engine and schedule are taken as every board service
    // of the server root is built, and not kept.
    PhyAdapter(CSF::CServerDataEngine& engine, XP::CSchedule& schedule);
    PhyAdapter(const PhyAdapter& other) = default;
    PhyAdapter& operator=(const PhyAdapter&) = delete;
    ~PhyAdapter() override;

    // Replaces the rows; keeps the drivers already made and makes the missing ones.
    void Initialize(const std::vector<PhyInfo_t>& rows);

    void GetLinkStatus(EthType_e ethType, unsigned phyAddress, LinkSpeed_e& speed, LinkStatus_e& status,
                       Duplex_e& duplex) override;
    void GetLinkStatus(const std::string& name, LinkSpeed_e& speed, LinkStatus_e& status, Duplex_e& duplex);
    // The model of the first row on that bus and address; PHY_TYPE_NONE when no row is there.
    unsigned GetPhyType(EthType_e ethType, unsigned phyAddress) const;

    // Subscribes to nothing; logs what it would be told.
    void HandleEvent(const std::string& label, const CSF::COid& instance, const std::string& oldVal,
                     const std::string& newVal, const CSF::CParam& param) override;

private:
    friend class PhyAdapterTestPeer;

    std::map<unsigned, std::shared_ptr<PhyControlHal>> m_Drivers;  // by PHY model
    std::vector<PhyInfo_t> m_PhyInfo;                              // in the order given
    log4cpp::Category& m_Log;
};
