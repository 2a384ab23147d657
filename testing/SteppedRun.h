#pragma once
// A blocking sequence on its own thread under the manual XP clock, stopped at each of its
// waits, so a test can check the state during a wait and measure the wait on the clock. The
// clock is manual while the object lives; the destructor lets the clock run until the
// sequence ends and joins it.

#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>

#include "testing/ManualClockScope.h"

class SteppedRun
{
public:
    explicit SteppedRun(std::function<void()> body);
    ~SteppedRun();
    SteppedRun(const SteppedRun&) = delete;
    SteppedRun& operator=(const SteppedRun&) = delete;

    // Until the sequence is inside a wait with state() true (or has ended, with
    // state() true). A wait that was left only shows once the state moved on, so callers
    // name the state the next wait must see. False after 10 s of real time.
    [[nodiscard]] bool WaitFor(const std::function<bool()>& state);
    void Advance(uint64_t ms);
    // Manual time since the start.
    int64_t Elapsed() const;
    bool Done() const { return m_Done; }
    // Lets the clock run until the sequence ends.
    void Finish();

private:
    ManualClockScope m_Manual;  // first in, last out: the sequence runs on the manual clock
    std::atomic<bool> m_Done{false};
    int64_t m_Start = 0;
    std::thread m_Thread;
};
