/*
 * Keeps callbacks in a map ordered by due time and lets one thread take them from the front. Each
 * pass of Run does one step: it waits for a first callback, or waits for the earliest due time and
 * then runs that callback. Returning true asks for another pass, false follows a cancelled wait.
 * The mutex covers the map but is released around the callback.
 */
#include "cmf/PreciseScheduler.h"

#include <log4cpp/Category.hh>

#include <exception>
#include <utility>

#include "xp/CClock.h"
#include "xp/Time.h"

namespace Cmf
{

namespace
{
constexpr int64_t NS_PER_US = 1000;
}  // namespace

PreciseScheduler& PreciseScheduler::GetInstance()
{
    static PreciseScheduler instance;
    return instance;
}

PreciseScheduler::PreciseScheduler()
    : m_Log(log4cpp::Category::getInstance("qvl.cmf.PreciseScheduler")),
      // Real-time like the other media threads: a due time is only as good as the wake-up.
      m_Thread(XP::MakeFunctor(&PreciseScheduler::Run, this), "Qvl-Precise",
               XP::CThread::GetHighestPriority(XP::CThread::POLICY_FIFO), XP::CThread::POLICY_FIFO)
{
    if (!m_Thread.Run())
    {
        m_Log.error("PreciseScheduler(): the scheduler thread could not be started");
    }
}

PreciseScheduler::~PreciseScheduler()
{
    m_Thread.Cancel();
}

void PreciseScheduler::ScheduleEvent(Callback_t callback, uint64_t dueUs)
{
    if (!callback)
    {
        m_Log.error("ScheduleEvent(): empty callback due at %llu us dropped",
                    static_cast<unsigned long long>(dueUs));
        return;
    }
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Events.emplace(dueUs, std::move(callback));
    m_Cv.notify_all();
}

// Until the first pass of Run stores its id, m_ThreadId names no thread and the answer is false.
bool PreciseScheduler::IsSchedulerThread() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return std::this_thread::get_id() == m_ThreadId;
}

size_t PreciseScheduler::GetPendingCount() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Events.size();
}

bool PreciseScheduler::Run()
{
    std::unique_lock<std::mutex> lock(m_Mutex);
    m_ThreadId = std::this_thread::get_id();
    if (m_Events.empty())
    {
        // Back to the top when something arrives: its time decides the next wait.
        return XP::CClock::WaitUntil(lock, m_Cv, XP::CClock::NO_DEADLINE,
                                     [this] { return !m_Events.empty(); }) != XP::CClock::WAIT_CANCELLED;
    }
    const uint64_t due = m_Events.begin()->first;
    // The condition breaks the wait only for an earlier time: while waiting for 5000, a callback
    // due at 3000 ends it, another at 5000 does not. Reading begin() is valid throughout, because
    // only this thread removes entries and the map was not empty.
    const XP::CClock::WaitResult_e result = XP::CClock::WaitUntil(
        lock, m_Cv, static_cast<int64_t>(due) * NS_PER_US, [&] { return m_Events.begin()->first < due; });
    if (result == XP::CClock::WAIT_CANCELLED)
    {
        return false;
    }
    if (result != XP::CClock::WAIT_TIMEOUT)
    {
        return true;  // an earlier callback arrived: wait for that one instead
    }
    // The entry is taken out before the lock is released, since new callbacks may change the front
    // of the map. The callback runs unlocked so that it can call ScheduleEvent, which takes the
    // same mutex.
    Callback_t callback = std::move(m_Events.begin()->second);
    m_Events.erase(m_Events.begin());
    lock.unlock();
    try
    {
        callback(static_cast<unsigned long>(XP::Time::GetTicks1M()));
    }
    catch (const std::exception& e)
    {
        m_Log.error("Run(): a callback due at %llu us threw: %s", static_cast<unsigned long long>(due),
                    e.what());
    }
    catch (...)
    {
        m_Log.error("Run(): a callback due at %llu us threw", static_cast<unsigned long long>(due));
    }
    return true;
}

}  // namespace Cmf
