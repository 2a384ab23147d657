#include "cmf/BitrateCalculator.h"

#include <gtest/gtest.h>

#include "xp/CClock.h"

namespace Cmf
{
namespace Test
{
namespace
{

class BitrateCalculatorTest : public ::testing::Test
{
protected:
    void SetUp() override { XP::CClock::UseManual(); }
    void TearDown() override { XP::CClock::UseMonotonic(); }
};

TEST_F(BitrateCalculatorTest, BitsPerSecondOfEachWindow)
{
    BitrateCalculator calculator;
    calculator.AddBytes(100000);
    calculator.AddBytes(25000);
    XP::CClock::Advance(1000);
    EXPECT_EQ(calculator.CalculateBitrate(), 1000000u);
    // A new window: nothing since.
    XP::CClock::Advance(500);
    EXPECT_EQ(calculator.CalculateBitrate(), 0u);
    // No time passed: 0, and the bytes stay for the next reading.
    calculator.AddBytes(1);
    EXPECT_EQ(calculator.CalculateBitrate(), 0u);
    XP::CClock::Advance(1);
    EXPECT_EQ(calculator.CalculateBitrate(), 8000u);
    // Ten gigabytes in a second overflow a 64-bit product of bytes and nanoseconds.
    calculator.AddBytes(10000000000u);
    XP::CClock::Advance(1000);
    EXPECT_EQ(calculator.CalculateBitrate(), 80000000000u);
}

TEST_F(BitrateCalculatorTest, ResetForgetsTheBytes)
{
    BitrateCalculator calculator;
    calculator.AddBytes(1000000);
    XP::CClock::Advance(2000);
    calculator.Reset();
    calculator.AddBytes(500);
    XP::CClock::Advance(1000);
    EXPECT_EQ(calculator.CalculateBitrate(), 4000u);
}

}  // namespace
}  // namespace Test
}  // namespace Cmf
