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
protected:
    // The packetiser on its packet engine and capture, under the manual clock.
    void StartPacketiser()
    {
        ASSERT_TRUE(StartBoard(nlohmann::json::array({{{"name", "ippacketengine"}, {"type", "ippacketengine"}},
                                                      {{"name", "pcmcapture"}, {"type", "pcmcapture"}},
                                                      {{"name", "audiotx"}, {"type", "audiotx"}}})));
        m_Model = m_board->ModelAs<SimAudioPacketiser>("audiotx");
        ASSERT_NE(m_Model, nullptr);
    }
    nlohmann::json Status() { return m_Model->HandleControl({{"op", "status"}}); }
    bool Sending() { return Status().value("sending", false); }

    // A driver describes a 48 kHz L24 stereo stream of 1 ms packets.
    void DescribeStream()
    {
        SimRegisterSpace& fpga = m_board->Fpga();
        fpga.Write32(SimAudioPacketiser::REG_SAMPLE_RATE, 48000);
        fpga.Write32(SimAudioPacketiser::REG_WIDTH, 1);
        fpga.Write32(SimAudioPacketiser::REG_PACKET_TIME, 1);
        fpga.Write32(SimAudioPacketiser::REG_PAIRS, 1);
        fpga.Write32(SimAudioPacketiser::REG_DISABLE, 0);
        fpga.Write32(SimAudioPacketiser::REG_UPDATE, 0);
    }

    // The first tick starts the stream. The clock moves a millisecond at a time, each given its
    // while, so the ticker never trails it (its thread may take its first deadline late).
    void AdvanceUntilSending()
    {
        for (int ms = 0; ms < 100 && !Sending(); ++ms)
        {
            XP::CClock::Advance(1);
            static_cast<void>(Eventually([&] { return Sending(); }, std::chrono::milliseconds(100)));
        }
        ASSERT_TRUE(Sending()) << Status().dump();
    }

    SimAudioPacketiser* m_Model = nullptr;
};

// A stream that falls behind by more than its lag (the process stood still: here the clock
// jumps) starts over and counts it; the unit's log hears nothing of it, a unit never stalls so.
TEST_F(SimAudioPacketiserTest, AStalledStreamStartsOverWithoutAWarning)
{
    ManualClockScope manual;
    StartPacketiser();
    DescribeStream();
    LogCapture warnings("qvl.sim.SimAudioPacketiser", log4cpp::Priority::WARN);
    auto status = [&] { return Status(); };
    AdvanceUntilSending();
    EXPECT_EQ(status().value("restarts", 0U), 0U);

    XP::CClock::Advance(SimAudioPacketiser::MAX_LAG_MS * 3);
    ASSERT_TRUE(Eventually([&] { return status().value("restarts", 0U) == 1; })) << status().dump();
    EXPECT_TRUE(status().value("sending", false));
    EXPECT_EQ(warnings.Count(""), 0U) << ::testing::PrintToString(warnings.Lines());
}

// The packetiser's clock runs only while the registers describe a stream: an idle unit's model
// costs nothing. Each way a driver ends the stream ends it at once and stops the ticks (its thread
// is gone when the write returns); describing the stream again starts them over.
TEST_F(SimAudioPacketiserTest, TicksOnlyWhileTheRegistersDescribeAStream)
{
    ManualClockScope manual;
    StartPacketiser();
    ASSERT_TRUE(Status().contains("ticking")) << Status().dump();
    EXPECT_FALSE(Status()["ticking"].get<bool>());

    const struct
    {
        const char* what;
        uint64_t offset;
        uint32_t value;
    } endings[] = {
        {"output disabled", SimAudioPacketiser::REG_DISABLE, 1},
        {"update strobe raised", SimAudioPacketiser::REG_UPDATE, 1},
        {"no channel pairs", SimAudioPacketiser::REG_PAIRS, 0},
        {"no sample rate", SimAudioPacketiser::REG_SAMPLE_RATE, 0},
    };
    for (const auto& ending : endings)
    {
        SCOPED_TRACE(ending.what);
        DescribeStream();
        EXPECT_TRUE(Status().value("ticking", false));
        ASSERT_TRUE(WaitersAtLeast(1));
        AdvanceUntilSending();

        m_board->Fpga().Write32(ending.offset, ending.value);
        EXPECT_FALSE(Sending()) << Status().dump();
        EXPECT_FALSE(Status().value("ticking", true));
        EXPECT_EQ(XP::CClock::GetWaitingCount(), 0U);
    }
}

}  // namespace
