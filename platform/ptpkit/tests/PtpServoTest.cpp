#include "ptpkit/PtpServo.h"

#include <gtest/gtest.h>

#include <cstdlib>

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

TEST(PtpServoTest, OneFarOffsetIsIgnoredTwoInARowStep)
{
    PtpServo servo;
    (void)servo.Sample(0);
    const double ppb = servo.Sample(1000).ppb;

    PtpServo::Output out = servo.Sample(PtpServo::kStepThresholdNs + 1);
    EXPECT_EQ(out.stepNs, 0);
    EXPECT_EQ(out.state, PtpServo::SERVO_LOCKED);
    EXPECT_EQ(out.ppb, ppb);  // the late sample did not reach the loop

    (void)servo.Sample(0);  // a good one in between starts the count again
    EXPECT_EQ(servo.Sample(-3000000).stepNs, 0);
    out = servo.Sample(-3000000);
    EXPECT_EQ(out.state, PtpServo::SERVO_JUMP);
    EXPECT_EQ(out.stepNs, 3000000);
}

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
    filter.Reset();
    filter.Add(7);
    EXPECT_EQ(filter.GetDelayNs(), 7);
}

}  // namespace
