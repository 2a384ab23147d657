// The PHY adapter over the real YT8521S driver, on the shipped board's PHY model: which
// lookups reach a PHY, which leave the caller's values alone, and how the one driver is shared.
#include "network/PhyAdapter.h"

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>

#include "csf/CServerDataEngine.h"
#include "sim/models/SimYt8521sPhy.h"
#include "sim/tests/SimBoardFixture.h"
#include "testing/ManualClockPump.h"
#include "xp/CSchedule.h"

class PhyAdapterTestPeer
{
public:
    static const PhyControlHal* Driver(const PhyAdapter& adapter, unsigned type)
    {
        auto it = adapter.m_Drivers.find(type);
        return it == adapter.m_Drivers.end() ? nullptr : it->second.get();
    }
    static size_t DriverCount(const PhyAdapter& adapter) { return adapter.m_Drivers.size(); }
};

namespace
{

using Peer = PhyAdapterTestPeer;

struct Link
{
    LinkSpeed_e speed;
    LinkStatus_e status;
    Duplex_e duplex;
    bool operator==(const Link&) const = default;
    friend void PrintTo(const Link& link, std::ostream* os)
    {
        *os << "{speed " << link.speed << ", status " << link.status << ", duplex " << link.duplex << "}";
    }
};

// What the caller put in before asking: no driver writes these values.
constexpr Link UNTOUCHED{static_cast<LinkSpeed_e>(99), static_cast<LinkStatus_e>(98),
                         static_cast<Duplex_e>(97)};
constexpr Link UP_1000_FULL{LINK_SPEED_1000M, LINK_STATUS_UP, DUPLEX_FULL};
constexpr Link DOWN_100_HALF{LINK_SPEED_100M_HALF, LINK_STATUS_DOWN, DUPLEX_HALF};

Link ByName(PhyAdapter& adapter, const std::string& name)
{
    Link link = UNTOUCHED;
    adapter.GetLinkStatus(name, link.speed, link.status, link.duplex);
    return link;
}

Link ByAddress(PhyAdapter& adapter, EthType_e eth, unsigned address)
{
    Link link = UNTOUCHED;
    adapter.GetLinkStatus(eth, address, link.speed, link.status, link.duplex);
    return link;
}

class PhyAdapterSimTest : public SimBoardFixture
{
protected:
    void SetUp() override
    {
        SimBoardFixture::SetUp();
        ASSERT_TRUE(StartShippedBoard());
        HW::CHardwareSeam::Install(m_board.get());
        // eth1 (address 5) unplugged after a 100 Mb/s half-duplex link, so it differs from the
        // other two in every field.
        ASSERT_TRUE(m_board->ModelAs<SimYt8521sPhy>("phy-mac0")->SetLink(5, false, 100, false));
        // Each MDIO command keeps the bus busy for one of the driver's 100 ms checks.
        m_pump = std::make_unique<ManualClockPump>();
    }
    void TearDown() override
    {
        m_pump.reset();
        SimBoardFixture::TearDown();
    }

    CSF::CServerDataEngine m_Engine;  // neither is used by the adapter
    XP::CSchedule m_Schedule{"test"};
    std::unique_ptr<ManualClockPump> m_pump;
};

TEST_F(PhyAdapterSimTest, LookupsReachOnlyTheirOwnPhy)
{
    PhyAdapter adapter(m_Engine, m_Schedule);
    const struct
    {
        const char* name;
        Link expected;
    } byName[] = {
        {"eth0", UP_1000_FULL}, {"eth1", DOWN_100_HALF}, {"eth2", UP_1000_FULL}, {"ETH0", UNTOUCHED},
        {"eth0 ", UNTOUCHED},   {"wlan0", UNTOUCHED},    {"", UNTOUCHED},
    };
    for (const auto& c : byName)
        EXPECT_EQ(ByName(adapter, c.name), c.expected) << "\"" << c.name << "\"";

    // The bus is the first MAC's for all three: the interface number chooses nothing.
    const struct
    {
        EthType_e eth;
        unsigned address;
        Link expected;
    } byAddress[] = {
        {ETH_TYPE_ETH0, 5, DOWN_100_HALF},
        {ETH_TYPE_ETH0, 1, UP_1000_FULL},
        {ETH_TYPE_ETH1, 5, UNTOUCHED},
        {ETH_TYPE_ETH0, 4, UNTOUCHED},
    };
    for (const auto& c : byAddress)
        EXPECT_EQ(ByAddress(adapter, c.eth, c.address), c.expected) << c.eth << "/" << c.address;
}

TEST_F(PhyAdapterSimTest, RowsAreReplacedAndTheOneDriverIsShared)
{
    auto adapter = std::make_unique<PhyAdapter>(m_Engine, m_Schedule);
    const PhyControlHal* driver = Peer::Driver(*adapter, PhyAdapter::PHY_TYPE_YT8521S);
    ASSERT_NE(driver, nullptr);

    adapter->Initialize(
        {{"eth0", ETH_TYPE_ETH0, 3, PhyAdapter::PHY_TYPE_YT8521S}, {"eth9", ETH_TYPE_ETH0, 5, 2}});
    EXPECT_EQ(Peer::Driver(*adapter, PhyAdapter::PHY_TYPE_YT8521S), driver);
    EXPECT_EQ(Peer::DriverCount(*adapter), 1U) << "a model without a driver got one";
    // A PHY of a model without a driver is listed but never asked, although one answers there.
    EXPECT_EQ(adapter->GetPhyType(ETH_TYPE_ETH0, 5), 2U);
    EXPECT_EQ(ByName(*adapter, "eth9"), UNTOUCHED);
    EXPECT_EQ(ByAddress(*adapter, ETH_TYPE_ETH0, 5), UNTOUCHED);
    // The earlier rows are gone.
    EXPECT_EQ(adapter->GetPhyType(ETH_TYPE_ETH0, 1), PhyAdapter::PHY_TYPE_NONE);
    EXPECT_EQ(ByName(*adapter, "eth1"), UNTOUCHED);
    EXPECT_EQ(ByName(*adapter, "eth0"), UP_1000_FULL);

    // A copy answers as the original, through the same driver, also once the original is gone.
    PhyAdapter copy(*adapter);
    EXPECT_EQ(Peer::Driver(copy, PhyAdapter::PHY_TYPE_YT8521S), driver);
    adapter.reset();
    EXPECT_EQ(copy.GetPhyType(ETH_TYPE_ETH0, 5), 2U);
    EXPECT_EQ(ByName(copy, "eth9"), UNTOUCHED);
    EXPECT_EQ(ByName(copy, "eth0"), UP_1000_FULL);
}

}  // namespace
