#pragma once

#include <sched.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "xp/CFunctor.h"
#include "xp/CUncopyable.h"

namespace XP
{

// A named worker thread that calls its body again and again while the body returns true.
//
//   XP::CThread m_Thread{XP::MakeFunctor(&Worker::Step, this), "QVL-Worker"};
//   m_Thread.Run();      // start (or resume after Pause)
//   m_Thread.Cancel();   // stop and join; also done by the destructor
//
// Cancel is cooperative: it sets the thread's cancel flag and wakes it from any XP wait
// (Sleep, a schedule wait, a semaphore or message-queue wait, a paused state), which then
// returns at once; the body call in progress finishes, no new call starts, and Cancel joins
// the thread. A body that blocks outside XP must return by itself.
// Exceptions thrown by the body are logged and end the thread.
class CThread : private CUncopyable
{
public:
    enum Policy_e
    {
        POLICY_OTHER = SCHED_OTHER,
        POLICY_FIFO = SCHED_FIFO,
        POLICY_RR = SCHED_RR
    };

    using Body_t = CFunctor<bool()>;

    // name: the thread's OS name (first 15 characters). priority and policy: the POSIX
    // scheduling of the thread (priority 0 with POLICY_OTHER is the normal time-sharing
    // class). A priority out of the policy's range is clamped (GetValidPriority); a setting
    // refused for lack of privilege is logged and the thread runs with the default. A host
    // policy without real-time threads (XP::CHostPolicy) runs FIFO and RR threads as
    // time-sharing ones.
    CThread(const Body_t& body, const std::string& name, int priority = 0, int policy = POLICY_OTHER);
    ~CThread();

    // Starts the thread, or resumes a paused one. Starting again after the body returned
    // false or after Cancel starts a new thread. False when the thread cannot be created.
    [[nodiscard]] bool Run();

    // Stops the thread and joins it; at once if it is not running. Called from the thread's
    // own body, it only sets the flag (the thread ends when the body returns).
    void Cancel();

    // The body call in progress completes, no new call starts until Run. Returns at once.
    void Pause();

    // Pins the thread to one CPU from its next start on; -1 (the default) leaves it to the
    // kernel. A CPU the process may not use is logged at the start and the thread runs unpinned;
    // a host policy without pinned threads (XP::CHostPolicy) leaves every thread unpinned.
    void SetAffinity(int cpu);

    bool IsRunning() const;
    bool IsPaused() const;
    const std::string& GetName() const { return m_Name; }

    // Sleeps ms milliseconds on the XP clock. Returns false when cut short because the
    // calling XP thread is being cancelled.
    static bool Sleep(uint32_t ms);
    // The same in microseconds, for polls shorter than a millisecond.
    static bool SleepUs(uint32_t us);
    // True when the calling thread is an XP thread whose Cancel has been called.
    static bool IsCancelled();
    // True on an XP thread's own OS thread (outside a CCancelShield): its Cancel wakes every
    // XP wait of it, so such a wait needs no real-time bound to notice a stop.
    static bool IsXpThread();

    // While one lives, the calling thread's XP waits ignore its cancel flag and run to their
    // own end or bound. For hand-overs that must complete even on a thread being cancelled
    // (a tear-down waiting for another thread to let go of shared buffers): cut short, the
    // other thread would go on using what the caller frees next. Nests; lives on one thread.
    class CCancelShield : private CUncopyable
    {
    public:
        CCancelShield();
        ~CCancelShield();

    private:
        const std::atomic<bool>* m_Saved;
    };
    // Scheduling of the calling thread.
    static int GetPriority();
    static int GetPolicy();
    static int GetHighestPriority(int policy);
    // priority clamped into the range the policy accepts.
    static int GetValidPriority(int priority, int policy);

private:
    struct CShared;

    void Main(std::shared_ptr<CShared> shared);
    void JoinLocked(std::unique_lock<std::mutex>& lock);

    Body_t m_Body;
    std::string m_Name;
    int m_Priority;
    int m_Policy;
    std::atomic<int> m_Cpu{-1};

    mutable std::mutex m_Mutex;  // guards the fields below
    std::condition_variable m_Cv;
    std::thread m_Thread;
    std::shared_ptr<CShared> m_Shared;
    bool m_Paused = false;
};

}  // namespace XP
