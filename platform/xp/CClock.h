#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <mutex>
#include <thread>

namespace XP
{

// Timeout value meaning "wait without a time limit" for every XP wait that takes milliseconds.
constexpr uint32_t WAIT_FOREVER = std::numeric_limits<uint32_t>::max();

// The one clock behind every timed wait of XP: schedule delays, CThread::Sleep, timed
// semaphore and message-queue waits and Time::GetTicks*.
//
// Production reads the monotonic clock. A test calls UseManual(): the clock then stands
// still until the test calls Advance(), so a rule with a 30-minute period runs in
// milliseconds. Every thread blocked in an XP timed wait wakes and re-checks its deadline
// when the manual clock advances. UseManual() freezes the clock at the current monotonic
// reading, so deadlines taken before the switch stay consistent.
//
// Every XP wait also watches the calling thread's cancel flag (CThread::Cancel), so a
// cancelled thread leaves Sleep, a schedule wait or a semaphore wait at once.
class CClock
{
public:
    enum WaitResult_e
    {
        WAIT_READY,      // the predicate became true
        WAIT_TIMEOUT,    // the clock reached the deadline
        WAIT_CANCELLED,  // the calling XP thread is being cancelled
        WAIT_SLICE       // the real-time cap given to WaitUntil elapsed (clock deadline not reached)
    };

    static constexpr int64_t NO_DEADLINE = std::numeric_limits<int64_t>::max();

    // Current time in nanoseconds on the active clock.
    static int64_t NowNs();
    static int64_t NowMs() { return NowNs() / 1000000; }

    // Deadline ms milliseconds from now; WAIT_FOREVER gives NO_DEADLINE.
    static int64_t DeadlineAfterMs(uint32_t ms);

    // Switches to a manual clock frozen at the current reading (tests only).
    static void UseManual();
    // Switches back to the monotonic clock (tests only; the manual reading is dropped).
    static void UseMonotonic();
    static bool IsManual();
    // Moves the manual clock forward and wakes every XP timed wait. No effect on the
    // monotonic clock (logged).
    static void Advance(uint64_t ms);
    static void AdvanceNs(uint64_t ns);

    // Blocks, with `lock` held on the mutex guarding `pred`'s state, until pred() is true,
    // the clock reaches deadlineNs, or the calling XP thread is cancelled. Whoever makes
    // pred() true must do so holding that mutex and then notify `cv`, with the mutex still held
    // or just after releasing it (the waiter checks pred() under the mutex before it blocks, so
    // it cannot miss the change; `cv` must outlive the notification). maxRealNs caps the real time
    // spent inside (WAIT_SLICE), for callers that must return to a loop now and then.
    // The predicate is checked first, so a ready predicate wins over timeout and cancel.
    template <class Pred>
    [[nodiscard]] static WaitResult_e WaitUntil(std::unique_lock<std::mutex>& lock,
                                                std::condition_variable& cv, int64_t deadlineNs, Pred pred,
                                                int64_t maxRealNs = NO_DEADLINE)
    {
        if (pred())
        {
            return WAIT_READY;
        }
        // Registered only when about to block, so GetWaitingCount counts real waiters.
        CWaiterScope scope(cv);
        const auto realStart = std::chrono::steady_clock::now();
        for (;;)
        {
            if (pred())
            {
                return WAIT_READY;
            }
            if (CurrentThreadCancelled())
            {
                return WAIT_CANCELLED;
            }
            const int64_t now = NowNs();
            if (deadlineNs != NO_DEADLINE && now >= deadlineNs)
            {
                return WAIT_TIMEOUT;
            }
            const int64_t realUsed = (std::chrono::steady_clock::now() - realStart).count();
            if (maxRealNs != NO_DEADLINE && realUsed >= maxRealNs)
            {
                return WAIT_SLICE;
            }
            int64_t slice = SliceNs(deadlineNs == NO_DEADLINE ? NO_DEADLINE : deadlineNs - now);
            if (maxRealNs != NO_DEADLINE && maxRealNs - realUsed < slice)
            {
                slice = maxRealNs - realUsed;
            }
            cv.wait_for(lock, std::chrono::nanoseconds(slice));
        }
    }

    // Wakes every thread inside WaitUntil so it re-checks clock and cancel flag.
    static void WakeAllWaiters();

    // Number of threads inside WaitUntil right now. Their deadlines are already taken, so a
    // test that sees its worker waiting can advance the manual clock without a race.
    static size_t GetWaitingCount();

    // Whether the thread `id` is inside WaitUntil right now.
    static bool IsWaiting(std::thread::id id);

private:
    // Registers the condition variable so Advance and CThread::Cancel can notify it.
    class CWaiterScope
    {
    public:
        explicit CWaiterScope(std::condition_variable& cv);
        ~CWaiterScope();
        CWaiterScope(const CWaiterScope&) = delete;
        CWaiterScope& operator=(const CWaiterScope&) = delete;

    private:
        std::condition_variable& m_Cv;
        std::thread::id m_Thread;
    };

    static bool CurrentThreadCancelled();
    // Real time to block before re-checking: the remaining clock time, capped so that a
    // wake-up lost between the checks above and the wait costs at most a short delay.
    static int64_t SliceNs(int64_t remainingNs);
};

}  // namespace XP
