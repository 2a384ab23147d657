/*
 * Gives TAI time as the XP clock plus one process-wide offset, which the first use computes and
 * SetOffsetNs may replace.
 */
#include "xp/CTaiClock.h"

#include <atomic>
#include <ctime>
#include <mutex>

#include "xp/CClock.h"

namespace XP
{

namespace
{

// Guards the first reading of the offset, so two threads reading at once agree on it.
std::once_flag s_TaiOffsetOnce;
std::atomic<int64_t> s_TaiOffsetNs{0};

int64_t SystemNs(clockid_t clock)
{
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void InitTaiOffset()
{
    std::call_once(s_TaiOffsetOnce,
                   []
                   {
                       const int64_t offset =
                           SystemNs(CLOCK_REALTIME) - SystemNs(CLOCK_MONOTONIC) + CTaiClock::TAI_MINUS_UTC_NS;
                       s_TaiOffsetNs.store(offset);
                   });
}

}  // namespace

int64_t CTaiClock::NowNs()
{
    return CClock::NowNs() + OffsetNs();
}

int64_t CTaiClock::OffsetNs()
{
    InitTaiOffset();
    return s_TaiOffsetNs.load();
}

void CTaiClock::SetOffsetNs(int64_t offsetNs)
{
    // Runs the first computation now, so that a later read cannot compute the offset and overwrite
    // the one set here.
    InitTaiOffset();
    s_TaiOffsetNs.store(offsetNs);
}

std::string CTaiClock::Format(int64_t taiNs)
{
    // Without the clamp, -1 would come out as "0:-1".
    if (taiNs < 0)
    {
        taiNs = 0;
    }
    // The nanoseconds are not zero-padded: 5000000007 gives "5:7".
    return std::to_string(taiNs / 1000000000) + ":" + std::to_string(taiNs % 1000000000);
}

}  // namespace XP
