#include "xp/CSchedule.h"

#include <log4cpp/Category.hh>

#include <atomic>
#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <utility>

#include "xp/CClock.h"
#include "xp/CThread.h"

namespace XP
{

namespace INTERNAL
{

// Queue key: due time on the XP clock, then posting sequence, so equal due times run in
// posting order.
using ScheduleKey_t = std::pair<int64_t, uint64_t>;

struct CScheduleEventState
{
    CSchedule::Functor_t m_Functor;
    int64_t m_PeriodNs = 0;
    bool m_Repeat = false;
    std::weak_ptr<CScheduleCore> m_Core;
    std::atomic<bool> m_Cancelled{false};
    // Guarded by the core's mutex.
    bool m_Queued = false;
    ScheduleKey_t m_Key{};
};

struct CScheduleCore
{
    std::string m_Name;
    std::mutex m_Mutex;
    std::condition_variable m_Cv;
    std::map<ScheduleKey_t, std::shared_ptr<CScheduleEventState>> m_Queue;
    size_t m_RunCount = 0;  // events started, for GetRunCount
    uint64_t m_NextSeq = 0;
    uint64_t m_WakeCount = 0;

    // Caller holds m_Mutex.
    void Enqueue(const std::shared_ptr<CScheduleEventState>& state, int64_t due)
    {
        state->m_Key = ScheduleKey_t(due, m_NextSeq++);
        state->m_Queued = true;
        m_Queue.emplace(state->m_Key, state);
        m_Cv.notify_all();
    }
};

}  // namespace INTERNAL

namespace
{

log4cpp::Category& ScheduleLog()
{
    return log4cpp::Category::getInstance("qvl.xp.CSchedule");
}

// Longest real time ProcessSchedule blocks before returning to its caller's loop, so a
// thread body that is not an XP thread can still notice a stop request. An XP thread waits for
// its next event without it: its Cancel wakes the wait.
constexpr int64_t PROCESS_SLICE_NS = 100 * 1000000;

constexpr int64_t NS_PER_MS = 1000000;

}  // namespace

using INTERNAL::CScheduleCore;
using INTERNAL::CScheduleEventState;

void CSchedule::CEvent::Cancel()
{
    if (!m_State)
    {
        return;
    }
    m_State->m_Cancelled.store(true);
    if (auto core = m_State->m_Core.lock())
    {
        std::lock_guard<std::mutex> lock(core->m_Mutex);
        if (m_State->m_Queued)
        {
            core->m_Queue.erase(m_State->m_Key);
            m_State->m_Queued = false;
        }
    }
}

bool CSchedule::CEvent::IsPending() const
{
    if (!m_State || m_State->m_Cancelled.load())
    {
        return false;
    }
    auto core = m_State->m_Core.lock();
    if (!core)
    {
        return false;
    }
    std::lock_guard<std::mutex> lock(core->m_Mutex);
    return m_State->m_Queued;
}

CSchedule::CSchedule(const std::string& name) : m_Core(std::make_shared<CScheduleCore>())
{
    m_Core->m_Name = name;
}

CSchedule::~CSchedule()
{
    std::lock_guard<std::mutex> lock(m_Core->m_Mutex);
    if (!m_Core->m_Queue.empty())
    {
        ScheduleLog().debug("~CSchedule(): %s: dropping %zu queued events", m_Core->m_Name.c_str(),
                            m_Core->m_Queue.size());
    }
    for (auto& [key, state] : m_Core->m_Queue)
    {
        state->m_Queued = false;
    }
    m_Core->m_Queue.clear();
    ++m_Core->m_WakeCount;
    m_Core->m_Cv.notify_all();
}

CSchedule::CEvent CSchedule::AddEvent(const Functor_t& functor, uint32_t delayMs, bool repeat)
{
    auto state = std::make_shared<CScheduleEventState>();
    state->m_Functor = functor;
    state->m_Repeat = repeat;
    state->m_PeriodNs = static_cast<int64_t>(delayMs) * NS_PER_MS;
    if (repeat && delayMs == 0)
    {
        // A zero period would keep the processing thread busy forever.
        state->m_PeriodNs = NS_PER_MS;
    }
    state->m_Core = m_Core;
    std::lock_guard<std::mutex> lock(m_Core->m_Mutex);
    m_Core->Enqueue(state, CClock::NowNs() + static_cast<int64_t>(delayMs) * NS_PER_MS);
    return CEvent(state);
}

bool CSchedule::ProcessSchedule()
{
    CScheduleCore& core = *m_Core;
    std::unique_lock<std::mutex> lock(core.m_Mutex);

    const uint64_t wakeSeen = core.m_WakeCount;
    const bool hadHead = !core.m_Queue.empty();
    const INTERNAL::ScheduleKey_t head = hadHead ? core.m_Queue.begin()->first : INTERNAL::ScheduleKey_t{};
    // Also stop waiting when an earlier event was posted (the deadline below is then stale).
    auto ready = [&]
    {
        if (core.m_WakeCount != wakeSeen)
        {
            return true;
        }
        if (core.m_Queue.empty())
        {
            return false;
        }
        const auto& first = core.m_Queue.begin()->first;
        return (hadHead && first != head) || !hadHead || first.first <= CClock::NowNs();
    };
    const int64_t deadline = hadHead ? head.first : CClock::NO_DEADLINE;
    const int64_t slice = CThread::IsXpThread() ? CClock::NO_DEADLINE : PROCESS_SLICE_NS;
    const auto result = CClock::WaitUntil(lock, core.m_Cv, deadline, ready, slice);
    if (result == CClock::WAIT_CANCELLED || result == CClock::WAIT_SLICE)
    {
        return true;
    }

    lock.unlock();
    RunDueEvents();
    return true;
}

size_t CSchedule::RunDueEvents()
{
    // Run what is due now; events posted at 0 ms by these runs are due too and run in order
    // after them, later ones wait for the next call.
    CScheduleCore& core = *m_Core;
    std::unique_lock<std::mutex> lock(core.m_Mutex);
    size_t ran = 0;
    const int64_t now = CClock::NowNs();
    while (!core.m_Queue.empty() && !CThread::IsCancelled())
    {
        auto it = core.m_Queue.begin();
        if (it->first.first > now)
        {
            break;
        }
        std::shared_ptr<CScheduleEventState> state = std::move(it->second);
        core.m_Queue.erase(it);
        state->m_Queued = false;
        if (state->m_Cancelled.load())
        {
            // Cancel set its flag and is waiting for the lock to unqueue it.
            continue;
        }
        const int64_t due = state->m_Key.first;

        ++ran;
        ++core.m_RunCount;
        lock.unlock();
        try
        {
            state->m_Functor();
        }
        catch (const std::exception& e)
        {
            ScheduleLog().error("ProcessSchedule(): %s: event threw: %s", core.m_Name.c_str(), e.what());
        }
        catch (...)
        {
            ScheduleLog().error("ProcessSchedule(): %s: event threw", core.m_Name.c_str());
        }
        lock.lock();

        // Checked under the lock: a Cancel from any thread either sees the event re-queued
        // and removes it, or has set the flag before this check.
        if (state->m_Repeat && !state->m_Cancelled.load())
        {
            const int64_t after = CClock::NowNs();
            int64_t next = due + state->m_PeriodNs;
            if (next <= after)
            {
                next = after + state->m_PeriodNs;
            }
            core.Enqueue(state, next);
        }
    }
    return ran;
}

void CSchedule::Wake()
{
    std::lock_guard<std::mutex> lock(m_Core->m_Mutex);
    ++m_Core->m_WakeCount;
    m_Core->m_Cv.notify_all();
}

size_t CSchedule::GetPendingCount() const
{
    std::lock_guard<std::mutex> lock(m_Core->m_Mutex);
    return m_Core->m_Queue.size();
}

size_t CSchedule::GetRunCount() const
{
    std::lock_guard<std::mutex> lock(m_Core->m_Mutex);
    return m_Core->m_RunCount;
}

}  // namespace XP
