#include "sim/models/SimTxRingPacketiser.h"

#include <gtest/gtest.h>

#include "SimBoardFixture.h"
#include "testing/Eventually.h"
#include "testing/ManualClockScope.h"
#include "xp/CClock.h"

namespace
{

class SimTxRingPacketiserTest : public SimBoardFixture
{
protected:
    nlohmann::json Ask(const nlohmann::json& request) { return m_Model->HandleControl(request); }
    bool Ticking() { return Ask({{"op", "status"}}).value("ticking", true); }

    SimTxRingPacketiser* m_Model = nullptr;
};

// The timed drains run only while the ring is enabled: a disabled ring, whatever its rate, keeps
// no thread of the clock busy (the ticker's thread is gone when the disabling write returns), and
// a rate set meanwhile is the one the next enable drains at.
TEST_F(SimTxRingPacketiserTest, TimedDrainsRunOnlyWhileTheRingIsEnabled)
{
    ManualClockScope manual;
    ASSERT_TRUE(StartBoard(nlohmann::json::array({{{"name", "ippacketengine"}, {"type", "ippacketengine"}},
                                                  {{"name", "txring"}, {"type", "txring"}, {"rate", 100}}})));
    m_Model = m_board->ModelAs<SimTxRingPacketiser>("txring");
    ASSERT_NE(m_Model, nullptr);
    ASSERT_TRUE(Ask({{"op", "status"}}).contains("ticking")) << Ask({{"op", "status"}}).dump();
    EXPECT_FALSE(Ticking());

    SimRegisterSpace& fpga = m_board->Fpga();
    fpga.Write32(SimTxRingPacketiser::REG_ENABLE, 1);
    EXPECT_TRUE(Ticking());
    EXPECT_TRUE(WaitersAtLeast(1));
    fpga.Write32(SimTxRingPacketiser::REG_ENABLE, 0);
    EXPECT_FALSE(Ticking());
    EXPECT_EQ(XP::CClock::GetWaitingCount(), 0U);

    ASSERT_TRUE(Ask({{"op", "set_rate"}, {"hz", 50}})["ok"].get<bool>());
    EXPECT_FALSE(Ticking());
    fpga.Write32(SimTxRingPacketiser::REG_ENABLE, 1);
    EXPECT_TRUE(Ticking());
    ASSERT_TRUE(Ask({{"op", "set_rate"}, {"hz", 0}})["ok"].get<bool>());
    EXPECT_FALSE(Ticking());
    EXPECT_EQ(XP::CClock::GetWaitingCount(), 0U);
}

// Like the FPGA, an empty ring costs nothing: however long it stays empty, the timed drains wait
// for the CPU's write pointer. What the CPU then writes goes out at once and at the link's rate
// (1 Mbit/s over 100 drains a second: two blocks a drain) until the ring is empty again.
TEST_F(SimTxRingPacketiserTest, AnEmptyRingWaitsForTheWritePointerThenDrainsAtTheLinkRate)
{
    ManualClockScope manual;
    constexpr uint32_t RING_BASE = 0x40000000;
    constexpr uint32_t RING_SIZE = 0x10000;
    ASSERT_TRUE(StartBoard(
        nlohmann::json::array({{{"name", "ippacketengine"}, {"type", "ippacketengine"}},
                               {{"name", "txring"}, {"type", "txring"}, {"rate", 100}, {"linkMbps", 1}}}),
        {{"memory", {{{"name", "ring"}, {"base", RING_BASE}, {"size", RING_SIZE}}}}}));
    m_Model = m_board->ModelAs<SimTxRingPacketiser>("txring");
    ASSERT_NE(m_Model, nullptr);
    const auto status = [&](const char* key) { return Ask({{"op", "status"}})[key]; };
    const auto idle = [&] { return Eventually([&] { return status("idle").get<bool>(); }); };
    SimRegisterSpace& fpga = m_board->Fpga();
    fpga.Write32(SimTxRingPacketiser::REG_BASE_LOW, RING_BASE);
    fpga.Write32(SimTxRingPacketiser::REG_SIZE, RING_SIZE);
    fpga.Write32(SimTxRingPacketiser::REG_ENABLE, 1);

    ASSERT_TRUE(WaitersAtLeast(1));
    XP::CClock::Advance(10);  // the first drain finds the ring empty
    ASSERT_TRUE(idle());
    for (int i = 0; i < 100; ++i)
    {
        XP::CClock::Advance(100);
    }
    EXPECT_TRUE(status("idle").get<bool>());
    EXPECT_EQ(status("drains"), 1U);
    EXPECT_TRUE(Ticking());

    fpga.Write32(SimTxRingPacketiser::REG_WRITE_POINTER, 8 * SimTxRingPacketiser::BLOCK);
    ASSERT_TRUE(Eventually([&] { return status("read") == 2 * SimTxRingPacketiser::BLOCK; })) << status("read");
    for (const uint32_t blocks : {4U, 6U, 8U})
    {
        ASSERT_TRUE(WaitersAtLeast(1));
        XP::CClock::Advance(9);
        EXPECT_FALSE(Eventually([&] { return status("read") != (blocks - 2) * SimTxRingPacketiser::BLOCK; },
                                std::chrono::milliseconds(20)));
        XP::CClock::Advance(1);
        ASSERT_TRUE(Eventually([&] { return status("read") == blocks * SimTxRingPacketiser::BLOCK; }))
            << status("read");
    }
    ASSERT_TRUE(idle());
    EXPECT_EQ(status("drains"), 5U);
    EXPECT_EQ(fpga.Peek(SimTxRingPacketiser::REG_READ_POINTER), 8 * SimTxRingPacketiser::BLOCK);
}

}  // namespace
