/*
 * Calls a function on a thread of its own at absolute deadlines of the XP clock. Start, Stop and
 * Follow meet in StartLocked, which joins the old thread before making a new one, so two threads
 * never call the function at once. Run holds m_Mutex except during the call, and sleeps on m_Wake,
 * which both a stop and Wake() notify.
 */
#include "sim/SimTicker.h"

#include <utility>

#include "xp/CClock.h"

namespace
{
constexpr int64_t TICKER_NS_PER_SECOND = 1000000000;
}  // namespace

SimTicker::SimTicker(std::function<void()> tick)
    : m_Tick(
          [plain = std::move(tick)]
          {
              // A plain function reports work after every call, so this kind never parks.
              plain();
              return true;
          })
{
}

SimTicker::SimTicker(Parks_t, std::function<bool()> tick) : m_Tick(std::move(tick)) {}

SimTicker::~SimTicker()
{
    Stop();
}

void SimTicker::Start(uint32_t hz)
{
    std::lock_guard<std::mutex> threads(m_ThreadMutex);
    StartLocked(hz);
}

void SimTicker::Follow(const std::function<uint32_t()>& rate, const std::function<void()>& stopped)
{
    std::lock_guard<std::mutex> threads(m_ThreadMutex);
    const uint32_t hz = rate();
    if (hz == m_Hz)
    {
        return;
    }
    const bool wasRunning = m_Hz != 0;
    StartLocked(hz);
    if (wasRunning && hz == 0 && stopped)
    {
        stopped();
    }
}

void SimTicker::StartLocked(uint32_t hz)
{
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        // Set under m_Mutex so that Run cannot miss it between testing the flag and going to
        // sleep.
        m_Stop = true;
    }
    m_Wake.notify_all();
    if (m_Thread.joinable())
    {
        m_Thread.join();
    }
    m_Hz = hz;
    if (hz != 0)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Stop = false;
        m_Thread = std::thread([this, hz] { Run(hz); });
    }
}

void SimTicker::Stop()
{
    Start(0);
}

void SimTicker::Wake()
{
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Woken = true;
    }
    m_Wake.notify_all();
}

bool SimTicker::Parked() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Parked;
}

void SimTicker::Run(uint32_t hz)
{
    const int64_t period = TICKER_NS_PER_SECOND / hz;
    std::unique_lock<std::mutex> lock(m_Mutex);
    int64_t deadline = XP::CClock::NowNs();
    while (!m_Stop)
    {
        // Counts from the last deadline, not from now, so a late call does not shift the ones
        // after it.
        deadline += period;
        if (XP::CClock::WaitUntil(lock, m_Wake, deadline, [this] { return m_Stop; }) !=
            XP::CClock::WAIT_TIMEOUT)
        {
            continue;
        }
        // Cleared before the call: a Wake() during it sets the flag again, and the parking wait
        // below then ends at once.
        m_Woken = false;
        lock.unlock();
        const bool more = m_Tick();
        lock.lock();
        if (more)
        {
            continue;
        }
        m_Parked = true;
        static_cast<void>(
            XP::CClock::WaitUntil(lock, m_Wake, XP::CClock::NO_DEADLINE, [this] { return m_Stop || m_Woken; }));
        m_Parked = false;
        // Woken: the next call at once, the period counted from now.
        deadline = XP::CClock::NowNs() - period;
    }
}
