/*
 * Supplies nanosecond readings and millisecond sleeps from one process-wide switchable source.
 * Readings and sleeps consult the same atomic, so timed code sees both follow one clock.
 */
#include "audio/dante/Clock.h"

#include <time.h>
#include <unistd.h>

#include <atomic>

#include "xp/CClock.h"
#include "xp/CThread.h"

namespace Dante
{

namespace
{

std::atomic<ClockSource> g_Source{ClockSource::MonotonicRaw};

}  // namespace

void setClockSource(ClockSource source)
{
    g_Source.store(source);
}

uint64_t getMonotonicRate()
{
    // Holds for either source, as both readings are in nanoseconds.
    return 1000000000ull;
}

uint64_t getMonotonicValue()
{
    if (g_Source.load() == ClockSource::Xp)
    {
        return static_cast<uint64_t>(XP::CClock::NowNs());
    }
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC_RAW, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

void sleepMs(unsigned ms)
{
    if (g_Source.load() == ClockSource::Xp)
    {
        static_cast<void>(XP::CThread::Sleep(ms));
        return;
    }
    usleep(static_cast<useconds_t>(ms) * 1000);
}

}  // namespace Dante
