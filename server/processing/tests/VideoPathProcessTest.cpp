// quorvaled on a fresh simulated board, driven with qvlctl and the simulation's control socket:
// a receiver's test mode reaches the video-processing block's registers, and a transmitter's
// HDMI source with a PQ InfoFrame is published as HDR and reaches the HDMI output chip only
// while the HDMI output is enabled.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/SimControlClient.h"
#include "testing/Eventually.h"
#include "testing/system/CDaemonHarness.h"
#include "testing/system/SimRegister.h"

using CSF::CDaemonHarness;

namespace
{
constexpr unsigned REG_TPG = 0x9A00C;
constexpr unsigned REG_MAIN = 0x9A014;
constexpr unsigned REG_CLOCK_MODE = 0x9A03C;
constexpr int HDR_ON = 55;

// A PQ Dynamic Range and Mastering InfoFrame with its content light level.
std::vector<int> PqInfoFrame(int maxCll)
{
    return {0x87, 1,    26,   0,    2,    0,    0x34,          0x21,        0xAA, 0x9B,
            0x96, 0x19, 0xFC, 0x08, 0x48, 0x8A, 0x08,          0x39,        0x13, 0x3D,
            0x42, 0x40, 0xE8, 0x03, 0x32, 0x00, maxCll & 0xFF, maxCll >> 8, 0x90, 0x01};
}

class VideoPathProcessTest : public ::testing::Test
{
protected:
    void Start(bool transmitter)
    {
        CDaemonHarness::Options options;
        options.daemonPath = QVL_DAEMON_PATH;
        ASSERT_TRUE(m_Daemon.Start(options)) << m_Daemon.Log();
        if (transmitter)
        {
            ASSERT_TRUE(m_Daemon.BecomeTransmitter()) << m_Daemon.Log();
        }
        ASSERT_TRUE(m_Sim.ConnectRoot(m_Daemon.Root(), 30000));
    }
    // The HDMI output chip's commands so far, oldest first.
    std::vector<int> OutputChipCommands()
    {
        nlohmann::json reply;
        EXPECT_TRUE(m_Sim.Call({{"model", "lt86121ex"}, {"op", "commands"}}, &reply)) << reply.dump();
        std::vector<int> codes;
        for (const auto& command : reply.value("commands", nlohmann::json::array()))
        {
            codes.push_back(command.value("code", 0));
        }
        return codes;
    }
    void SendHdr(int maxCll)
    {
        ASSERT_TRUE(m_Sim.Call({{"model", "lt8668sx"}, {"op", "hdr"}, {"data", PqInfoFrame(maxCll)}}));
    }

    CDaemonHarness m_Daemon;
    SimControlClient m_Sim;
};

TEST_F(VideoPathProcessTest, ReceiverTestModeShowsTheTestPattern)
{
    Start(false);
    ASSERT_TRUE(m_Daemon.Set({"testmodedecodeEnable.1=1"}));
    EXPECT_TRUE(EventuallyFromProcess([&] { return SimRegister(m_Sim, REG_MAIN) == 2; }))
        << SimRegister(m_Sim, REG_MAIN);
    EXPECT_EQ(SimRegister(m_Sim, REG_TPG), 0U);
    EXPECT_EQ(SimRegister(m_Sim, REG_CLOCK_MODE), 2U);

    ASSERT_TRUE(m_Daemon.Set({"testmodedecodeEnable.1=2"}));
    EXPECT_TRUE(EventuallyFromProcess([&] { return SimRegister(m_Sim, REG_MAIN) != 2; }))
        << SimRegister(m_Sim, REG_MAIN);
    EXPECT_EQ(m_Daemon.Stop(), 0) << m_Daemon.Log();
}

TEST_F(VideoPathProcessTest, TransmitterHdrReachesTheOutputChipOnlyWhileEnabled)
{
    Start(true);
    ASSERT_TRUE(m_Daemon.Set({"hdmioutputEnable.1=2", "inputselectionPrimary.0=1"}));
    // A 1080p60 picture with a PQ InfoFrame on the HDMI input.
    ASSERT_TRUE(m_Sim.Call({{"model", "lt8668sx"},
                            {"op", "input"},
                            {"width", 1920},
                            {"height", 1080},
                            {"hTotal", 2200},
                            {"vTotal", 1125},
                            {"pixelClock", 148500}}));
    ASSERT_TRUE(
        m_Sim.Call({{"model", "lt8668sx"}, {"op", "i2c.write"}, {"register", 0xE0A1}, {"data", {2, 1}}}));
    SendHdr(1000);
    EXPECT_TRUE(m_Daemon.Reaches("hdmiinputConnectionStatus.1", "1"));
    EXPECT_TRUE(m_Daemon.Reaches("hdrStatus.0", "1")) << m_Daemon.Log();
    const std::vector<int> before = OutputChipCommands();
    EXPECT_EQ(std::count(before.begin(), before.end(), HDR_ON), 0);

    ASSERT_TRUE(m_Daemon.Set({"hdmioutputEnable.1=1"}));
    SendHdr(1200);
    EXPECT_TRUE(EventuallyFromProcess(
        [&]
        {
            const std::vector<int> codes = OutputChipCommands();
            return std::count(codes.begin(), codes.end(), HDR_ON) == 1;
        }));
    EXPECT_EQ(m_Daemon.Get("hdrStatus.0"), "1");
    EXPECT_EQ(m_Daemon.Stop(), 0) << m_Daemon.Log();
}
}  // namespace
