#include "xp/CClock.h"

#include <log4cpp/Category.hh>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <vector>

#include "xp/CThread.h"

namespace XP
{

namespace
{

log4cpp::Category& ClockLog()
{
    return log4cpp::Category::getInstance("qvl.xp.CClock");
}

std::atomic<bool> s_Manual{false};
std::atomic<int64_t> s_ManualNs{0};

// Condition variables of the threads inside CClock::WaitUntil. A notifier holds only this
// lock (never the waiter's own mutex), so waiters may register while holding theirs.
std::mutex s_WaitersMutex;
struct Waiter_t
{
    std::condition_variable* cv;
    std::thread::id thread;
};
std::vector<Waiter_t> s_Waiters;

int64_t MonotonicNs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// A notification can slip in between a waiter's checks and its wait (the notifier does not
// hold the waiter's mutex); these caps bound what such a lost wake-up costs. Under the
// monotonic clock the only such notifier is CThread::Cancel, which repeats its wake-up until
// the thread is out, so the cap there is a last resort only: kept long, an idle waiter does not
// wake several times a second for nothing.
constexpr int64_t MANUAL_SLICE_NS = 5 * 1000000;
constexpr int64_t MONOTONIC_SLICE_NS = 2000 * 1000000LL;

}  // namespace

int64_t CClock::NowNs()
{
    return s_Manual.load() ? s_ManualNs.load() : MonotonicNs();
}

int64_t CClock::DeadlineAfterMs(uint32_t ms)
{
    if (ms == WAIT_FOREVER)
    {
        return NO_DEADLINE;
    }
    return NowNs() + static_cast<int64_t>(ms) * 1000000;
}

void CClock::UseManual()
{
    if (!s_Manual.load())
    {
        s_ManualNs.store(MonotonicNs());
        s_Manual.store(true);
    }
    WakeAllWaiters();
}

void CClock::UseMonotonic()
{
    s_Manual.store(false);
    WakeAllWaiters();
}

bool CClock::IsManual()
{
    return s_Manual.load();
}

void CClock::Advance(uint64_t ms)
{
    AdvanceNs(ms * 1000000);
}

void CClock::AdvanceNs(uint64_t ns)
{
    if (!s_Manual.load())
    {
        ClockLog().warnStream() << "AdvanceNs(): the monotonic clock is in use, " << ns << " ns ignored";
        return;
    }
    s_ManualNs.fetch_add(static_cast<int64_t>(ns));
    WakeAllWaiters();
}

void CClock::WakeAllWaiters()
{
    std::lock_guard<std::mutex> lock(s_WaitersMutex);
    for (const Waiter_t& waiter : s_Waiters)
    {
        waiter.cv->notify_all();
    }
}

size_t CClock::GetWaitingCount()
{
    std::lock_guard<std::mutex> lock(s_WaitersMutex);
    return s_Waiters.size();
}

bool CClock::IsWaiting(std::thread::id id)
{
    std::lock_guard<std::mutex> lock(s_WaitersMutex);
    return std::any_of(s_Waiters.begin(), s_Waiters.end(),
                       [id](const Waiter_t& waiter) { return waiter.thread == id; });
}

CClock::CWaiterScope::CWaiterScope(std::condition_variable& cv) : m_Cv(cv), m_Thread(std::this_thread::get_id())
{
    std::lock_guard<std::mutex> lock(s_WaitersMutex);
    s_Waiters.push_back({&m_Cv, m_Thread});
}

CClock::CWaiterScope::~CWaiterScope()
{
    std::lock_guard<std::mutex> lock(s_WaitersMutex);
    auto it = std::find_if(s_Waiters.begin(), s_Waiters.end(), [this](const Waiter_t& waiter) {
        return waiter.cv == &m_Cv && waiter.thread == m_Thread;
    });
    if (it != s_Waiters.end())
    {
        s_Waiters.erase(it);
    }
}

bool CClock::CurrentThreadCancelled()
{
    return CThread::IsCancelled();
}

int64_t CClock::SliceNs(int64_t remainingNs)
{
    if (s_Manual.load())
    {
        return MANUAL_SLICE_NS;
    }
    return std::clamp<int64_t>(remainingNs, 1, MONOTONIC_SLICE_NS);
}

}  // namespace XP
