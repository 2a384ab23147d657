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

}  // namespace
