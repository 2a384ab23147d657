#pragma once
// A subscriber list kept newest first: Subscribe adds at the front and Unsubscribe removes the
// first equal functor from the front, that is the one subscribed most recently (where
// XP::CDelegate removes the oldest). Fire calls the subscribers from the back to the front,
// so in the order they subscribed. Equality of functors is XP::CFunctor's.
//
// Threads: every operation takes the list's lock; Fire calls the subscribers without it, on a
// snapshot, so a subscriber may change the list. A subscriber removed while a Fire runs may
// still be called by that Fire: the owner of both sides unlinks before destroying either.

#include <algorithm>
#include <cstddef>
#include <deque>
#include <mutex>

#include "xp/CFunctor.h"

template <class Sig>
class StackDelegate;

template <class R, class... A>
class StackDelegate<R(A...)>
{
public:
    using Functor_t = XP::CFunctor<R(A...)>;

    StackDelegate() = default;
    StackDelegate(const StackDelegate&) = delete;
    StackDelegate& operator=(const StackDelegate&) = delete;

    // The count after the addition.
    size_t Subscribe(const Functor_t& functor)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Entries.push_front(functor);
        return m_Entries.size();
    }

    // The count after the removal; nothing is removed when no entry is equal.
    size_t Unsubscribe(const Functor_t& functor)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        auto it = std::find(m_Entries.begin(), m_Entries.end(), functor);
        if (it != m_Entries.end())
        {
            m_Entries.erase(it);
        }
        return m_Entries.size();
    }

    void Fire(A... args) const
    {
        std::deque<Functor_t> snapshot;
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            snapshot = m_Entries;
        }
        for (auto it = snapshot.rbegin(); it != snapshot.rend(); ++it)
        {
            (*it)(args...);
        }
    }

    size_t GetCount() const
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Entries.size();
    }

    void Clear()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Entries.clear();
    }

private:
    mutable std::mutex m_Mutex;       // guards m_Entries
    std::deque<Functor_t> m_Entries;  // newest first
};
