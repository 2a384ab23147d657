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

// Follow starts the calls over only when the rate it reads changes, so a second notice of the
// same state keeps the running period; a stop it makes calls `stopped` once after the last call.
TEST(SimTickerTest, FollowRestartsOnlyOnAChangedRate)
{
    ManualClockScope manual;
    std::atomic<int> calls{0};
    int stops = 0;
    uint32_t hz = 10;
    SimTicker ticker([&] { ++calls; });
    const auto follow = [&] { ticker.Follow([&] { return hz; }, [&] { ++stops; }); };

    follow();
    EXPECT_EQ(ticker.Rate(), 10u);
    ASSERT_TRUE(WaitersAtLeast(1));
    XP::CClock::Advance(60);
    follow();  // the same rate: the call stays due 100 ms after the first start
    XP::CClock::Advance(40);
    EXPECT_TRUE(Eventually([&] { return calls == 1; }));

    hz = 0;
    follow();
    EXPECT_EQ(ticker.Rate(), 0u);
    EXPECT_EQ(stops, 1);
    follow();  // already stopped: no second stop
    EXPECT_EQ(stops, 1);
    XP::CClock::Advance(1000);
    EXPECT_EQ(calls, 1);
}

}  // namespace
