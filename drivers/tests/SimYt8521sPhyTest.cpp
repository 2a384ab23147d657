// The PHY model on the shipped board, driven as the daemon drives it: the MDIO and PHY
// drivers over the hardware seam, the link changed through the control socket.
#include <filesystem>

#include <gtest/gtest.h>

#include "drivers/CYt8521SControlHal.h"
#include "drivers/MdioCommunicator.h"
#include "sim/SimControlClient.h"
#include "sim/models/SimYt8521sPhy.h"
#include "sim/tests/SimBoardFixture.h"
#include "testing/ManualClockPump.h"

namespace
{

// The shipped board's PHYs: all three hang on the first MAC's management bus.
struct ShippedPhy
{
    const char* name;
    unsigned address;
};
// The tests below also use these addresses as bare numbers: 5 is eth1, whose cable they change,
// and 3 is eth0, which must stay as it is.
constexpr ShippedPhy kPhys[] = {{"eth0", 3}, {"eth1", 5}, {"eth2", 1}};

class SimYt8521sPhyTest : public SimBoardFixture
{
protected:
    void SetUp() override
    {
        // The order matters: the board must be running before it is installed in the seam, and the
        // drivers reach it only after that. The pump comes last and keeps the manual clock moving,
        // without which the drivers' waits would not end.
        SimBoardFixture::SetUp();
        ASSERT_TRUE(StartShippedBoard());
        HW::CHardwareSeam::Install(m_board.get());
        // Each MDIO command keeps the port busy for one of the driver's 100 ms checks.
        m_pump = std::make_unique<ManualClockPump>();
    }
    void TearDown() override
    {
        // The pump stops first, so it no longer moves the clock while the fixture takes the board
        // down.
        m_pump.reset();
        SimBoardFixture::TearDown();
    }

    // The initial values match no expected result, so a status call that fills in nothing cannot
    // pass.
    struct Link
    {
        LinkSpeed_e speed = LINK_SPEED_UNKNOWN;
        LinkStatus_e status = LINK_STATUS_NONE;
        Duplex_e duplex = DUPLEX_NONE;
        bool operator==(const Link&) const = default;
    };
    static Link LinkOf(CYt8521SControlHal& hal, unsigned address)
    {
        Link link;
        // The interface is ETH0 for every PHY because they share the first MAC's bus; the address
        // alone selects the PHY.
        hal.GetLinkStatus(ETH_TYPE_ETH0, address, link.speed, link.status, link.duplex);
        return link;
    }

    std::unique_ptr<ManualClockPump> m_pump;
};

TEST_F(SimYt8521sPhyTest, ShippedBoardAnswersMdioThroughTheMacWindow)
{
    MdioCommunicator mdio(CYt8521SControlHal::MAC_BASE[0], CYt8521SControlHal::MAC_WINDOW_SIZE);
    for (const auto& phy : kPhys)
    {
        unsigned short id1 = 0xFFFF;
        unsigned short id2 = 0;
        unsigned short status = 0;
        // Registers 2 and 3 are the standard PHY identifier pair; 0x11 holds the link status this
        // driver decodes.
        EXPECT_EQ(mdio.XEmacPsPhyRead(phy.address, 2, &id1), 0) << phy.name;
        EXPECT_EQ(mdio.XEmacPsPhyRead(phy.address, 3, &id2), 0) << phy.name;
        EXPECT_EQ(mdio.XEmacPsPhyRead(phy.address, 0x11, &status), 0) << phy.name;
        EXPECT_EQ(id1, SimYt8521sPhy::PHY_ID1);
        EXPECT_EQ(id2, SimYt8521sPhy::PHY_ID2);
        EXPECT_EQ(status, SimYt8521sPhy::STATUS_1000_FULL_UP);
    }
    // Written through the driver but read straight from the model, so a matching error in the
    // driver's write and read cannot hide.
    EXPECT_EQ(mdio.XEmacPsPhyWrite(5, 4, 0x01E1), 0);
    EXPECT_EQ(m_board->ModelAs<SimYt8521sPhy>("phy-mac0")->GetRegister(5, 4), 0x01E1);

    CYt8521SControlHal hal;
    for (const auto& phy : kPhys)
        EXPECT_EQ(LinkOf(hal, phy.address), (Link{LINK_SPEED_1000M, LINK_STATUS_UP, DUPLEX_FULL}))
            << phy.name;
}

TEST_F(SimYt8521sPhyTest, LinkOpPlugsAndUnplugsACable)
{
    SimControlClient sim;
    ASSERT_TRUE(sim.ConnectRoot(m_root, 2000));
    CYt8521SControlHal hal;

    // Fields left out fall back to up, 1000 and full, not to the previous state: the third request
    // names just a speed, follows a half-duplex one and still gives full duplex. Speed may be a
    // number or a string. Unplugging changes the status but keeps speed and duplex.
    const struct
    {
        nlohmann::json request;
        Link expected;
    } cases[] = {
        {{{"phy", "eth1"}, {"up", false}}, {LINK_SPEED_1000M, LINK_STATUS_DOWN, DUPLEX_FULL}},
        {{{"phy", "eth1"}, {"up", true}, {"speed", 100}, {"duplex", "half"}},
         {LINK_SPEED_100M_HALF, LINK_STATUS_UP, DUPLEX_HALF}},
        {{{"phy", "eth1"}, {"speed", "10"}}, {LINK_SPEED_10M_FULL, LINK_STATUS_UP, DUPLEX_FULL}},
        {{{"address", 5}}, {LINK_SPEED_1000M, LINK_STATUS_UP, DUPLEX_FULL}},
    };
    for (const auto& c : cases)
    {
        nlohmann::json request = c.request;
        request["model"] = "phy-mac0";
        request["op"] = "link";
        nlohmann::json reply;
        ASSERT_TRUE(sim.Call(request, &reply)) << request.dump() << " -> " << reply.dump();
        EXPECT_EQ(LinkOf(hal, 5), c.expected) << request.dump();
        // The reply carries the new status register, the same word the driver reads over MDIO.
        EXPECT_EQ(reply["value"], m_board->ModelAs<SimYt8521sPhy>("phy-mac0")->GetRegister(5, 0x11));
        // The cable of one port leaves the others alone.
        EXPECT_EQ(LinkOf(hal, 3), (Link{LINK_SPEED_1000M, LINK_STATUS_UP, DUPLEX_FULL}));
    }

    // Each entry breaks one rule. Address 32 is one past the five-bit MDIO range, and 4294968296
    // is 2^32 + 1000, which would pass as 1000 if it were cut to 32 bits.
    const nlohmann::json refused[] = {
        {{"phy", "eth9"}},
        {{"phy", 5}},
        {{"address", 32}},
        {{"phy", "eth0"}, {"speed", 2500}},
        {{"phy", "eth0"}, {"speed", 4294968296ULL}},
        {{"phy", "eth0"}, {"duplex", "both"}},
        {{"phy", "eth0"}, {"up", "yes"}},
    };
    for (nlohmann::json request : refused)
    {
        request["model"] = "phy-mac0";
        request["op"] = "link";
        nlohmann::json reply;
        // Request is true once an answer has arrived, even a refusal, so the verdict is read from
        // "ok".
        ASSERT_TRUE(sim.Request(request, reply)) << request.dump();
        EXPECT_FALSE(reply.value("ok", true)) << request.dump();
    }
    // Four of the refused requests name eth0, so its link shows that none of them was applied in
    // part.
    EXPECT_EQ(LinkOf(hal, 3), (Link{LINK_SPEED_1000M, LINK_STATUS_UP, DUPLEX_FULL}));
}

}  // namespace
