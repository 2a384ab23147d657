#include "ptpkit/PtpServo.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include "ptpkit/DelayFilter.h"

namespace
{
using namespace PTPKIT;

TEST(PtpServoTest, FirstOffsetStepsThenTheRateIsSteeredAgainstTheOffset)
{
    PtpServo servo;
    PtpServo::Output out = servo.Sample(-1500000000);
    EXPECT_EQ(out.state, PtpServo::SERVO_JUMP);
    EXPECT_EQ(out.stepNs, 1500000000);

    out = servo.Sample(5000);  // ahead: slow down
    EXPECT_EQ(out.state, PtpServo::SERVO_LOCKED);
    EXPECT_EQ(out.stepNs, 0);
    EXPECT_LT(out.ppb, 0.0);
    out = servo.Sample(-5000);
    EXPECT_GT(out.ppb, 0.0);
}

TEST(PtpServoTest, SmallFirstOffsetIsSteeredNotStepped)
{
    PtpServo servo;
    const PtpServo::Output out = servo.Sample(PtpServo::kFirstStepNs);
    EXPECT_EQ(out.state, PtpServo::SERVO_LOCKED);
    EXPECT_EQ(out.stepNs, 0);
}

TEST(PtpServoTest, OneFarOffsetIsIgnoredASustainedOneOfOneSignSteps)
{
    PtpServo servo;
    (void)servo.Sample(0);
    const double ppb = servo.Sample(1000).ppb;

    PtpServo::Output out = servo.Sample(PtpServo::kStepThresholdNs + 1);
    EXPECT_EQ(out.stepNs, 0);
    EXPECT_EQ(out.state, PtpServo::SERVO_LOCKED);
    EXPECT_EQ(out.ppb, ppb);  // the late sample did not reach the loop

    (void)servo.Sample(0);  // a good one in between starts the count again
    // A run of one sign steps at its kSustainedSamples-th offset, by the run's median; a sign
    // change within it starts the run again.
    const std::vector<int64_t> run = {-3000000, 4000000, -3000000, -3200000, -2900000};
    for (int64_t offset : run)
    {
        EXPECT_EQ(servo.Sample(offset).stepNs, 0) << offset;
    }
    out = servo.Sample(-3100000);
    EXPECT_EQ(out.state, PtpServo::SERVO_JUMP);
    EXPECT_EQ(out.stepNs, 3100000);
    EXPECT_EQ(servo.Sample(500).state, PtpServo::SERVO_LOCKED);
}

// A locked clock meets the offsets a stalled receive thread gives: Sync messages stamped late
// by what is left of the stall, a Delay_Req sent late whose delay swings the next offset the
// other way. None steps the clock, none reaches the loop beyond the threshold, the lock holds.
struct StallCase
{
    const char* name;
    std::vector<int64_t> offsets;
};

void PrintTo(const StallCase& stall, std::ostream* out)
{
    *out << stall.name;
}

class PtpServoStallTest : public ::testing::TestWithParam<StallCase>
{
};

TEST_P(PtpServoStallTest, TheLockHoldsAndTheClockIsNotStepped)
{
    PtpServo servo;
    for (int64_t offset : {300000, 0, 1000, -800, 400})
    {
        (void)servo.Sample(offset);
    }
    double ppb = servo.Sample(200).ppb;
    for (int64_t offset : GetParam().offsets)
    {
        const PtpServo::Output out = servo.Sample(offset);
        EXPECT_EQ(out.stepNs, 0) << offset;
        EXPECT_EQ(out.state, PtpServo::SERVO_LOCKED) << offset;
        if (std::llabs(offset) > PtpServo::kStepThresholdNs)
        {
            EXPECT_EQ(out.ppb, ppb) << offset;
        }
        // Below it, the median keeps a single outlier from swinging the rate.
        EXPECT_LT(std::abs(out.ppb - ppb), 2000.0) << offset;
        ppb = out.ppb;
    }
    // Steering goes on with the next good offsets, within the small correction they ask for.
    for (int64_t offset : {300, -200, 100})
    {
        const PtpServo::Output out = servo.Sample(offset);
        EXPECT_EQ(out.state, PtpServo::SERVO_LOCKED);
        EXPECT_LT(std::abs(out.ppb - ppb), 2000.0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Stalls, PtpServoStallTest,
    ::testing::Values(StallCase{"TwoSyncsStampedLate", {250000000, 125000000}},
                      StallCase{"ALateDelayReqSwingsTheOtherWay", {250000000, -250000000}},
                      StallCase{"ThreeOfOneSign", {250000000, 125000000, 2000000}},
                      StallCase{"AlternatingSignsForASecond", {3000000, -3000000, 3000000, -3000000, 3000000,
                                                               -3000000, 3000000, -3000000}},
                      StallCase{"AnOutlierBelowTheThreshold", {900000, 150}}),
    [](const ::testing::TestParamInfo<StallCase>& info) { return std::string(info.param.name); });

TEST(PtpServoTest, ARateDifferenceIsLearntAndTheOffsetSettles)
{
    // A clock running 50 ppm fast, sampled eight times a second.
    PtpServo servo;
    servo.SetInterval(0.125);
    const double drift = 50000.0;
    double offset = 0.0;
    double ppb = 0.0;
    for (int i = 0; i < 400; ++i)
    {
        ppb = servo.Sample(static_cast<int64_t>(offset)).ppb;
        offset += (drift + ppb) * 0.125;
    }
    EXPECT_LT(std::abs(offset), 50.0);
    EXPECT_NEAR(ppb, -drift, 100.0);
}

TEST(DelayFilterTest, TheMedianIgnoresOneLateSample)
{
    DelayFilter filter;
    EXPECT_TRUE(filter.IsEmpty());
    EXPECT_EQ(filter.GetDelayNs(), 0);
    filter.Add(1000);
    EXPECT_EQ(filter.GetDelayNs(), 1000);
    filter.Add(900000);
    filter.Add(1100);
    EXPECT_EQ(filter.GetDelayNs(), 1100);
    for (int i = 0; i < 20; ++i)
        filter.Add(2000 + i);
    EXPECT_EQ(filter.GetDelayNs(), 2015);  // the last nine: 2011..2019
    filter.ReplaceNewest(100);
    EXPECT_EQ(filter.GetDelayNs(), 2014);  // 2011..2018 and 100
    filter.Reset();
    filter.Add(7);
    EXPECT_EQ(filter.GetDelayNs(), 7);
}

}  // namespace
