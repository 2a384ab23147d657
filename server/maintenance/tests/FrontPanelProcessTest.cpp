// The front LEDs as a user sees them: quorvaled on a copy of the simulated board, settings
// through qvlctl, the status LED in the board's GPIO value files, the port indicators through
// the board's control socket.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <utility>

#include "sim/SimControlClient.h"
#include "testing/Eventually.h"
#include "testing/system/CDaemonHarness.h"

namespace
{

using CSF::CDaemonHarness;

class FrontPanelProcessTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        CDaemonHarness::Options options;
        options.daemonPath = QVL_DAEMON_PATH;
        ASSERT_TRUE(m_Daemon.Start(options)) << m_Daemon.Log();
        ASSERT_TRUE(m_Sim.ConnectRoot(m_Daemon.Root(), 5000));
    }

    void TearDown() override
    {
        m_Sim.Close();
        EXPECT_EQ(m_Daemon.Stop(), 0) << m_Daemon.Log();
    }

    // The status LED as green and amber digits ("10": green).
    std::string StatusLed() const
    {
        std::string led;
        for (const char* line : {"/sys/class/gpio/gpio337/value", "/sys/class/gpio/gpio338/value"})
        {
            std::ifstream in(m_Daemon.Root() + line);
            led += static_cast<char>(in.get());
        }
        return led;
    }
    // The colour lit on a port indicator chip, -1 when dark.
    int Indicator(const std::string& chip)
    {
        nlohmann::json reply;
        if (!m_Sim.Call({{"op", "led.state"}, {"model", chip}}, &reply))
        {
            ADD_FAILURE() << reply.dump();
            return -2;
        }
        return reply.at("lit").get<int>();
    }
    bool IndicatorsAre(int color0, int color2)
    {
        return Indicator("led-ir-in") == color0 && Indicator("led-ir-out") == color0 &&
               Indicator("led-usb1") == color2 && Indicator("led-usb2") == color2;
    }

    CDaemonHarness m_Daemon;
    SimControlClient m_Sim;
};

TEST_F(FrontPanelProcessTest, LedsFollowStatusDarkModeAndIdentification)
{
    EXPECT_TRUE(EventuallyFromProcess([&] { return StatusLed() == "10"; })) << StatusLed();
    EXPECT_TRUE(EventuallyFromProcess([&] { return IndicatorsAre(1, 2); }));

    // Economy mode darkens them whatever the dark mode says.
    const std::pair<const char*, bool> steps[] = {
        {"unitDarkMode.0=1", false},
        {"unitDarkMode.0=2", true},
        {"unitEconomyMode.0=1", false},
        {"unitEconomyMode.0=2", true},
    };
    for (const auto& [assignment, lit] : steps)
    {
        ASSERT_TRUE(m_Daemon.Set({assignment}));
        EXPECT_TRUE(EventuallyFromProcess([&] { return lit ? IndicatorsAre(1, 2) : IndicatorsAre(-1, -1); }))
            << assignment;
    }

    // The blink shows amber, which a normal unit never does otherwise; it ends in green.
    ASSERT_TRUE(m_Daemon.Set({"unitUidLed.0=1"}));
    EXPECT_TRUE(EventuallyFromProcess([&] { return StatusLed() == "01"; }));
    ASSERT_TRUE(m_Daemon.Set({"unitUidLed.0=2"}));
    EXPECT_TRUE(EventuallyFromProcess([&] { return StatusLed() == "10"; })) << StatusLed();
    EXPECT_EQ(m_Daemon.Get("unitUidLed.0"), "2");
}

}  // namespace
