#pragma once
// Runs callbacks at their due times on one thread of its own: the timer of software media
// sources, which post the next picture or block of sound when they send one.
//
// Time is the XP clock's (microseconds of XP::Time::GetTicks1M), so a test on the manual clock
// decides when each callback runs. A callback runs once the clock has reached its due time, at
// once when that time has already passed; callbacks due at the same time run in the order they
// were scheduled. A callback gets the clock reading (µs) at which it was started.
//
// One process-wide instance, built on first use with its thread and destroyed at exit. The
// callbacks run on that thread one after another, so a slow callback delays those after it;
// an exception a callback throws is logged and dropped, never crosses the thread. Whoever
// schedules a callback keeps alive what it refers to until it has run: nothing is ever
// cancelled, a source stops by letting its last callback run and post nothing more.
//
// Threads: ScheduleEvent and the queries are safe from any thread, the callbacks included.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "xp/CThread.h"
#include "xp/CUncopyable.h"

namespace log4cpp
{
class Category;
}

namespace Cmf
{

class PreciseScheduler : private XP::CUncopyable
{
public:
    using Callback_t = std::function<void(unsigned long)>;

    static PreciseScheduler& GetInstance();
    ~PreciseScheduler();

    // An empty callback is ignored (one error line).
    void ScheduleEvent(Callback_t callback, uint64_t dueUs);

    // True on the thread that runs the callbacks.
    bool IsSchedulerThread() const;
    // Callbacks scheduled and not yet started.
    size_t GetPendingCount() const;

private:
    PreciseScheduler();
    // The thread's body: waits for the earliest callback's time and runs it.
    bool Run();

    log4cpp::Category& m_Log;

    mutable std::mutex m_Mutex;  // guards m_Events and m_ThreadId
    std::condition_variable m_Cv;
    // By due time; equal keys keep their insertion order.
    std::multimap<uint64_t, Callback_t> m_Events;
    std::thread::id m_ThreadId;

    XP::CThread m_Thread;  // last: stopped first
};

}  // namespace Cmf
