#include "sim/SimTicker.h"

#include <gtest/gtest.h>

#include <atomic>

#include "testing/Eventually.h"
#include "testing/ManualClockScope.h"
#include "xp/CClock.h"

namespace
{

// The calls follow the XP clock: one per period, each one the clock passed when it jumps, none
// after a stop; a restart counts from its own start.
TEST(SimTickerTest, CallsFollowTheManualClock)
{
    ManualClockScope manual;
    std::atomic<int> calls{0};
    SimTicker ticker([&] { ++calls; });

    ticker.Start(10);  // due at 100, 200, ... ms
    ASSERT_TRUE(WaitersAtLeast(1));
    XP::CClock::Advance(100);
    EXPECT_TRUE(Eventually([&] { return calls == 1; }));
    XP::CClock::Advance(350);  // passes 200, 300 and 400, not 500
    EXPECT_TRUE(Eventually([&] { return calls == 4; }));

    ticker.Stop();  // joins: nothing calls after it
    EXPECT_EQ(calls, 4);
    XP::CClock::Advance(1000);
    EXPECT_EQ(calls, 4);

    ticker.Start(20);  // due 50 ms from the restart, not from the first start
    ASSERT_TRUE(WaitersAtLeast(1));
    XP::CClock::Advance(50);
    EXPECT_TRUE(Eventually([&] { return calls == 5; }));
    ticker.Start(0);
    EXPECT_EQ(calls, 5);
    XP::CClock::Advance(1000);
    EXPECT_EQ(calls, 5);
}

}  // namespace
