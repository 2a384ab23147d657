#pragma once

#include <chrono>
#include <thread>

#include "xp/CClock.h"

namespace XP
{
namespace TEST
{

// Polls pred in real time until it holds; false after `limit`. Only the failure path ever
// waits that long, so a slow CI machine delays a passing test by little.
template <class Pred>
bool Eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::milliseconds(10000))
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred())
    {
        if (std::chrono::steady_clock::now() >= end)
        {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

// Waits until `count` threads are blocked in XP waits, so advancing the manual clock
// reaches deadlines they have already taken.
inline bool WaitersAtLeast(size_t count)
{
    return Eventually([&] { return CClock::GetWaitingCount() >= count; });
}

// Runs a test on the manual clock and restores the monotonic clock afterwards.
class CManualClockScope
{
public:
    CManualClockScope() { CClock::UseManual(); }
    ~CManualClockScope() { CClock::UseMonotonic(); }
    CManualClockScope(const CManualClockScope&) = delete;
    CManualClockScope& operator=(const CManualClockScope&) = delete;
};

}  // namespace TEST
}  // namespace XP
