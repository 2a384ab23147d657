// The front LEDs in process on a copy of the simulated board: the status LED on the board's
// GPIO value files, the port indicators on the LED chip models of "/dev/i2c-1", the LED
// control register on a recording window; the controller's own schedule thread runs on the
// manual clock.
#include "maintenance/LedController.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "drivers/GpioController.h"
#include "drivers/i2c/I2cCommunicator.h"
#include "hw/HardwareSeam.h"
#include "maintenance/tests/MaintenanceTestServer.h"
#include "sim/SimBoard.h"
#include "sim/models/SimLedDriverChip.h"
#include "testing/ManualClockScope.h"
#include "testing/system/RecordingMemAdapter.h"
#include "testing/system/SimBoardRoot.h"
#include "xp/CClock.h"

class LedControllerTestPeer
{
public:
    static XP::CSchedule& Schedule(LedController& leds) { return leds.m_Schedule; }
};

namespace
{

using Writes = std::vector<std::pair<uint8_t, uint8_t>>;

const char* const CHIPS[] = {"led-ir-in", "led-ir-out", "led-usb1", "led-usb2"};
const char* const GREEN = "/sys/class/gpio/gpio337/value";
const char* const AMBER = "/sys/class/gpio/gpio338/value";

// What a lit chip receives: reset, enable, then the three duties of its colour.
Writes Lit(unsigned chip)
{
    const bool usb = chip >= 2;
    const uint8_t first = usb ? 0x18 : 0x17;  // colour 2 or 1
    const uint8_t duty = usb ? 64 : 31;       // 25 % or 12 % of 255, rounded up
    return {
        {0x3F, 0xFF}, {0x00, 0x40}, {first, duty}, {uint8_t(first + 3), duty}, {uint8_t(first + 6), duty}};
}
const Writes DARK = {{0x3F, 0xFF}};

class LedControllerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        nlohmann::json models = nlohmann::json::array();
        const char* const addresses[] = {"0x35", "0x33", "0x34", "0x32"};
        for (size_t i = 0; i < 4; ++i)
        {
            models.push_back(
                {{"name", CHIPS[i]}, {"type", "ledchip"}, {"bus", "/dev/i2c-1"}, {"address", addresses[i]}});
        }
        m_Board.Write(SimBoard::kDescriptionPath,
                      nlohmann::json{{"i2c", {"/dev/i2c-1"}}, {"models", models}}.dump());
        m_Sim = std::make_unique<SimBoard>(m_Board.Root());
        ASSERT_TRUE(m_Sim->Start());
        HW::CHardwareSeam::Install(m_Sim.get());
        m_Bus = std::make_unique<I2cCommunicator>("/dev/i2c-1");
        m_Server = std::make_unique<MaintenanceTestServer>(m_Board.Root());
        ASSERT_TRUE((*m_Server)->IsReady());
    }

    CSF::CServerDataEngine& Engine() { return m_Server->Engine(); }

    void TearDown() override
    {
        m_Leds.reset();
        m_Server.reset();
        m_Bus.reset();
        HW::CHardwareSeam::Install(nullptr);
        m_Sim.reset();
    }

    // Builds the controller and lets its first commit run.
    void Build()
    {
        m_Leds = std::make_unique<LedController>(**m_Server, m_Fpga, *m_Bus, m_Gpio);
        Sync();
    }

    // Returns once every event of the LED schedule due now has run.
    void Sync()
    {
        auto done = std::make_shared<std::promise<void>>();
        LedControllerTestPeer::Schedule(*m_Leds).AddEvent([done] { done->set_value(); }, 0);
        ASSERT_EQ(done->get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    }

    void Advance(uint64_t ms)
    {
        XP::CClock::Advance(ms);
        Sync();
    }

    // A status write as the unit's owners make it, delivered.
    void Set(const std::string& name, const std::string& value)
    {
        ASSERT_TRUE(Engine().UpdateVar(name, CSF::COid(".0"), value).Success());
        ASSERT_TRUE(Engine().WaitQuiet(std::chrono::seconds(30)));
    }

    // Green and amber as "GA" digits, from the GPIO value files.
    std::string StatusLed() const
    {
        return m_Board.Read(GREEN).substr(0, 1) + m_Board.Read(AMBER).substr(0, 1);
    }
    void DarkenStatusLed() const
    {
        m_Board.Write(GREEN, "0");
        m_Board.Write(AMBER, "0");
    }

    SimLedDriverChip& Chip(unsigned i) { return *m_Sim->ModelAs<SimLedDriverChip>(CHIPS[i]); }
    void ClearChipWrites()
    {
        for (unsigned i = 0; i < 4; ++i)
        {
            Chip(i).ClearWrites();
        }
    }

    SimBoardRoot m_Board;
    ManualClockScope m_Clock;
    std::unique_ptr<SimBoard> m_Sim;
    std::unique_ptr<I2cCommunicator> m_Bus;
    GpioController m_Gpio;
    RecordingMemAdapter m_Fpga;
    std::unique_ptr<MaintenanceTestServer> m_Server;
    std::unique_ptr<LedController> m_Leds;
};

// A blink stored from before starts 250 ms after the first commit, with green, and hides the
// status colour (a status change included) until it is switched off.
TEST_F(LedControllerTest, StoredBlinkStartsWithGreenAndHidesTheStatus)
{
    Set("unitUidLed", "1");
    DarkenStatusLed();
    Build();
    EXPECT_EQ(StatusLed(), "00") << "the first commit leaves the status LED to the blink";
    Set("unitStatus", "2");
    Advance(249);
    EXPECT_EQ(StatusLed(), "00");
    const char* const steps[] = {"10", "00", "01", "00", "10", "00"};
    for (const char* expected : steps)
    {
        Advance(1);
        EXPECT_EQ(StatusLed(), expected);
        Advance(249);
        EXPECT_EQ(StatusLed(), expected) << "a step lasts 250 ms";
    }
    Set("unitUidLed", "2");
    Advance(100);
    EXPECT_EQ(StatusLed(), "01") << "the last unitStatus (2) shows as soon as the blink stops";
    Advance(1000);
    EXPECT_EQ(StatusLed(), "01");
}

// Switched off while the phase is 1 and a step falls between the change and its commit: the
// blink stops at the commit, the status shows at once, and the next blink starts with green.
TEST_F(LedControllerTest, BlinkStoppedMidCycleRestartsWithGreen)
{
    Build();
    EXPECT_EQ(StatusLed(), "10") << "normal status: green";
    Set("unitUidLed", "1");
    Advance(100);
    DarkenStatusLed();
    Advance(250);
    EXPECT_EQ(StatusLed(), "10");
    Advance(250);
    EXPECT_EQ(StatusLed(), "00") << "phase 1 now";
    Advance(200);
    Set("unitUidLed", "2");
    Advance(50);
    EXPECT_EQ(StatusLed(), "01") << "the step before the commit still runs";
    Advance(50);
    EXPECT_EQ(StatusLed(), "10") << "stopped: the status colour at once";
    Advance(1000);
    EXPECT_EQ(StatusLed(), "10") << "no step after the stop";

    Set("unitUidLed", "1");
    Advance(100);
    DarkenStatusLed();
    Advance(249);
    EXPECT_EQ(StatusLed(), "00");
    const char* const steps[] = {"10", "00", "01", "00"};
    for (const char* expected : steps)
    {
        Advance(1);
        EXPECT_EQ(StatusLed(), expected);
        Advance(249);
    }
}

// The indicators follow dark and economy mode; economy mode 1 wins over dark mode 2, and a
// value that is no number counts as dark. Each step is one commit with one write list per chip.
TEST_F(LedControllerTest, IndicatorsFollowDarkAndEconomyMode)
{
    Build();
    for (unsigned i = 0; i < 4; ++i)
    {
        EXPECT_EQ(Chip(i).Writes(), Lit(i)) << CHIPS[i] << " at start";
    }
    const struct
    {
        const char* name;
        const char* value;
        bool lit;
    } steps[] = {
        {"unitEconomyMode", "1", false}, {"unitEconomyMode", "2", true}, {"unitDarkMode", "1", false},
        {"unitDarkMode", "2", true},     {"unitDarkMode", "dim", false}, {"unitDarkMode", "2", true},
        {"unitEconomyMode", "0", true},  // economy mode only darkens at 1
    };
    for (const auto& step : steps)
    {
        ClearChipWrites();
        Set(step.name, step.value);
        Advance(100);
        for (unsigned i = 0; i < 4; ++i)
        {
            EXPECT_EQ(Chip(i).Writes(), step.lit ? Lit(i) : DARK)
                << CHIPS[i] << " " << step.name << "=" << step.value;
            EXPECT_EQ(Chip(i).LitColor(), step.lit ? (i < 2 ? 1 : 2) : -1) << CHIPS[i];
        }
    }
}

// A burst of changes is applied once, 100 ms after its last change.
TEST_F(LedControllerTest, BurstIsCommittedOnce100MsAfterTheLastChange)
{
    Build();
    ClearChipWrites();
    Set("unitDarkMode", "1");
    Advance(25);
    Set("unitDarkMode", "2");
    Advance(25);
    Set("unitDarkMode", "1");
    Advance(99);
    for (unsigned i = 0; i < 4; ++i)
    {
        EXPECT_TRUE(Chip(i).Writes().empty()) << CHIPS[i];
    }
    Advance(1);
    for (unsigned i = 0; i < 4; ++i)
    {
        EXPECT_EQ(Chip(i).Writes(), DARK) << CHIPS[i];
    }
}

// Status texts that are no number show amber; a blink switch that is no number starts it.
TEST_F(LedControllerTest, NonNumbersReadAsZero)
{
    Build();
    Set("unitStatus", "ok");
    Advance(100);
    EXPECT_EQ(StatusLed(), "01");
    Set("unitStatus", "1");
    Advance(100);
    EXPECT_EQ(StatusLed(), "10");
    Set("unitUidLed", "on");
    Advance(100);
    DarkenStatusLed();
    Advance(250);
    EXPECT_EQ(StatusLed(), "10");
    Advance(250);
    EXPECT_EQ(StatusLed(), "00") << "blinking";
}

// Bit 21 of the LED control register is the ID LED; every write sets bit 0, clears bit 29 and
// keeps the others.
TEST_F(LedControllerTest, SetIdLedStatusRewritesTheControlRegister)
{
    Build();
    const struct
    {
        unsigned before;
        bool on;
        unsigned after;
    } cases[] = {
        {0xFFFFFFFF, true, 0xDFFFFFFF},  {0x00200000, false, 0x00000001}, {0x00000000, true, 0x00200001},
        {0xFFFFFFFF, false, 0xDFDFFFFF}, {0x20000002, true, 0x00200003},
    };
    for (const auto& c : cases)
    {
        m_Fpga.Preset(LedController::LED_CONTROL_REG, c.before);
        m_Fpga.ClearTrace();
        m_Leds->SetIdLedStatus(c.on);
        EXPECT_EQ(m_Fpga.WritesTo(LedController::LED_CONTROL_REG), std::vector<unsigned>{c.after})
            << std::hex << c.before << (c.on ? " on" : " off");
    }
}

}  // namespace
