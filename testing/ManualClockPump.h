#pragma once
// Runs the manual XP clock forward while a blocking call sleeps on it: the clock advances
// `stepMs` whenever real time moves, so 200 ms pulses and 100 ms poll intervals pass at once.
// The clock is manual while the pump lives and monotonic again afterwards.

#include <atomic>
#include <cstdint>
#include <thread>

#include "testing/ManualClockScope.h"

class ManualClockPump
{
public:
    explicit ManualClockPump(uint64_t stepMs = 20);
    ~ManualClockPump();
    ManualClockPump(const ManualClockPump&) = delete;
    ManualClockPump& operator=(const ManualClockPump&) = delete;

private:
    ManualClockScope m_Manual;  // first in, last out: the thread never meets the monotonic clock
    std::atomic<bool> m_Run{true};
    std::thread m_Thread;
};
