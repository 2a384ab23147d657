#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <utility>

#include "xp/CClock.h"
#include "xp/CUncopyable.h"

namespace XP
{

// A bounded first-in first-out queue between threads. Waits run on the XP clock and end
// when the calling XP thread is cancelled.
template <class T>
class CMessageQueue : private CUncopyable
{
public:
    // capacity 0 is taken as 1.
    explicit CMessageQueue(size_t capacity) : m_Capacity(capacity == 0 ? 1 : capacity) {}

    // Appends item, waiting at most timeoutMs for room (0: do not wait; WAIT_FOREVER: no
    // limit). False when the queue stayed full or the calling thread is being cancelled.
    [[nodiscard]] bool Put(T item, uint32_t timeoutMs = 0)
    {
        std::unique_lock<std::mutex> lock(m_Mutex);
        if (CClock::WaitUntil(lock, m_NotFull, CClock::DeadlineAfterMs(timeoutMs),
                              [&] { return m_Items.size() < m_Capacity; }) != CClock::WAIT_READY)
        {
            return false;
        }
        m_Items.push_back(std::move(item));
        // Notified after unlocking: a taker woken under the lock would at once block on it again
        // (two more context switches per item where both threads share a core).
        lock.unlock();
        m_NotEmpty.notify_one();
        return true;
    }

    // Takes the oldest item, waiting as long as needed. False only on cancel.
    [[nodiscard]] bool Get(T& item) { return Get(item, WAIT_FOREVER); }

    // Takes the oldest item, waiting at most timeoutMs (0: do not wait).
    [[nodiscard]] bool Get(T& item, uint32_t timeoutMs)
    {
        std::unique_lock<std::mutex> lock(m_Mutex);
        if (CClock::WaitUntil(lock, m_NotEmpty, CClock::DeadlineAfterMs(timeoutMs),
                              [&] { return !m_Items.empty(); }) != CClock::WAIT_READY)
        {
            return false;
        }
        item = std::move(m_Items.front());
        m_Items.pop_front();
        lock.unlock();
        m_NotFull.notify_one();
        return true;
    }
    [[nodiscard]] bool TryGet(T& item) { return Get(item, 0); }

    size_t GetSize() const
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Items.size();
    }
    size_t GetCapacity() const { return m_Capacity; }

    // Drops every queued item.
    void Clear()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Items.clear();
        m_NotFull.notify_all();
    }

private:
    const size_t m_Capacity;
    mutable std::mutex m_Mutex;
    std::condition_variable m_NotEmpty;
    std::condition_variable m_NotFull;
    std::deque<T> m_Items;
};

}  // namespace XP
