#include <gtest/gtest.h>

#include "drivers/ClockRecoveryHal.h"
#include "drivers/FpgaMemAdapter.h"
#include "drivers/VideoInputFpgaHal.h"
#include "drivers/VideoProcessFpgaHal.h"
#include "drivers/tests/DriverTestBoard.h"
#include "formats/tests/DisplayTypeCodes.h"
#include "sim/SimRegisterSpace.h"
#include "sim/models/SimClockRecovery.h"
#include "testing/LogCapture.h"
#include "testing/ManualClockPump.h"

namespace
{
constexpr auto CTA = VIDEO_TIMING_STANDARD_CTA861;
constexpr unsigned CLOCK_2160P60 = 148500000;
constexpr unsigned CLOCK_1080P60 = 37125000;

// The servo over the simulated FPGA: the buffer level and input activity come from the
// model, and the clock the model loaded is the clock the output runs at.
class ClockRecoverySim : public ::testing::Test
{
protected:
    ClockRecoverySim() : input(DriverTestBoard::Window()), hal(DriverTestBoard::Window(), input)
    {
        model.SetBufferLevel(0x100, 0x100);
    }

    // A format change with the clock pump running (the output reset sleeps 200 ms).
    ClockRecoveryStatus_t Configure(int in, int out, unsigned rtcp, Enable_e seamless)
    {
        ManualClockPump pump;
        return hal.ConfigClockByVideoFormat(0, Type(in), Type(out), CTA, CTA, rtcp, seamless);
    }

    ClockRecoveryStatus_t Step(ClockRecoveryConfig_t config, unsigned rtcp,
                               Enable_e seamless = ENABLE_DISABLED)
    {
        return hal.CheckUpdateVideoInput(false, config, false, CTA, CTA, rtcp, seamless);
    }

    SimClockRecovery& model = DriverTestBoard::Get().ClockRecovery();
    VideoInputFpgaHal input;
    ClockRecoveryHal hal;
};

TEST_F(ClockRecoverySim, FormatChangeProgramsRatioAndClockAndResetsTheOutput)
{
    const uint32_t resets = model.GetResetPulses();
    const ClockRecoveryStatus_t status = Configure(42, 41, 0, ENABLE_DISABLED);
    EXPECT_EQ(model.GetRatioM(), 1000U);
    EXPECT_EQ(model.GetRatioN(), 1001U);
    EXPECT_EQ(DriverTestBoard::Get().Fpga().Peek(0x91A4C), 0U);
    // 37125000 x 1000 / 1001, generated at 4 x that to stay near 148.5 MHz.
    EXPECT_EQ(status.clock, 37087912U);
    EXPECT_EQ(model.GetDivider(), 4U);
    EXPECT_EQ(model.GetGeneratedClock(), 4U * 37087912U);
    EXPECT_EQ(model.GetOutputClock(), 37087912U);
    EXPECT_EQ(status.bufferLevel, 0x100U);
    EXPECT_EQ(model.GetResetPulses(), resets + 1);
    EXPECT_GE(model.GetLastResetMs(), 200);

    // Seamless switching off: every format change resets the output again.
    Configure(42, 41, 0, ENABLE_DISABLED);
    EXPECT_EQ(model.GetResetPulses(), resets + 2);
    EXPECT_EQ(DriverTestBoard::Get().Fpga().Peek(0x91A4C), 0U);
    Configure(42, 42, 0, ENABLE_DISABLED);
    EXPECT_EQ(DriverTestBoard::Get().Fpga().Peek(0x91A4C), 1U);
}

TEST_F(ClockRecoverySim, SeamlessOutputFreeRunsWithoutReset)
{
    Configure(42, 60, 0, ENABLE_ENABLED);  // the seamless state changed: one reset
    const uint32_t resets = model.GetResetPulses();
    const uint32_t loads = model.GetClockLoads();
    const ClockRecoveryStatus_t status = Configure(42, 60, 0, ENABLE_ENABLED);
    EXPECT_EQ(status.clock, CLOCK_2160P60);
    EXPECT_EQ(model.GetOutputClock(), CLOCK_2160P60);
    EXPECT_EQ(model.GetResetPulses(), resets);
    EXPECT_EQ(model.GetClockLoads(), loads + 1) << "a format change always applies";
    // A servo step does not reload an unchanged free-running clock.
    Step({30, 30, 6291456}, CLOCK_1080P60 + 500, ENABLE_ENABLED);
    EXPECT_EQ(model.GetClockLoads(), loads + 1);
}

TEST_F(ClockRecoverySim, ServoStepsAreLimitedToTheScaledStep)
{
    Configure(60, 60, 0, ENABLE_DISABLED);
    ASSERT_EQ(model.GetOutputClock(), CLOCK_2160P60);
    // RTCP says the sender runs 100 Hz fast; an output above type 52 takes the step whole.
    const ClockRecoveryConfig_t config{10, 30, 6291456};
    for (unsigned i = 1; i <= 10; ++i)
    {
        EXPECT_EQ(Step(config, CLOCK_2160P60 + 100).clock, CLOCK_2160P60 + 10 * i) << "step " << i;
    }
    const uint32_t loads = model.GetClockLoads();
    EXPECT_EQ(Step(config, CLOCK_2160P60 + 100).clock, CLOCK_2160P60 + 100);
    EXPECT_EQ(model.GetClockLoads(), loads) << "an unchanged clock is not reloaded";
    EXPECT_EQ(model.GetOutputClock(), CLOCK_2160P60 + 100);

    // Below the step the target is taken at once.
    EXPECT_EQ(Step(config, CLOCK_2160P60 + 95).clock, CLOCK_2160P60 + 95);
}

TEST_F(ClockRecoverySim, StepScalesWithTheOutputFormat)
{
    // 1080p60 output (type 42): the step of 30 is halved.
    Configure(42, 42, 0, ENABLE_DISABLED);
    EXPECT_EQ(Step({30, 30, 6291456}, CLOCK_1080P60 + 100).clock, CLOCK_1080P60 + 15);
}

TEST_F(ClockRecoverySim, BigJumpsAreTakenInOneStepAndLogged)
{
    Configure(60, 60, 0, ENABLE_DISABLED);
    LogCapture log("quorvale.clockrecoveryfpgahal");
    // The limit is 6/10000 of the nominal clock: 89100 Hz at 148.5 MHz.
    EXPECT_EQ(Step({10, 30, 6291456}, CLOCK_2160P60 + 89100).clock, CLOCK_2160P60 + 10);
    EXPECT_FALSE(log.Contains("Error state - big clock diff"));
    EXPECT_EQ(Step({10, 30, 6291456}, CLOCK_2160P60 + 200000).clock, CLOCK_2160P60 + 200000);
    EXPECT_TRUE(log.Contains("Error state - big clock diff"));
    EXPECT_EQ(model.GetOutputClock(), CLOCK_2160P60 + 200000);
}

TEST_F(ClockRecoverySim, RtcpClocksBeyondMaxDiffKeepTheLastAcceptedDifference)
{
    Configure(60, 60, 0, ENABLE_DISABLED);
    const ClockRecoveryConfig_t config{1000, 30, 1000};
    EXPECT_EQ(Step(config, CLOCK_2160P60 + 400).clock, CLOCK_2160P60 + 400);
    EXPECT_EQ(Step(config, CLOCK_2160P60 + 5000).clock, CLOCK_2160P60 + 400) << "5000 Hz off is ignored";
    EXPECT_EQ(Step(config, CLOCK_2160P60 - 5000).clock, CLOCK_2160P60 + 400);
    EXPECT_EQ(Step(config, CLOCK_2160P60 - 300).clock, CLOCK_2160P60 - 300);
    // No RTCP clock: the difference is forgotten and the nominal clock followed.
    EXPECT_EQ(Step(config, 0).clock, CLOCK_2160P60);
    EXPECT_EQ(Step(config, CLOCK_2160P60 + 5000).clock, CLOCK_2160P60) << "the kept difference is now 0";
}

TEST_F(ClockRecoverySim, BufferLevelCorrectsTheClock)
{
    Configure(60, 60, 0, ENABLE_DISABLED);
    const ClockRecoveryConfig_t config{1000, 1, 6291456};
    struct Case
    {
        uint16_t level;
        uint16_t reference;
        unsigned returned;
        int correction;
    };
    const Case cases[] = {
        {100, 450, 350, -200}, {450, 100, 350, 200},     {150, 100, 50, 50},
        {100, 100, 0, 0},      {0, 0xFFFF, 65535, -200},
    };
    for (const auto& c : cases)
    {
        model.SetBufferLevel(c.level, c.reference);
        EXPECT_EQ(hal.UpdateFreqAdjustValue(), c.returned) << c.level << "/" << c.reference;
        // No RTCP clock: the nominal clock plus the correction of the buffer level.
        EXPECT_EQ(Step(config, 0).clock,
                  static_cast<unsigned>(static_cast<int>(CLOCK_2160P60) + c.correction))
            << c.level << "/" << c.reference;
    }
    // The correction times a larger step value.
    model.SetBufferLevel(110, 100);
    hal.UpdateFreqAdjustValue();
    EXPECT_EQ(Step({1000, 30, 6291456}, 0).clock, CLOCK_2160P60 + 300);
    EXPECT_EQ(Step({1000, 30, 6291456}, 0).bufferLevel, 110U);
}

TEST_F(ClockRecoverySim, FormatsNotYetSetUseTheFallbackFormat)
{
    // Nothing configured: nominal clocks come from display type 60 (148.5 MHz).
    ClockRecoveryStatus_t status;
    {
        ManualClockPump pump;
        status = hal.CheckUpdateVideoInput(true, {30, 30, 6291456}, true, CTA, CTA, 0, ENABLE_NONE);
    }
    EXPECT_EQ(status.clock, CLOCK_2160P60);
    EXPECT_EQ(model.GetDivider(), 1U);
}

TEST_F(ClockRecoverySim, InputActivity)
{
    model.SetInputActivity(0, 11);
    model.SetInputActivity(3, 10);
    EXPECT_TRUE(hal.CheckInputValid(0));
    EXPECT_FALSE(hal.CheckInputValid(3));
    EXPECT_FALSE(hal.CheckInputValid(5));
}

TEST(ClockRecoveryHal, Helpers)
{
    VideoInputFpgaHal input(DriverTestBoard::Window());
    ClockRecoveryHal hal(DriverTestBoard::Window(), input);
    const std::pair<int, unsigned> scaled[] = {{68, 30}, {53, 30}, {52, 15}, {40, 15},
                                               {39, 10}, {16, 10}, {15, 7},  {0, 7}};
    for (const auto& [type, step] : scaled)
    {
        EXPECT_EQ(hal.GetClockAdjustValue(Type(type), 30), step) << type;
    }
    struct Scale
    {
        unsigned a;
        unsigned b;
        unsigned factor;
    };
    const Scale scales[] = {{0, 5, 0}, {5, 0, 0}, {3, 2, 2},      {2, 3, 2},
                            {5, 2, 3}, {7, 3, 2}, {1001, 1000, 1}};
    for (const auto& s : scales)
    {
        EXPECT_EQ(hal.GetClockScaleFactor(s.a, s.b), s.factor) << s.a << "/" << s.b;
    }
}

}  // namespace
