#pragma once
// Clock helpers of the Dante client: the raw monotonic clock in nanoseconds (unaffected by
// clock adjustments) and millisecond sleeps.
//
// Tests switch the source to XP's clock (XP::CClock), so that timed rules of the period loop
// run under the manual clock; production always reads CLOCK_MONOTONIC_RAW and sleeps for real.
// The source is process-wide; switch it only while no loop runs.

#include <cstdint>

namespace Dante
{

enum class ClockSource
{
    MonotonicRaw,  // production
    Xp,            // XP::CClock readings and XP::CThread::Sleep (tests)
};

void setClockSource(ClockSource source);

// Ticks per second of getMonotonicValue: 1000000000.
uint64_t getMonotonicRate();
// Seconds × 1000000000 + nanoseconds of the active source.
uint64_t getMonotonicValue();
// Sleeps ms milliseconds on the active source.
void sleepMs(unsigned ms);

}  // namespace Dante
