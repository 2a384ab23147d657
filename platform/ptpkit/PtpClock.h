#pragma once
// The slave's own clock: the XP clock (the host's monotonic clock; the manual clock in tests)
// plus an offset and a rate correction. The servo steps it when it is far off and steers its
// rate afterwards; the host's clocks are never touched.
//
// Every reading carries the number of steps taken so far (its epoch), so that two readings
// with a step between them are never subtracted.
//
// Thread rules: all members may be called from any thread (one internal mutex).

#include <cstdint>
#include <mutex>

namespace PTPKIT
{

class PtpClock
{
public:
    struct Reading
    {
        int64_t ns = 0;
        uint32_t epoch = 0;
    };

    // Starts at the XP clock's reading, at its rate.
    PtpClock();
    PtpClock(const PtpClock&) = delete;
    PtpClock& operator=(const PtpClock&) = delete;

    Reading Now() const;
    // The reading at an XP clock time near now (a kernel time stamp's), on the clock as it is
    // set now.
    Reading At(int64_t xpNs) const;
    uint32_t GetEpoch() const;
    // Moves the clock by deltaNs (held within +-2^62 ns of time) and starts a new epoch.
    void Step(int64_t deltaNs);
    // Runs the clock faster (positive) or slower than the XP clock, in parts per 10^9.
    void SetFrequency(double ppb);

private:
    int64_t NowLocked(int64_t xpNs) const;

    mutable std::mutex m_mutex;  // guards the members below
    int64_t m_anchorXpNs;        // XP clock reading at the last step or rate change
    int64_t m_anchorNs;          // this clock's reading then
    double m_ppb = 0.0;
    uint32_t m_epoch = 0;
};

}  // namespace PTPKIT
