// The front LEDs, the SoC temperature and the fan as a user sees them: quorvaled on a copy of
// the simulated board, settings through qvlctl, the status LED in the board's GPIO value
// files, the port indicators and the fan's PWM register through the board's control socket,
// the raw temperature code written into the board's IIO file. Readings come every 5 s of real
// time, so each wait is bounded by the harness's limit, not by the interval.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <utility>

#include "sim/SimControlClient.h"
#include "testing/Eventually.h"
#include "testing/TestPaths.h"
#include "testing/system/CDaemonHarness.h"
#include "testing/system/SimRegister.h"

namespace
{

using CSF::CDaemonHarness;

constexpr uint32_t FAN_PWM = 0x90140;
const char* const SENSOR_FILE = "/sys/bus/iio/devices/iio:device0/in_temp7_raw";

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

    // Rewritten in place: the daemon keeps the file open.
    void SetRawCode(const std::string& code)
    {
        std::ofstream(m_Daemon.Root() + SENSOR_FILE, std::ios::trunc) << code << "\n";
    }

    int64_t FanDuty() { return SimRegister(m_Sim, FAN_PWM); }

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

    bool WaitForDuty(int64_t duty)
    {
        return EventuallyFromProcess([&] { return FanDuty() == duty; });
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
        EXPECT_TRUE(EventuallyFromProcess([&, lit = lit]
                                          { return lit ? IndicatorsAre(1, 2) : IndicatorsAre(-1, -1); }))
            << assignment;
    }

    // The blink shows amber, which a normal unit never does otherwise; it ends in green.
    ASSERT_TRUE(m_Daemon.Set({"unitUidLed.0=1"}));
    EXPECT_TRUE(EventuallyFromProcess([&] { return StatusLed() == "01"; }));
    ASSERT_TRUE(m_Daemon.Set({"unitUidLed.0=2"}));
    EXPECT_TRUE(EventuallyFromProcess([&] { return StatusLed() == "10"; })) << StatusLed();
    EXPECT_EQ(m_Daemon.Get("unitUidLed.0"), "2");
}

TEST_F(FrontPanelProcessTest, ReadingsDriveTheFanUntilManualMode)
{
    EXPECT_EQ(m_Daemon.Get("fanspeedControlMode.0"), "1");
    EXPECT_EQ(m_Daemon.Get("fanspeedPercentage.0"), "20");

    // 30.63 °C: band 1. -0.45 °C is below every band: the fan stays.
    SetRawCode("40000");
    ASSERT_TRUE(m_Daemon.Reaches("tempReading.0", "3063")) << m_Daemon.Get("tempReading.0");
    EXPECT_TRUE(WaitForDuty(256)) << FanDuty();
    EXPECT_TRUE(m_Daemon.Reaches("fanspeedStatus.0", "25"));
    SetRawCode("36000");
    ASSERT_TRUE(m_Daemon.Reaches("tempReading.0", "-45"));
    EXPECT_EQ(FanDuty(), 256);

    // Manual: the percentage at once, readings no longer followed.
    ASSERT_TRUE(m_Daemon.Set({"fanspeedControlMode.0=2", "fanspeedPercentage.0=50"}));
    EXPECT_TRUE(WaitForDuty(512)) << FanDuty();
    EXPECT_TRUE(m_Daemon.Reaches("fanspeedStatus.0", "50"));
    EXPECT_EQ(m_Daemon.Get("fanspeedControlMode.0"), "2");
    SetRawCode("65535");
    ASSERT_TRUE(m_Daemon.Reaches("tempReading.0", "22907"));
    EXPECT_EQ(FanDuty(), 512);

    // More than full speed is refused and changes nothing.
    std::string out, err;
    EXPECT_NE(m_Daemon.Qvlctl({"set", "fanspeedPercentage.0=250"}, out, err), 0);
    EXPECT_NE(err.find("outside 0..100"), std::string::npos) << err;
    EXPECT_EQ(m_Daemon.Get("fanspeedPercentage.0"), "50");
    EXPECT_EQ(FanDuty(), 512);

    // Automatic again: the work mode of before (readings below every band leave it, so it
    // shows), then the next reading of 229 °C corrects it.
    SetRawCode("36000");
    ASSERT_TRUE(m_Daemon.Reaches("tempReading.0", "-45"));
    ASSERT_TRUE(m_Daemon.Set({"fanspeedControlMode.0=1"}));
    EXPECT_TRUE(WaitForDuty(256)) << FanDuty();
    SetRawCode("65535");
    EXPECT_TRUE(WaitForDuty(1023)) << FanDuty();
    EXPECT_TRUE(m_Daemon.Reaches("fanspeedStatus.0", "100"));
}

}  // namespace
