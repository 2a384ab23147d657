#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "xp/CFunctor.h"
#include "xp/CUncopyable.h"

namespace XP
{

namespace INTERNAL
{
struct CScheduleCore;
struct CScheduleEventState;
}  // namespace INTERNAL

// Timer and work queue processed by one thread.
//
//   XP::CSchedule schedule;                                         // nothing runs yet
//   m_Commit = schedule.AddEvent(XP::MakeFunctor(&Ctl::Commit, this), 0, false);
//   m_Status = schedule.AddEvent(XP::MakeFunctor(&Ctl::Status, this), 2000, true);
//   XP::CThread thread(XP::MakeFunctor(&XP::CSchedule::ProcessSchedule, &schedule), "QVL-Main");
//   thread.Run();                                                   // events start running here
//   ...
//   m_Commit.Cancel();                                              // re-post: cancel, then
//   m_Commit = schedule.AddEvent(XP::MakeFunctor(&Ctl::Commit, this), 0, false);
//
// Events run on the thread that calls ProcessSchedule, one at a time, in order of due time
// and, for equal due times, in order of posting. Times are read from XP::CClock, so tests
// drive delays with the manual clock. AddEvent and Cancel may be called from any thread,
// including from inside a running event.
//
// Exactly one thread processes a schedule; stop it (CThread::Cancel) before destroying the
// schedule. Destroying a schedule drops its queued events unrun; their CEvent handles stay
// valid and inert.
class CSchedule : private CUncopyable
{
public:
    using Functor_t = CFunctor<void()>;

    // Handle of one posted event; copies refer to the same event. A default-constructed
    // handle refers to none (Cancel does nothing).
    class CEvent
    {
    public:
        CEvent() = default;

        // After Cancel returns the event never starts again; a run in progress on the
        // schedule's thread completes (Cancel does not wait for it) and a repeating event is
        // not re-armed. Safe from inside the event itself and after the schedule is gone.
        void Cancel();

        // True while the event is queued and not cancelled (a one-shot event is no longer
        // pending once it has started).
        bool IsPending() const;
        bool IsValid() const { return m_State != nullptr; }

    private:
        friend class CSchedule;
        explicit CEvent(std::shared_ptr<INTERNAL::CScheduleEventState> state) : m_State(std::move(state)) {}
        std::shared_ptr<INTERNAL::CScheduleEventState> m_State;
    };

    // The name only labels log lines.
    explicit CSchedule(const std::string& name = "");
    ~CSchedule();

    // Queues functor to run delayMs milliseconds from now; with repeat, it runs again every
    // delayMs (a repeating event of 0 ms is run every 1 ms). A repeating event that falls
    // behind (a stalled thread, a manual clock advanced by several periods) runs once and
    // then keeps its period from that run: missed periods are not caught up in a burst.
    CEvent AddEvent(const Functor_t& functor, uint32_t delayMs, bool repeat = false);

    // Thread body: waits for the next due event (on a thread that is not an XP thread, at most
    // a short real-time slice, so the caller's loop can notice a stop request), runs every event due at that moment on the
    // calling thread, and returns true (to be called again). Returns at once without
    // running anything when the calling XP thread is being cancelled.
    bool ProcessSchedule();

    // Runs, on the calling thread and without waiting, every event due now; returns how
    // many ran. Unit tests drive a schedule this way under the manual clock:
    //   XP::CClock::Advance(2000); EXPECT_EQ(schedule.RunDueEvents(), 1u);
    size_t RunDueEvents();

    // Makes a ProcessSchedule blocked on another thread return at once.
    void Wake();

    // Events queued and not cancelled.
    size_t GetPendingCount() const;

    // Events started since the schedule was made (each run of a periodic event counts), the
    // one still running included: a caller that sees it unchanged across a wait knows that
    // nothing but its own events ran meanwhile.
    size_t GetRunCount() const;

private:
    std::shared_ptr<INTERNAL::CScheduleCore> m_Core;
};

}  // namespace XP
