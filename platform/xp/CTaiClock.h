#pragma once
// TAI time as the process reads it: the XP clock (CClock, so the manual clock of the tests
// drives it too) plus one process-wide offset. The offset starts as real time minus monotonic
// time plus the 37 s by which TAI leads UTC, taken at the first reading; a PTP client that is
// locked may set it from the grandmaster's time.
//
// Thread rules: every operation may be called from any thread.
#include <cstdint>
#include <string>

namespace XP
{

class CTaiClock
{
public:
    static constexpr int64_t TAI_MINUS_UTC_NS = 37LL * 1000000000;

    // Nanoseconds since the TAI epoch (1970-01-01 00:00:00 TAI).
    static int64_t NowNs();
    static int64_t OffsetNs();
    // TAI = CClock::NowNs() + offset from now on.
    static void SetOffsetNs(int64_t offsetNs);
    // "seconds:nanoseconds", the form of NMOS versions and activation times.
    static std::string Format(int64_t taiNs);
};

}  // namespace XP
