#include "csf/CDeliveryQueue.h"

#include <pthread.h>
#include <log4cpp/Category.hh>

#include <cerrno>
#include <future>
#include <memory>

#include "csf/CDataEngine.h"

namespace CSF
{

namespace
{

// The log category of this class.
log4cpp::Category& DeliveryQueueLog()
{
    static log4cpp::Category& category = log4cpp::Category::getInstance("qvl.csf.CDeliveryQueue");
    return category;
}

}  // namespace

CDeliveryQueue::CDeliveryQueue()
{
    // Private to the process, count 0: the thread's first sleep waits for a post.
    sem_init(&m_Work, 0, 0);
}

CDeliveryQueue::~CDeliveryQueue()
{
    Stop();
    sem_destroy(&m_Work);
}

bool CDeliveryQueue::TakeSleeperLocked()
{
    // The flag is cleared with the post, so the count never passes 1 and a wake-up is never lost:
    // the thread raises it under the mutex only after finding nothing to do.
    const bool sleeping = m_Sleeping;
    m_Sleeping = false;
    return sleeping;
}

void CDeliveryQueue::Start()
{
    m_Thread = std::thread([this] { ThreadMain(); });
}

void CDeliveryQueue::Stop()
{
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Stopping = true;
        wake = TakeSleeperLocked();
    }
    if (wake)
    {
        sem_post(&m_Work);
    }
    if (m_Thread.joinable())
    {
        m_Thread.join();
    }
}

bool CDeliveryQueue::Post(Job_t job)
{
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        if (m_Stopping)
        {
            return false;
        }
        m_Jobs.push_back(std::move(job));
        wake = TakeSleeperLocked();
    }
    if (wake)
    {
        sem_post(&m_Work);
    }
    return true;
}

void CDeliveryQueue::WaitIdle()
{
    if (OnQueueThread())
    {
        return;
    }
    auto barrier = std::make_shared<std::promise<void>>();
    std::future<void> done = barrier->get_future();
    if (Post([barrier] { barrier->set_value(); }))
    {
        done.wait();
    }
}

bool CDeliveryQueue::WaitQuiet(std::chrono::milliseconds timeout)
{
    if (OnQueueThread())
    {
        DeliveryQueueLog().error("WaitQuiet(): called on the engine thread, which would wait for itself");
        return false;
    }
    std::unique_lock<std::mutex> lock(m_Mutex);
    return m_Quiet.wait_for(lock, timeout, [this] { return m_Jobs.empty() && !m_Running; });
}

void CDeliveryQueue::ThreadMain()
{
    m_ThreadId = std::this_thread::get_id();
    pthread_setname_np(pthread_self(), "QVL-CsfEngine");
    CDataEngine::AttachThread();
    std::deque<Job_t> batch;
    std::unique_lock<std::mutex> lock(m_Mutex);
    while (true)
    {
        if (m_Jobs.empty())
        {
            m_Running = false;
            m_Quiet.notify_all();
            if (m_Stopping)
            {
                break;
            }
            m_Sleeping = true;
            lock.unlock();
            // Returns once per post; a signal's interruption just waits again.
            while (sem_wait(&m_Work) != 0 && errno == EINTR)
            {
            }
            lock.lock();
            continue;
        }
        // Take everything queued at once: writers then rarely meet the thread on the lock.
        m_Running = true;
        batch.swap(m_Jobs);
        lock.unlock();
        for (Job_t& job : batch)
        {
            job();
        }
        batch.clear();
        lock.lock();
    }
    lock.unlock();
    CDataEngine::DetachThread();
}

}  // namespace CSF
