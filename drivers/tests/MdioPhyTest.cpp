/*
 * Tests the MDIO access of the Ethernet MACs and the two PHY drivers built on it against simulated
 * PHYs. An access writes one command word to the MAC's maintenance register, waits for the idle
 * bit in the status register and, for a read, takes the data from the low 16 bits. The fixture
 * runs the manual clock in the background so that the driver's 100 ms waits pass. The simulated
 * PHYs belong to one shared board: Reset restores their behaviour but not their registers or
 * recorded commands, so tests count from the history length they find.
 */
#include <gtest/gtest.h>

#include "drivers/CKSZ9031RnxControlHal.h"
#include "drivers/CYt8521SControlHal.h"
#include "drivers/MdioCommunicator.h"
#include "drivers/MemAdapter.h"
#include "drivers/tests/DriverTestBoard.h"
#include "sim/models/SimYt8521sPhy.h"
#include "testing/LogCapture.h"
#include "testing/ManualClockPump.h"
#include "xp/CClock.h"

namespace
{
// A fresh PHY state for each test: every PHY answers, nothing is busy. Each command keeps
// the port busy for the model's default poll, 100 ms of the driver's wait, so the manual
// clock runs.
class MdioSim : public ::testing::Test
{
protected:
    void SetUp() override
    {
        Reset();
        m_Pump = std::make_unique<ManualClockPump>();
    }
    void TearDown() override
    {
        // Stops the clock before the PHYs are put back to normal for whichever test comes next.
        m_Pump.reset();
        Reset();
    }
    static void Reset()
    {
        for (unsigned mac = 0; mac < 3; ++mac)
        {
            Phy(mac).SetResponding(true);
            Phy(mac).SetBusy(false);
            // No register number is -1, so every register answers again.
            Phy(mac).SetSilentRegister(-1);
            Phy(mac).SetBusyPolls(SimYt8521sPhy::DEFAULT_BUSY_POLLS);
        }
    }

    static SimYt8521sPhy& Phy(unsigned mac) { return DriverTestBoard::Get().Phy(mac); }

    // Held by pointer so that the clock starts after the reset in SetUp and stops before the one
    // in TearDown.
    std::unique_ptr<ManualClockPump> m_Pump;
};

TEST_F(MdioSim, ClauseTwentyTwoCommands)
{
    // Start and read code give 0x60000000, PHY 1 << 23 gives 0x00800000, register 0x11 << 18 gives
    // 0x00440000 and the turnaround bits 0x00020000: together 0x60C60000. A write starts from
    // 0x50000000 and carries its data in the low 16 bits.
    EXPECT_EQ(MdioCommunicator::ReadCommand(1, 0x11), 0x60C60000U);
    EXPECT_EQ(MdioCommunicator::WriteCommand(3, 0x1E, 0xA000), 0x51FAA000U);

    MdioCommunicator mdio(CYt8521SControlHal::MAC_BASE[1], 4096);
    Phy(1).SetRegister(1, 0x11, 0x6400);
    const size_t before = Phy(1).GetCommands().size();
    unsigned short value = 0;
    EXPECT_EQ(mdio.XEmacPsPhyRead(1, 0x11, &value), 0);
    EXPECT_EQ(value, 0x6400);
    EXPECT_EQ(mdio.XEmacPsPhyWrite(1, 4, 0x01E1), 0);
    EXPECT_EQ(Phy(1).GetRegister(1, 4), 0x01E1);
    const auto commands = Phy(1).GetCommands();
    // Each access must issue exactly one command word, with no retry or probing read.
    ASSERT_EQ(commands.size(), before + 2);
    EXPECT_EQ(commands[before], 0x60C60000U);
    EXPECT_EQ(commands[before + 1], MdioCommunicator::WriteCommand(1, 4, 0x01E1));
}

// The port shifts a command out for a while: the answer is there only once the idle bit
// says so. A driver that skips the wait reads its own command word back, and a command
// it writes behind the first is dropped.
TEST_F(MdioSim, CommandCompletesOnlyAfterTheBusyPolls)
{
    Phy(1).SetBusyPolls(3);
    Phy(1).SetRegister(4, 0x11, 0x6400);
    // Cleared because registers survive from test to test: a dropped write can then be told by the
    // 0 that remains.
    Phy(1).SetRegister(4, 4, 0);
    Phy(1).SetRegister(4, 9, 0);
    MdioCommunicator mdio(CYt8521SControlHal::MAC_BASE[1], 4096);
    unsigned short value = 0;
    const int64_t start = XP::CClock::NowMs();
    EXPECT_EQ(mdio.XEmacPsPhyRead(4, 0x11, &value), 0);
    EXPECT_GE(XP::CClock::NowMs() - start, 300) << "three busy checks 100 ms apart";
    EXPECT_EQ(value, 0x6400);

    // The driver's sequences with the wait removed.
    MemAdapter mac(CYt8521SControlHal::MAC_BASE[1], 4096);
    constexpr unsigned kStatus = 0x08;
    constexpr unsigned kMaintenance = 0x34;
    constexpr unsigned kIdle = 1U << 2;
    // Each status read counts as one busy poll of the model, so reading alone lets the command
    // finish. Ten reads are more than the three set above, and the bound keeps a hung port from
    // looping forever.
    auto drain = [&]
    {
        for (int i = 0; i < 10 && (mac.Read(kStatus) & kIdle) == 0; ++i)
        {
        }
        return (mac.Read(kStatus) & kIdle) != 0;
    };
    ASSERT_NE(mac.Read(kStatus) & kIdle, 0U);
    mac.Write(kMaintenance, MdioCommunicator::ReadCommand(4, 0x11));
    // A read command has zeros in its low 16 bits, so a driver that didn't wait would take 0x0000
    // for the register's value.
    EXPECT_NE(mac.Read(kMaintenance) & 0xFFFFU, 0x6400U) << "no answer before the port is idle";
    ASSERT_TRUE(drain());

    mac.Write(kMaintenance, MdioCommunicator::WriteCommand(4, 4, 0x01E1));
    // Sent without a drain in between, while the first write still occupies the port.
    mac.Write(kMaintenance, MdioCommunicator::WriteCommand(4, 9, 0x0200));
    ASSERT_TRUE(drain());
    EXPECT_EQ(Phy(1).GetRegister(4, 4), 0x01E1);
    EXPECT_EQ(Phy(1).GetRegister(4, 9), 0) << "written while busy, dropped";

    // The driver itself waits and gets both through.
    EXPECT_EQ(mdio.XEmacPsPhyWrite(4, 9, 0x0200), 0);
    EXPECT_EQ(Phy(1).GetRegister(4, 9), 0x0200);
}

TEST_F(MdioSim, BusyPortRefusesTheCommand)
{
    MdioCommunicator mdio(CYt8521SControlHal::MAC_BASE[0], 4096);
    Phy(0).SetBusy(true);
    const size_t before = Phy(0).GetCommands().size();
    unsigned short value = 0x1234;
    // The idle check comes before the command, so a busy port costs neither a write nor the
    // caller's value.
    EXPECT_EQ(mdio.XEmacPsPhyRead(1, 0x11, &value), MdioCommunicator::ERR_BUSY);
    EXPECT_EQ(mdio.XEmacPsPhyWrite(1, 0, 0), MdioCommunicator::ERR_BUSY);
    EXPECT_EQ(Phy(0).GetCommands().size(), before) << "nothing was written to the maintenance register";
    EXPECT_EQ(value, 0x1234);
}

TEST_F(MdioSim, TimeOutIsAnErrorNotData)
{
    MdioCommunicator mdio(CYt8521SControlHal::MAC_BASE[2], 4096);
    LogCapture log("quorvale.mdiocommunicator");
    Phy(2).SetResponding(false);
    unsigned short value = 0x1234;
    int result = 0;
    const int64_t start = XP::CClock::NowMs();
    result = mdio.XEmacPsPhyRead(1, 2, &value);
    const int64_t waited = XP::CClock::NowMs() - start;
    EXPECT_EQ(result, MdioCommunicator::ERR_TIMEOUT);
    EXPECT_EQ(value, 0x1234) << "the stale maintenance register is not handed out";
    // Thirty checks have 29 gaps of 100 ms between them, which gives the lower bound of 2900 ms.
    EXPECT_GE(waited, 2900) << "30 checks 100 ms apart";
    EXPECT_TRUE(log.Contains("XEmacPsPhyRead(): Wait Mgtcr comletion timeout error"));
}

TEST_F(MdioSim, LinkStatusDecoding)
{
    CYt8521SControlHal phy;
    struct Case
    {
        uint16_t status;
        LinkSpeed_e speed;
        LinkStatus_e link;
        Duplex_e duplex;
    };
    // Bits 15 and 14 give the speed (2 is 1000M, 1 is 100M, 0 is 10M, 3 unknown), bit 13 full
    // duplex and bit 10 the link. 0x6400 has speed 1, bit 13 and bit 10 set: 100M, full, up. Bit
    // 11, set only in 0xAC00, doesn't change the result.
    const Case cases[] = {
        {0xAC00, LINK_SPEED_1000M, LINK_STATUS_UP, DUPLEX_FULL},
        {0x8400, LINK_SPEED_1000M, LINK_STATUS_UP, DUPLEX_HALF},
        {0x6400, LINK_SPEED_100M_FULL, LINK_STATUS_UP, DUPLEX_FULL},
        {0x4400, LINK_SPEED_100M_HALF, LINK_STATUS_UP, DUPLEX_HALF},
        {0x2400, LINK_SPEED_10M_FULL, LINK_STATUS_UP, DUPLEX_FULL},
        {0x0000, LINK_SPEED_10M_HALF, LINK_STATUS_DOWN, DUPLEX_HALF},
        {0xC000, LINK_SPEED_UNKNOWN, LINK_STATUS_DOWN, DUPLEX_HALF},
    };
    for (const auto& c : cases)
    {
        Phy(1).SetRegister(5, 0x11, c.status);
        // None of the cases expects these starting values, so the call has to set all three
        // outputs.
        LinkSpeed_e speed = LINK_SPEED_NO_LINK;
        LinkStatus_e link = LINK_STATUS_NONE;
        Duplex_e duplex = DUPLEX_NONE;
        phy.GetLinkStatus(ETH_TYPE_ETH1, 5, speed, link, duplex);
        EXPECT_EQ(speed, c.speed) << std::hex << c.status;
        EXPECT_EQ(link, c.link) << std::hex << c.status;
        EXPECT_EQ(duplex, c.duplex) << std::hex << c.status;
    }
}

TEST_F(MdioSim, UnreadablePhyReportsLinkDown)
{
    CYt8521SControlHal phy;
    LogCapture log("quorvale.yt8521s");
    // The register holds a valid 1000M link, so a result of "down" can only come from the failed
    // read. The outputs are those of a status of 0x0000 in the table above.
    Phy(0).SetRegister(3, 0x11, 0xAC00);
    Phy(0).SetResponding(false);
    LinkSpeed_e speed = LINK_SPEED_NO_LINK;
    LinkStatus_e link = LINK_STATUS_NONE;
    Duplex_e duplex = DUPLEX_NONE;
    phy.GetLinkStatus(ETH_TYPE_ETH0, 3, speed, link, duplex);
    EXPECT_EQ(speed, LINK_SPEED_10M_HALF);
    EXPECT_EQ(link, LINK_STATUS_DOWN);
    EXPECT_EQ(duplex, DUPLEX_HALF);
    EXPECT_TRUE(log.Contains("PhyRegisterRead(): eth0 registerAddr[0x11] failed"));

    // Still hung: the next command is refused as busy, and the link still reads down.
    phy.GetLinkStatus(ETH_TYPE_ETH0, 3, speed, link, duplex);
    EXPECT_EQ(link, LINK_STATUS_DOWN);
}

TEST_F(MdioSim, ExtendedAndWrappedRegisterAccess)
{
    CYt8521SControlHal phy;
    EXPECT_EQ(phy.GetPhyId(ETH_TYPE_ETH2, 1), 0x0000011AU);

    Phy(2).SetExtRegister(1, 0xA9, 3);
    Phy(2).SetExtRegister(1, 0xAA, 4);
    unsigned count = 0;
    EXPECT_EQ(phy.GetRxCrcErrorCount(ETH_TYPE_ETH2, 1, &count), 0);
    // The error count is the sum of the two extended registers, 3 + 4.
    EXPECT_EQ(count, 7U);

    Phy(2).SetExtRegister(1, 0xA0, 0x0001);
    EXPECT_EQ(phy.OpenCrcCheck(ETH_TYPE_ETH2, 1), 0);
    // Opening sets bit 15 and closing sets bit 14 without clearing bit 15. Bit 0 survives both, so
    // the driver changes the register by reading it first.
    EXPECT_EQ(Phy(2).GetExtRegister(1, 0xA0), 0x8001);
    EXPECT_EQ(phy.CloseCrcCheck(ETH_TYPE_ETH2, 1), 0);
    EXPECT_EQ(Phy(2).GetExtRegister(1, 0xA0), 0xC001);

    // LDS: extended 0x100 = 5 before the access and 7 after it.
    const size_t before = Phy(2).GetExtWrites(1).size();
    unsigned short value = 0;
    EXPECT_EQ(phy.PhyLdsMiiRegisterRead(ETH_TYPE_ETH2, 1, 0x11, &value), 0);
    auto writes = Phy(2).GetExtWrites(1);
    // Exactly two extended writes, one on each side of the access. Any extra select would change
    // the count.
    ASSERT_EQ(writes.size(), before + 2);
    EXPECT_EQ(writes[before], std::make_pair(0x100U, uint16_t{5}));
    EXPECT_EQ(writes[before + 1], std::make_pair(0x100U, uint16_t{7}));

    // SerDes: the space select brackets the access, which lands in the SerDes space.
    EXPECT_EQ(phy.PhySdsMiiRegisterWrite(ETH_TYPE_ETH2, 1, 0, 0x1140), 0);
    EXPECT_EQ(Phy(2).GetRegister(1, 0), 0) << "the UTP register is untouched";
    EXPECT_EQ(phy.PhySdsMiiRegisterRead(ETH_TYPE_ETH2, 1, 0, &value), 0);
    EXPECT_EQ(value, 0x1140);
    EXPECT_EQ(Phy(2).GetExtRegister(1, 0xA000), 0) << "back in the UTP space";
}

TEST_F(MdioSim, FailedMiddleStepSkipsTheRestoringWrite)
{
    CYt8521SControlHal phy;
    // Only register 0x11 stays silent, so the select write succeeds and it is the access itself
    // that times out.
    Phy(1).SetSilentRegister(0x11);
    const size_t before = Phy(1).GetExtWrites(2).size();
    unsigned short value = 0;
    const int result = phy.PhyLdsMiiRegisterRead(ETH_TYPE_ETH1, 2, 0x11, &value);
    EXPECT_EQ(result, MdioCommunicator::ERR_TIMEOUT);
    const auto writes = Phy(1).GetExtWrites(2);
    // The sequence ends at the first error and returns it. The 7 is not written, so the PHY keeps
    // the 5 from the select.
    ASSERT_EQ(writes.size(), before + 1);
    EXPECT_EQ(writes.back(), std::make_pair(0x100U, uint16_t{5}));
}

TEST_F(MdioSim, InterfaceNames)
{
    CYt8521SControlHal phy;
    // The match is exact and case-sensitive. An empty or unknown name falls back to eth0 and
    // doesn't report an error.
    const std::pair<const char*, EthType_e> names[] = {{"eth0", ETH_TYPE_ETH0}, {"eth1", ETH_TYPE_ETH1},
                                                       {"eth2", ETH_TYPE_ETH2}, {"", ETH_TYPE_ETH0},
                                                       {"eth3", ETH_TYPE_ETH0}, {"ETH1", ETH_TYPE_ETH0}};
    for (const auto& [name, type] : names)
    {
        EXPECT_EQ(phy.GetEthTypeByName(name), type) << name;
    }
    LogCapture log("quorvale.yt8521s");
    EXPECT_EQ(phy.GetEthTypeName(ETH_TYPE_ETH2), "eth2");
    EXPECT_EQ(phy.GetEthTypeName(static_cast<EthType_e>(3)), "");
    EXPECT_TRUE(log.Contains("GetEthTypeName(): Invalid EthType: 3"));
    EXPECT_EQ(phy.GetEthTypeName(static_cast<EthType_e>(4)), "");
    // Both invalid types give an empty name, but only 3 is logged; 4 is passed over silently.
    EXPECT_EQ(log.Lines().size(), 1U);

    // A type beyond the three MACs is refused, not used as an index.
    unsigned short value = 0;
    EXPECT_NE(phy.PhyRegisterRead(static_cast<EthType_e>(7), 1, 2, &value), 0);
}

TEST_F(MdioSim, Ksz9031BringUpSequence)
{
    CKSZ9031RnxControlHal phy;
    Phy(0).SetRegister(7, 0, 0x0100);
    EXPECT_EQ(phy.SetPhyEth(CKSZ9031RnxControlHal::ETH_TYPE_ETH0, 7), 0);
    // Reset, LED mode through MMD 2 register 0, auto-negotiation, reset.
    EXPECT_EQ(Phy(0).GetRegister(7, 0), 0x8000 | 0x1200 | 0x0100);
    const auto commands = Phy(0).GetCommands();
    std::vector<uint32_t> mmd;
    for (uint32_t c : commands)
    {
        const unsigned reg = (c >> 18) & 0x1F;
        // Keeps the writes (operation 1 in bits 28 and 29) to PHY 7's registers 0x0D and 0x0E, the
        // pair through which MMD registers are reached. No other test in this file uses address 7,
        // so the whole history can be searched.
        if ((c >> 23 & 0x1F) == 7 && (reg == 0x0D || reg == 0x0E) && ((c >> 28) & 3) == 1)
        {
            mmd.push_back(c & 0xFFFF);
        }
    }
    // Read: device, register, data mode; write: the same three, then the value.
    EXPECT_EQ(mmd, (std::vector<uint32_t>{2, 0, 0x4002, 2, 0, 0x4002, 0x10}));
}

}  // namespace
