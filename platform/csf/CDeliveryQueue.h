#pragma once

#include <semaphore.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace CSF
{

// The data-model engine's delivery thread ("QVL-CsfEngine", attached to the engine) and its queue.
// Jobs run one at a time in the order they were posted; a job posted by a running job runs after
// everything queued before it. The queue calls jobs with none of its locks held.
//
// Life cycle: Start once, then Post from any thread; Stop (also run by the destructor) lets the
// thread finish every job already queued, so a client waiting on its answer gets it, and joins it.
// A Post after Stop is refused.
//
// The thread sleeps on a semaphore, not on a condition variable: glibc hands the mutex back to a
// thread woken from a condition variable marked as contended, so its next unlock costs a futex
// system call whether anyone waits or not. On the engine's idle path (one client write wakes it)
// every system call counts.
class CDeliveryQueue
{
public:
    using Job_t = std::function<void()>;

    CDeliveryQueue();
    ~CDeliveryQueue();
    CDeliveryQueue(const CDeliveryQueue&) = delete;
    CDeliveryQueue& operator=(const CDeliveryQueue&) = delete;

    void Start();
    void Stop();

    // False once Stop has begun: nobody would run the job.
    [[nodiscard]] bool Post(Job_t job);

    // Waits until every job posted before the call has run. Returns at once on the queue's thread
    // and when the queue is stopped.
    void WaitIdle();
    // Waits until the queue is quiet: no job queued and none running, so that also the jobs that
    // running jobs post have run. False when it did not become quiet within timeout, or when called
    // on the queue's thread (which would wait for itself).
    [[nodiscard]] bool WaitQuiet(std::chrono::milliseconds timeout);

    bool OnQueueThread() const { return std::this_thread::get_id() == m_ThreadId.load(); }

private:
    void ThreadMain();

    // Under m_Mutex: wakes the thread when it sleeps. True when the caller must post m_Work,
    // after unlocking.
    [[nodiscard]] bool TakeSleeperLocked();

    std::mutex m_Mutex;
    sem_t m_Work;                     // posted once per sleep: a job was queued or Stop began
    std::condition_variable m_Quiet;  // the thread found the queue empty after running its jobs
    std::deque<Job_t> m_Jobs;         // guarded by m_Mutex
    bool m_Running = false;           // guarded by m_Mutex: the thread is running taken jobs
    bool m_Stopping = false;          // guarded by m_Mutex
    bool m_Sleeping = false;          // guarded by m_Mutex: the thread waits on m_Work, not posted yet
    std::thread m_Thread;             // started by Start, joined by Stop; touched by their caller only
    std::atomic<std::thread::id> m_ThreadId{};
};

}  // namespace CSF
