#include "sim/models/SimAudioPacketiser.h"

#include <gtest/gtest.h>

#include "SimBoardFixture.h"
#include "sim/models/SimIpPacketEngine.h"
#include "testing/Eventually.h"
#include "testing/LogCapture.h"
#include "testing/ManualClockScope.h"
#include "xp/CClock.h"
#include "xp/CHostPolicy.h"

namespace
{

class SimAudioPacketiserTest : public SimBoardFixture
{
protected:
    // The packetiser on its packet engine and capture, under the manual clock; `more` as the
    // board fixture takes it.
    void StartPacketiser(const nlohmann::json& more = nlohmann::json::object())
    {
        ASSERT_TRUE(StartBoard(nlohmann::json::array({{{"name", "ippacketengine"}, {"type", "ippacketengine"}},
                                                      {{"name", "pcmcapture"}, {"type", "pcmcapture"}},
                                                      {{"name", "audiotx"}, {"type", "audiotx"}}}),
                               more));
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

    // The first tick starts the stream. The clock moves a tick period at a time (the rate the
    // model ticks at now), each given its while, so the ticker never trails it (its thread may
    // take its first deadline late).
    void AdvanceUntilSending()
    {
        const uint32_t rate = Status().value("tick_rate", 0U);
        ASSERT_NE(rate, 0U) << Status().dump();
        for (int tick = 0; tick < 100 && !Sending(); ++tick)
        {
            XP::CClock::Advance(1000 / rate);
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

// A stream that no port shows the host (a board on the host's own interfaces) still goes out on
// the unit's wire: the engine reports the channel sending, as the daemon reads it, and the packets
// count, but the model ticks only UNSEEN_RATE times a second and builds none of them. A port that
// reaches the host (loopback) taking the channel brings the full rate at once.
TEST_F(SimAudioPacketiserTest, PacketsTheHostCannotSeeAreCountedAtALowRate)
{
    if (XP::CHostPolicy::InOwnNetworkNamespace())
    {
        GTEST_SKIP() << "in a network namespace of its own every port reaches the host";
    }
    ManualClockScope manual;
    StartPacketiser({{"network", {{{"name", "eth0"}, {"simInterface", "lo"}}, {{"name", "eth1"}}}}});
    const auto program = [&](unsigned port, const char* destination)
    {
        ASSERT_TRUE(m_board->ModelAs<SimIpPacketEngine>("ippacketengine")
                        ->HandleControl({{"op", "set_tx_channel"},
                                         {"port", port},
                                         {"channel", SimAudioPacketiser::AUDIO_CHANNEL},
                                         {"destIp", destination},
                                         {"destPort", 5004},
                                         {"destMac", 0x01005E010101ULL}})["ok"]
                        .get<bool>());
    };
    // The transmit status word of the channel on a port, as the driver reads it.
    const auto connected = [&](unsigned port)
    {
        SimRegisterSpace& fpga = m_board->Fpga();
        fpga.Write32(0x90210, port);
        fpga.Write32(0x90274, SimAudioPacketiser::AUDIO_CHANNEL);
        return (fpga.Read32(0x90278) & 0x80000000U) != 0;
    };
    program(1, "239.1.1.1");
    DescribeStream();
    EXPECT_EQ(Status()["tick_rate"], SimAudioPacketiser::UNSEEN_RATE);

    ASSERT_TRUE(WaitersAtLeast(1));
    XP::CClock::Advance(100);  // the first tick starts the stream
    ASSERT_TRUE(Eventually([&] { return Sending(); })) << Status().dump();
    ASSERT_TRUE(WaitersAtLeast(1));
    XP::CClock::Advance(100);  // 100 packets of 1 ms
    ASSERT_TRUE(Eventually([&] { return Status()["packets"] == 100; })) << Status().dump();
    EXPECT_EQ(Status()["frames"], 4800);
    EXPECT_TRUE(connected(1));
    EXPECT_FALSE(connected(0));

    program(0, "127.0.0.1");
    EXPECT_EQ(Status()["tick_rate"], 1000);
    EXPECT_TRUE(Status().value("sending", false));
}

}  // namespace
