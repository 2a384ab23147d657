#pragma once
// Bounded waits on observable state, in real time. Only the failure path ever waits the whole
// limit, so a slow CI machine delays a passing test by little.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <thread>

#include "xp/CClock.h"

// Polls pred every `interval` until it holds; false after `limit`. Tests that poll another
// process (qvlctl, the daemon's files) take a longer interval so the poll does not load it.
template <class Pred>
[[nodiscard]] bool Eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::milliseconds(10000),
                              std::chrono::microseconds interval = std::chrono::microseconds(200))
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred())
    {
        if (std::chrono::steady_clock::now() >= end)
        {
            return false;
        }
        std::this_thread::sleep_for(interval);
    }
    return true;
}

// The same for state another process produces (the daemon, qvlctl, a stub program): a
// sanitizer build on a loaded machine is slow to answer. A poll may start a process itself (a
// sanitized qvlctl costs tens of milliseconds of CPU), so the interval grows from 20 ms to
// 250 ms: a long wait leaves the machine's cores to the daemon it waits on.
template <class Pred>
[[nodiscard]] bool EventuallyFromProcess(Pred pred)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(30000);
    std::chrono::milliseconds interval(20);
    while (!pred())
    {
        if (std::chrono::steady_clock::now() >= end)
        {
            return false;
        }
        std::this_thread::sleep_for(interval);
        interval = std::min(interval * 2, std::chrono::milliseconds(250));
    }
    return true;
}

// Waits until `count` threads are blocked in XP waits, so advancing the manual clock
// reaches deadlines they have already taken.
[[nodiscard]] inline bool WaitersAtLeast(size_t count)
{
    return Eventually([&] { return XP::CClock::GetWaitingCount() >= count; });
}
