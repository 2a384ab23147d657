/*
 * Keeps a mutex-guarded count that Post raises and Wait lowers, blocking on the XP clock while it
 * is zero.
 */
#include "xp/CSemaphore.h"

namespace XP
{

CSemaphore::CSemaphore(uint32_t initialCount) : m_Count(initialCount) {}

bool CSemaphore::Wait()
{
    return Wait(WAIT_FOREVER);
}

bool CSemaphore::Wait(uint32_t timeoutMs)
{
    std::unique_lock<std::mutex> lock(m_Mutex);
    if (CClock::WaitUntil(lock, m_Cv, CClock::DeadlineAfterMs(timeoutMs), [&] { return m_Count > 0; }) !=
        CClock::WAIT_READY)
    {
        return false;
    }
    // Still under m_Mutex, so the count the predicate saw above zero cannot wrap here.
    --m_Count;
    return true;
}

void CSemaphore::Post()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    ++m_Count;
    m_Cv.notify_one();
}

uint32_t CSemaphore::GetCount() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Count;
}

}  // namespace XP
