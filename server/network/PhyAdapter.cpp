/*
 * Answers link queries for a port given by name or by bus and address. A name is resolved to the
 * bus and address of its first matching row, and the other overload then picks the driver by PHY
 * type. Both depend on the rows and drivers set up by Initialize.
 */
#include "network/PhyAdapter.h"

#include <log4cpp/Category.hh>

#include "drivers/CYt8521SControlHal.h"

namespace
{

// All three PHYs hang on the management bus of the first MAC: the interface number does not
// choose the bus.
const std::vector<PhyAdapter::PhyInfo_t> BOARD_PHYS = {
    {"eth0", ETH_TYPE_ETH0, 3, PhyAdapter::PHY_TYPE_YT8521S},
    {"eth1", ETH_TYPE_ETH0, 5, PhyAdapter::PHY_TYPE_YT8521S},
    {"eth2", ETH_TYPE_ETH0, 1, PhyAdapter::PHY_TYPE_YT8521S},
};

}  // namespace

PhyAdapter::PhyAdapter(CSF::CServerDataEngine& /*engine*/, XP::CSchedule& /*schedule*/)
    : m_Log(log4cpp::Category::getInstance("qvl.phyadapter"))
{
    m_Log.debug("PhyAdapter:: %s", "PhyAdapter");
    Initialize(BOARD_PHYS);
}

PhyAdapter::~PhyAdapter() = default;

void PhyAdapter::Initialize(const std::vector<PhyInfo_t>& rows)
{
    m_PhyInfo.clear();
    for (const PhyInfo_t& row : rows)
    {
        // The check on the driver map lets rows of one type share a driver: the first board row
        // creates it, the next two find it there.
        if (row.phyType == PHY_TYPE_YT8521S && m_Drivers.count(PHY_TYPE_YT8521S) == 0)
        {
            m_Drivers[PHY_TYPE_YT8521S] = std::make_shared<CYt8521SControlHal>();
        }
        m_PhyInfo.push_back(row);
    }
}

void PhyAdapter::GetLinkStatus(EthType_e ethType, unsigned phyAddress, LinkSpeed_e& speed,
                               LinkStatus_e& status, Duplex_e& duplex)
{
    // PHY_TYPE_NONE is not a key of the driver map, so an unknown bus and address ends in the
    // early return.
    auto driver = m_Drivers.find(GetPhyType(ethType, phyAddress));
    if (driver == m_Drivers.end())
    {
        return;
    }
    driver->second->GetLinkStatus(ethType, phyAddress, speed, status, duplex);
}

void PhyAdapter::GetLinkStatus(const std::string& name, LinkSpeed_e& speed, LinkStatus_e& status,
                               Duplex_e& duplex)
{
    for (const PhyInfo_t& row : m_PhyInfo)
    {
        if (row.name == name)
        {
            // For "eth1" this asks for ETH_TYPE_ETH0 at address 5, which leads to the YT8521S
            // driver.
            GetLinkStatus(row.ethType, row.phyAddress, speed, status, duplex);
            return;
        }
    }
}

unsigned PhyAdapter::GetPhyType(EthType_e ethType, unsigned phyAddress) const
{
    // The board's rows share one bus, so there only the addresses 3, 5 and 1 tell the ports apart.
    for (const PhyInfo_t& row : m_PhyInfo)
    {
        if (row.ethType == ethType && row.phyAddress == phyAddress)
        {
            return row.phyType;
        }
    }
    return PHY_TYPE_NONE;
}

void PhyAdapter::HandleEvent(const std::string& label, const CSF::COid& instance, const std::string& oldVal,
                             const std::string& newVal, const CSF::CParam& /*param*/)
{
    m_Log.debug("%s label %s inst %s oldVal %s newVal %s", "HandleEvent", label.c_str(),
                instance.ToString().c_str(), oldVal.c_str(), newVal.c_str());
}
