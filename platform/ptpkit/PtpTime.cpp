/*
 * Converts time stamps to nanoseconds and derives path delay and offset from them, forming the
 * differences in 128 bits and clamping only the final result.
 */
#include "ptpkit/PtpTime.h"

#include <limits>

namespace PTPKIT
{

namespace
{
// The sums below take four values of up to 2^62 each: 128 bits hold them exactly.
int64_t Limit(__int128 ns)
{
    if (ns > kSpanLimitNs)
        return kSpanLimitNs;
    if (ns < -kSpanLimitNs)
        return -kSpanLimitNs;
    return static_cast<int64_t>(ns);
}
}  // namespace

bool TimestampToNs(const Timestamp& t, int64_t& ns)
{
    // 2^32 s is about 4.29e18 ns, below 2^62 (about 4.61e18), so an accepted stamp fits; a refused
    // one leaves ns untouched.
    if (t.seconds >= (uint64_t{1} << 32) || t.nanoseconds >= kNsPerSecond)
        return false;
    ns = static_cast<int64_t>(t.seconds) * kNsPerSecond + t.nanoseconds;
    return true;
}

int64_t MeanPathDelayNs(const Exchange& e)
{
    // The clock offset cancels out: with a delay of 40000 and an offset of 250000 the legs are
    // 290000 and -210000, and half their sum is 40000.
    const __int128 sum = (__int128{e.t2} - e.t1) + (__int128{e.t4} - e.t3);
    return Limit(sum / 2);
}

int64_t OffsetFromMasterNs(int64_t t1, int64_t t2, int64_t meanPathDelayNs)
{
    return Limit(__int128{t2} - t1 - meanPathDelayNs);
}

void SplitOffset(int64_t ns, int32_t& seconds, int32_t& nanoseconds)
{
    const int64_t s = ns / kNsPerSecond;  // both parts take the sign of ns
    nanoseconds = static_cast<int32_t>(ns % kNsPerSecond);
    if (s > std::numeric_limits<int32_t>::max())
        seconds = std::numeric_limits<int32_t>::max();
    else if (s < std::numeric_limits<int32_t>::min())
        seconds = std::numeric_limits<int32_t>::min();
    else
        seconds = static_cast<int32_t>(s);
}

}  // namespace PTPKIT
