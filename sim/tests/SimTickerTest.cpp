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

// A parking ticker stops calling once its function says nothing is left, however far the clock
// goes; Wake() calls it at once and the rate counts from there. A Wake() that comes during a call
// is not lost: the next call follows at once.
TEST(SimTickerTest, AParkedTickerWaitsForWake)
{
    ManualClockScope manual;
    std::atomic<int> calls{0};
    std::atomic<int> work{1};          // calls that find work to do
    std::atomic<bool> wakeInCall{false};
    SimTicker* self = nullptr;
    SimTicker ticker(SimTicker::PARKS,
                     [&]
                     {
                         ++calls;
                         if (wakeInCall.exchange(false))
                         {
                             self->Wake();
                         }
                         return --work > 0;
                     });
    self = &ticker;
    const auto parked = [&] { return Eventually([&] { return ticker.Parked(); }); };

    ticker.Start(10);
    ASSERT_TRUE(WaitersAtLeast(1));
    XP::CClock::Advance(100);
    ASSERT_TRUE(parked());
    EXPECT_EQ(calls, 1);
    XP::CClock::Advance(10000);
    EXPECT_TRUE(ticker.Parked());
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(ticker.Rate(), 10u);

    work = 2;  // work for this call and the next
    ticker.Wake();
    ASSERT_TRUE(Eventually([&] { return calls == 2; }));
    ASSERT_TRUE(WaitersAtLeast(1));
    XP::CClock::Advance(99);
    EXPECT_FALSE(Eventually([&] { return calls == 3; }, std::chrono::milliseconds(50)));
    XP::CClock::Advance(1);
    ASSERT_TRUE(parked());
    EXPECT_EQ(calls, 3);

    work = 1;  // nothing left after the next call, but a Wake() comes during it
    wakeInCall = true;
    ticker.Wake();
    ASSERT_TRUE(Eventually([&] { return calls == 5; }));
    ASSERT_TRUE(parked());
    EXPECT_EQ(calls, 5);

    ticker.Stop();  // a parked ticker stops as a running one does
    EXPECT_FALSE(ticker.Parked());
    EXPECT_EQ(XP::CClock::GetWaitingCount(), 0U);
}

}  // namespace
