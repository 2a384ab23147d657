#pragma once
// A call that returns only once the manual clock has moved on (a generator's Disable waits for
// its streams' last callbacks), made on a second thread while the test thread moves the clock
// with `step` every `interval` of real time. Bounded: a call still running after 10 s fails the
// test, and the clock then keeps moving until the call ends, so the test can end too.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "testing/Eventually.h"
#include "xp/CClock.h"

// The call's answer. `step` says whether the clock moved as it should.
inline bool CallWhileTheClockRuns(const char* what, const std::function<bool()>& call,
                                  const std::function<bool()>& step,
                                  std::chrono::microseconds interval = std::chrono::microseconds(200))
{
    std::atomic<int> result{-1};
    std::thread caller([&] { result.store(call() ? 1 : 0); });
    const bool returned =
        Eventually([&] { return step() && result.load() != -1; }, std::chrono::milliseconds(10000), interval);
    if (!returned)
    {
        ADD_FAILURE() << what << " did not return";
        while (result.load() == -1)
        {
            XP::CClock::Advance(100);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    caller.join();
    return result.load() == 1;
}
