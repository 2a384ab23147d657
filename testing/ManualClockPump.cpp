/*
 * A background thread advances the manual clock by stepMs, then sleeps 200 microseconds, until the
 * destructor stops it.
 */
#include "testing/ManualClockPump.h"

#include <chrono>

#include "xp/CClock.h"

ManualClockPump::ManualClockPump(uint64_t stepMs)
{
    m_Thread = std::thread(
        [this, stepMs]
        {
            while (m_Run.load())
            {
                XP::CClock::Advance(stepMs);
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
}

ManualClockPump::~ManualClockPump()
{
    m_Run.store(false);
    // Joining here ends the thread before m_Manual restores the monotonic clock.
    m_Thread.join();
}
