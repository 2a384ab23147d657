/*
 * Tests the arithmetic from PTP timestamps to a clock offset. The exchange test runs the whole
 * chain: timestamps to nanoseconds, path delay, offset, then the split into seconds and
 * nanoseconds. The other tests take single steps to their limits, where values must be refused,
 * clamped or rounded down.
 */
#include "ptpkit/PtpTime.h"

#include <gtest/gtest.h>

#include <limits>

namespace
{
using namespace PTPKIT;

int64_t Ns(uint64_t seconds, uint32_t nanoseconds)
{
    int64_t ns = 0;
    EXPECT_TRUE(TimestampToNs(Timestamp{seconds, nanoseconds}, ns));
    return ns;
}

// t1 and t4 are read on the master's clock, t2 and t3 on the slave's. A positive offset means that
// the slave is ahead.
struct ExchangeCase
{
    const char* name;
    Timestamp t1, t2, t3, t4;
    int64_t delayNs;
    int32_t offsetS;
    int32_t offsetNs;
};

TEST(PtpTimeTest, OffsetAndPathDelayOfOneExchange)
{
    // The delay is the mean of the two differences and the offset is t2 - t1 less that delay. In
    // the first case (300 - 100) / 2 gives 100, and 300 - 100 gives 200.
    const ExchangeCase cases[] = {
        // t2 - t1 = 300 ns across a second boundary, t4 - t3 = -100 ns.
        {"AheadWithBorrow", {100, 999999900}, {101, 200}, {101, 500000000}, {101, 499999900}, 100, 0, 200},
        // t2 - t1 = -1000 ns, t4 - t3 = 3000 ns.
        {"BehindWithinASecond", {50, 0}, {49, 999999000}, {50, 100000000}, {50, 100003000}, 1000, 0, -2000},
        // The master is 1.5 s ahead: both parts negative.
        {"BehindBySecondsAndNanoseconds",
         {10, 0},
         {8, 500000100},
         {8, 600000000},
         {10, 100000100},
         100,
         -1,
         -500000000},
        {"AheadByWholeSeconds", {1, 999999999}, {4, 49}, {4, 100000000}, {2, 100000050}, 50, 2, 0},
    };
    for (const ExchangeCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        const Exchange e{Ns(c.t1.seconds, c.t1.nanoseconds), Ns(c.t2.seconds, c.t2.nanoseconds),
                         Ns(c.t3.seconds, c.t3.nanoseconds), Ns(c.t4.seconds, c.t4.nanoseconds)};
        const int64_t delay = MeanPathDelayNs(e);
        EXPECT_EQ(delay, c.delayNs);
        // Starting at 99 keeps an output that was never written from passing as an expected 0.
        int32_t s = 99;
        int32_t ns = 99;
        SplitOffset(OffsetFromMasterNs(e.t1, e.t2, delay), s, ns);
        EXPECT_EQ(s, c.offsetS);
        EXPECT_EQ(ns, c.offsetNs);
    }
}

TEST(PtpTimeTest, TimeStampsOutOfRangeAreRefused)
{
    int64_t ns = 0;
    EXPECT_TRUE(TimestampToNs(Timestamp{(uint64_t{1} << 32) - 1, 999999999}, ns));
    EXPECT_EQ(ns, int64_t{4294967295} * kNsPerSecond + 999999999);
    // One second past the largest accepted value is refused, although the wire format has 48 bits
    // for seconds.
    EXPECT_FALSE(TimestampToNs(Timestamp{uint64_t{1} << 32, 0}, ns));
    EXPECT_FALSE(TimestampToNs(Timestamp{(uint64_t{1} << 48) - 1, 0}, ns));
    EXPECT_FALSE(TimestampToNs(Timestamp{0, 1000000000}, ns));
}

TEST(PtpTimeTest, ExtremeValuesStayWithinTheSpanAndSecondsSaturate)
{
    const int64_t far = Ns((uint64_t{1} << 32) - 1, 999999999);
    // The worst a hostile master can combine: every difference at its largest.
    const int64_t delay = MeanPathDelayNs(Exchange{0, kSpanLimitNs, -kSpanLimitNs, far});
    // t4 - t3 alone exceeds the limit here, so the result has to be clamped.
    EXPECT_EQ(delay, kSpanLimitNs);
    EXPECT_EQ(OffsetFromMasterNs(far, -kSpanLimitNs, kSpanLimitNs), -kSpanLimitNs);

    int32_t s = 0;
    int32_t ns = 0;
    SplitOffset(kSpanLimitNs, s, ns);
    EXPECT_EQ(s, std::numeric_limits<int32_t>::max());
    SplitOffset(-kSpanLimitNs, s, ns);
    EXPECT_EQ(s, std::numeric_limits<int32_t>::min());
    // The nanoseconds stay negative even when the seconds saturate, so the two parts never
    // disagree in sign.
    EXPECT_LT(ns, 0);
}

TEST(PtpTimeTest, CorrectionsRoundDownToWholeNanoseconds)
{
    EXPECT_EQ(CorrectionNs(int64_t{300} << 16), 300);
    EXPECT_EQ(CorrectionNs((int64_t{300} << 16) + 0xFFFF), 300);
    EXPECT_EQ(CorrectionNs(-(int64_t{1} << 16)), -1);
    // -1 is a 65536th of a nanosecond below zero; rounding down gives -1 where truncation would
    // give 0.
    EXPECT_EQ(CorrectionNs(-1), -1);
}

}  // namespace
