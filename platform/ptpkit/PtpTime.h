#pragma once
// Time arithmetic of the slave: wire time stamps to nanoseconds, the offset and mean path delay
// of one Sync and Delay_Req exchange, and the split of an offset into seconds and nanoseconds.
//
// Values come from the network: nothing here overflows, whatever they are. Time stamps at or
// beyond 2^32 s (after the year 2106) and nanoseconds of 10^9 or more are refused; results are
// held within +-kSpanLimitNs so that sums of two of them stay in 64 bits.
//
// Stateless: every function may be called from any thread.

#include <cstdint>

#include "ptpkit/PtpMessage.h"

namespace PTPKIT
{

constexpr int64_t kNsPerSecond = 1000000000;
constexpr int64_t kSpanLimitNs = int64_t{1} << 62;

// The time stamp in nanoseconds; false when it is out of range (see above).
[[nodiscard]] bool TimestampToNs(const Timestamp& t, int64_t& ns);

// A correctionField (nanoseconds times 2^16) in whole nanoseconds, rounded down.
inline int64_t CorrectionNs(int64_t correction)
{
    return correction >> 16;
}

// One exchange: t1 the master's Sync origin, t2 its arrival here, t3 the Delay_Req's departure
// from here, t4 its arrival at the master, all in nanoseconds; corrections already taken off
// (t1 + Sync and Follow_Up corrections, t4 - Delay_Resp correction).
struct Exchange
{
    int64_t t1 = 0;
    int64_t t2 = 0;
    int64_t t3 = 0;
    int64_t t4 = 0;
};

// <meanPathDelay> = ((t2 - t1) + (t4 - t3)) / 2, held within +-kSpanLimitNs.
int64_t MeanPathDelayNs(const Exchange& e);

// offsetFromMaster = t2 - t1 - meanPathDelay (positive: this clock is ahead of the master),
// held within +-kSpanLimitNs.
int64_t OffsetFromMasterNs(int64_t t1, int64_t t2, int64_t meanPathDelayNs);

// The offset as a hardware slave reports it: seconds and nanoseconds of one sign (-1.5 s is
// -1 s and -500000000 ns); seconds beyond 32 bits are held at the limit.
void SplitOffset(int64_t ns, int32_t& seconds, int32_t& nanoseconds);

}  // namespace PTPKIT
