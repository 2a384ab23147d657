// TAI readings: the XP clock plus the offset, so the manual clock moves them; the text form.
#include "xp/CTaiClock.h"

#include <gtest/gtest.h>

#include <ctime>

#include "testing/ManualClockScope.h"
#include "xp/CClock.h"

namespace
{

TEST(CTaiClockTest, LeadsRealTimeBy37SecondsAndFollowsTheManualClock)
{
    timespec real{};
    clock_gettime(CLOCK_REALTIME, &real);
    const int64_t utcNs = static_cast<int64_t>(real.tv_sec) * 1000000000 + real.tv_nsec;
    // Within a second: the offset is taken once, real time may have been stepped since.
    EXPECT_NEAR(static_cast<double>(XP::CTaiClock::NowNs() - utcNs), 37e9, 1e9);

    ManualClockScope clock;
    const int64_t before = XP::CTaiClock::NowNs();
    EXPECT_EQ(XP::CTaiClock::NowNs(), before);
    XP::CClock::Advance(1500);
    EXPECT_EQ(XP::CTaiClock::NowNs() - before, 1500000000);

    const int64_t offset = XP::CTaiClock::OffsetNs();
    XP::CTaiClock::SetOffsetNs(offset + 2000000000);
    EXPECT_EQ(XP::CTaiClock::NowNs() - before, 3500000000);
    XP::CTaiClock::SetOffsetNs(offset);
}

TEST(CTaiClockTest, Format)
{
    EXPECT_EQ(XP::CTaiClock::Format(1439299836123456789), "1439299836:123456789");
    EXPECT_EQ(XP::CTaiClock::Format(5), "0:5");
    EXPECT_EQ(XP::CTaiClock::Format(-1), "0:0");
}

}  // namespace
