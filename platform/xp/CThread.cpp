#include "xp/CThread.h"

#include <pthread.h>
#include <log4cpp/Category.hh>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <exception>
#include <system_error>

#include "xp/CClock.h"
#include "xp/CHostPolicy.h"

namespace XP
{

namespace
{

log4cpp::Category& ThreadLog()
{
    return log4cpp::Category::getInstance("qvl.xp.CThread");
}

// Cancel flag of the XP thread running on this OS thread; null on other threads.
thread_local const std::atomic<bool>* t_CancelFlag = nullptr;

// Sleep and SleepUs: waits on the XP clock until deadlineNs; false when the calling XP thread's
// cancel cuts it short.
bool SleepUntil(int64_t deadlineNs)
{
    std::mutex mutex;
    std::condition_variable cv;
    std::unique_lock<std::mutex> lock(mutex);
    return CClock::WaitUntil(lock, cv, deadlineNs, [] { return false; }) == CClock::WAIT_TIMEOUT;
}

}  // namespace

struct CThread::CShared
{
    std::atomic<bool> m_Cancel{false};
    std::atomic<bool> m_Finished{false};
};

CThread::CThread(const Body_t& body, const std::string& name, int priority, int policy)
    : m_Body(body), m_Name(name), m_Priority(priority), m_Policy(policy)
{
}

CThread::~CThread()
{
    std::unique_lock<std::mutex> lock(m_Mutex);
    if (m_Thread.joinable() && m_Thread.get_id() == std::this_thread::get_id())
    {
        // Destroyed by its own body: nobody can join it, let it end on its own.
        ThreadLog().errorStream() << "~CThread(): " << m_Name << " destroyed by its own body";
        m_Shared->m_Cancel.store(true);
        m_Thread.detach();
        return;
    }
    lock.unlock();
    Cancel();
}

bool CThread::Run()
{
    std::unique_lock<std::mutex> lock(m_Mutex);
    if (m_Thread.joinable() && !m_Shared->m_Finished.load() && !m_Shared->m_Cancel.load())
    {
        if (m_Paused)
        {
            m_Paused = false;
            m_Cv.notify_all();
        }
        return true;
    }
    JoinLocked(lock);
    m_Paused = false;
    m_Shared = std::make_shared<CShared>();
    try
    {
        m_Thread = std::thread(&CThread::Main, this, m_Shared);
    }
    catch (const std::system_error& e)
    {
        ThreadLog().errorStream() << "Run(): cannot start thread " << m_Name << ": " << e.what();
        m_Shared.reset();
        return false;
    }
    return true;
}

void CThread::Cancel()
{
    std::unique_lock<std::mutex> lock(m_Mutex);
    if (!m_Thread.joinable())
    {
        return;
    }
    m_Shared->m_Cancel.store(true);
    if (m_Thread.get_id() == std::this_thread::get_id())
    {
        return;
    }
    m_Cv.notify_all();
    JoinLocked(lock);
}

// Joins the current thread, if any, without holding m_Mutex (the thread takes it while
// paused). Takes the handle out first so a concurrent Cancel finds nothing to join.
void CThread::JoinLocked(std::unique_lock<std::mutex>& lock)
{
    if (!m_Thread.joinable())
    {
        return;
    }
    std::thread thread = std::move(m_Thread);
    const std::shared_ptr<CShared> shared = m_Shared;
    lock.unlock();
    // The wake-up can slip in just before the thread starts waiting (the waker does not hold
    // the waiter's lock), so repeat it, backing off, until the thread is out of its body.
    auto pause = std::chrono::milliseconds(1);
    while (!shared->m_Finished.load())
    {
        CClock::WakeAllWaiters();
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(64));
    }
    thread.join();
    lock.lock();
}

void CThread::Pause()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (m_Thread.joinable())
    {
        m_Paused = true;
    }
}

bool CThread::IsRunning() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Thread.joinable() && !m_Shared->m_Finished.load();
}

bool CThread::IsPaused() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Paused && m_Thread.joinable() && !m_Shared->m_Finished.load();
}

void CThread::Main(std::shared_ptr<CShared> shared)
{
    t_CancelFlag = &shared->m_Cancel;
    const std::string osName = m_Name.substr(0, 15);
    if (!osName.empty())
    {
        pthread_setname_np(pthread_self(), osName.c_str());
    }
    // The host policy may keep threads out of the real-time classes (a daemon on device models
    // must not starve the machine it shares).
    const std::shared_ptr<const CHostPolicy> host = CHostPolicy::Current();
    const int policy = host->SchedulingPolicy(m_Policy);
    if (policy != m_Policy)
    {
        ThreadLog().debug("Main(): %s: policy %d runs as %d under the host policy", m_Name.c_str(), m_Policy,
                          policy);
    }
    sched_param param{};
    param.sched_priority = GetValidPriority(policy == m_Policy ? m_Priority : 0, policy);
    const int rc = pthread_setschedparam(pthread_self(), policy, &param);
    if (rc != 0)
    {
        // Real-time scheduling needs privilege the process may not have; run on regardless.
        ThreadLog().warn("Main(): %s: policy %d priority %d refused: %s", m_Name.c_str(), policy,
                         param.sched_priority, strerror(rc));
    }

    const int cpu = host->pinnedThreads ? m_Cpu.load() : -1;
    if (cpu >= 0)
    {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(cpu, &set);
        const int affinityRc = pthread_setaffinity_np(pthread_self(), sizeof(set), &set);
        if (affinityRc != 0)
        {
            ThreadLog().warn("Main(): %s: affinity to CPU %d refused: %s", m_Name.c_str(), cpu,
                             strerror(affinityRc));
        }
    }

    try
    {
        for (;;)
        {
            {
                // Ends unpaused or cancelled; the cancel flag is read just below either way.
                std::unique_lock<std::mutex> lock(m_Mutex);
                static_cast<void>(
                    CClock::WaitUntil(lock, m_Cv, CClock::NO_DEADLINE, [&] { return !m_Paused; }));
            }
            if (shared->m_Cancel.load() || !m_Body())
            {
                break;
            }
        }
    }
    catch (const std::exception& e)
    {
        ThreadLog().error("Main(): %s: body threw: %s", m_Name.c_str(), e.what());
    }
    catch (...)
    {
        ThreadLog().error("Main(): %s: body threw", m_Name.c_str());
    }
    shared->m_Finished.store(true);
    t_CancelFlag = nullptr;
}

void CThread::SetAffinity(int cpu)
{
    m_Cpu.store(cpu);
}

bool CThread::Sleep(uint32_t ms)
{
    return SleepUntil(CClock::DeadlineAfterMs(ms));
}

bool CThread::SleepUs(uint32_t us)
{
    return SleepUntil(CClock::NowNs() + int64_t{us} * 1000);
}

bool CThread::IsCancelled()
{
    return t_CancelFlag != nullptr && t_CancelFlag->load();
}

bool CThread::IsXpThread()
{
    return t_CancelFlag != nullptr;
}

CThread::CCancelShield::CCancelShield() : m_Saved(t_CancelFlag)
{
    t_CancelFlag = nullptr;
}

CThread::CCancelShield::~CCancelShield()
{
    t_CancelFlag = m_Saved;
}

int CThread::GetPriority()
{
    int policy = 0;
    sched_param param{};
    if (pthread_getschedparam(pthread_self(), &policy, &param) != 0)
    {
        return 0;
    }
    return param.sched_priority;
}

int CThread::GetPolicy()
{
    int policy = SCHED_OTHER;
    sched_param param{};
    if (pthread_getschedparam(pthread_self(), &policy, &param) != 0)
    {
        return SCHED_OTHER;
    }
    return policy;
}

int CThread::GetHighestPriority(int policy)
{
    return std::max(0, sched_get_priority_max(policy));
}

int CThread::GetValidPriority(int priority, int policy)
{
    const int low = std::max(0, sched_get_priority_min(policy));
    const int high = std::max(low, sched_get_priority_max(policy));
    return std::clamp(priority, low, high);
}

}  // namespace XP
