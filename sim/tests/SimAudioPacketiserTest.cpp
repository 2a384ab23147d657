#include "sim/models/SimAudioPacketiser.h"

#include <gtest/gtest.h>

#include "SimBoardFixture.h"
#include "testing/Eventually.h"
#include "testing/LogCapture.h"
#include "testing/ManualClockScope.h"
#include "xp/CClock.h"

namespace
{

class SimAudioPacketiserTest : public SimBoardFixture
{
};

// A stream that falls behind by more than its lag (the process stood still: here the clock
// jumps) starts over and counts it; the unit's log hears nothing of it, a unit never stalls so.
TEST_F(SimAudioPacketiserTest, AStalledStreamStartsOverWithoutAWarning)
{
    ManualClockScope manual;
    ASSERT_TRUE(StartBoard(nlohmann::json::array({{{"name", "ippacketengine"}, {"type", "ippacketengine"}},
                                                  {{"name", "pcmcapture"}, {"type", "pcmcapture"}},
                                                  {{"name", "audiotx"}, {"type", "audiotx"}}})));
    auto* model = m_board->ModelAs<SimAudioPacketiser>("audiotx");
    ASSERT_NE(model, nullptr);
    SimRegisterSpace& fpga = m_board->Fpga();
    fpga.Write32(SimAudioPacketiser::REG_SAMPLE_RATE, 48000);
    fpga.Write32(SimAudioPacketiser::REG_WIDTH, 1);
    fpga.Write32(SimAudioPacketiser::REG_PACKET_TIME, 1);
    fpga.Write32(SimAudioPacketiser::REG_PAIRS, 1);
    fpga.Write32(SimAudioPacketiser::REG_DISABLE, 0);
    fpga.Write32(SimAudioPacketiser::REG_UPDATE, 0);
    LogCapture warnings("qvl.sim.SimAudioPacketiser", log4cpp::Priority::WARN);
    auto status = [&] { return model->HandleControl({{"op", "status"}}); };

    // The first tick starts the stream. The clock moves a millisecond at a time, each given its
    // while, so the ticker never trails it (its thread may take its first deadline late).
    auto sending = [&] { return status().value("sending", false); };
    for (int ms = 0; ms < 100 && !sending(); ++ms)
    {
        XP::CClock::Advance(1);
        static_cast<void>(Eventually(sending, std::chrono::milliseconds(100)));
    }
    ASSERT_TRUE(sending()) << status().dump();
    EXPECT_EQ(status().value("restarts", 0U), 0U);

    XP::CClock::Advance(SimAudioPacketiser::MAX_LAG_MS * 3);
    ASSERT_TRUE(Eventually([&] { return status().value("restarts", 0U) == 1; })) << status().dump();
    EXPECT_TRUE(status().value("sending", false));
    EXPECT_EQ(warnings.Count(""), 0U) << ::testing::PrintToString(warnings.Lines());
}

}  // namespace
