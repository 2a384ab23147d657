/*
 * Runs the body on a second thread while the test thread moves the manual clock, polling in real
 * time to learn when the body is parked in a wait or has ended.
 */
#include "testing/SteppedRun.h"

#include <chrono>

#include "xp/CClock.h"

SteppedRun::SteppedRun(std::function<void()> body)
{
    m_Start = XP::CClock::NowMs();
    m_Thread = std::thread(
        [this, body = std::move(body)]
        {
            body();
            m_Done = true;
        });
}

SteppedRun::~SteppedRun()
{
    Finish();
}

bool SteppedRun::WaitFor(const std::function<bool()>& state)
{
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < limit)
    {
        // The order matters: state() is evaluated only after the body was seen waiting or done,
        // not while it runs.
        if ((m_Done || XP::CClock::IsWaiting(m_Thread.get_id())) && state())
        {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return false;
}

void SteppedRun::Advance(uint64_t ms)
{
    XP::CClock::Advance(ms);
}

int64_t SteppedRun::Elapsed() const
{
    return XP::CClock::NowMs() - m_Start;
}

void SteppedRun::Finish()
{
    while (!m_Done)
    {
        XP::CClock::Advance(10);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    // After an explicit Finish the thread is already joined when the destructor comes here again.
    if (m_Thread.joinable())
    {
        m_Thread.join();
    }
}
