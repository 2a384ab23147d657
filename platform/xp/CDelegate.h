#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "xp/CFunctor.h"

namespace XP
{

// A list of subscribers of one notification (see CFunctor for what makes two subscribers
// equal).
//
//   XP::CDelegate<void(const std::string&)> m_ApplyEdid;
//   size_t SubscribeApplyEdid(const XP::CFunctor<void(const std::string&)>& f) { return
//   m_ApplyEdid.Subscribe(f); } m_ApplyEdid.Fire(name);   // or m_ApplyEdid(name)
//
// Subscribe appends a copy and returns the new count; Unsubscribe removes the first equal
// functor and returns the new count. Fire calls the subscribers in subscription order on
// the calling thread, without holding the delegate's lock: a subscriber may subscribe or
// unsubscribe (itself or another) while being called. A subscriber removed during a Fire
// is not called afterwards in that Fire; one added during a Fire is called from the next
// Fire on. Unsubscribe does not wait for a call in progress on another thread: the owner
// of both sides unlinks before destroying either. Results of non-void signatures are
// dropped.
template <class Sig>
class CDelegate;

template <class R, class... A>
class CDelegate<R(A...)>
{
public:
    using Functor_t = CFunctor<R(A...)>;

    CDelegate() = default;
    CDelegate(const CDelegate&) = delete;
    CDelegate& operator=(const CDelegate&) = delete;

    size_t Subscribe(const Functor_t& functor)
    {
        auto entry = std::make_shared<CEntry>(functor);
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Entries.push_back(std::move(entry));
        return m_Entries.size();
    }

    size_t Unsubscribe(const Functor_t& functor)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        auto it = std::find_if(m_Entries.begin(), m_Entries.end(),
                               [&](const std::shared_ptr<CEntry>& e) { return e->m_Functor == functor; });
        if (it != m_Entries.end())
        {
            (*it)->m_Removed.store(true);
            m_Entries.erase(it);
        }
        return m_Entries.size();
    }

    void Fire(A... args) const
    {
        std::vector<std::shared_ptr<CEntry>> snapshot;
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            snapshot = m_Entries;
        }
        for (const auto& entry : snapshot)
        {
            if (!entry->m_Removed.load())
            {
                // Arguments are passed as lvalues: every subscriber sees the same values.
                entry->m_Functor(args...);
            }
        }
    }
    void operator()(A... args) const { Fire(args...); }

    size_t GetCount() const
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Entries.size();
    }
    bool IsEmpty() const { return GetCount() == 0; }

    void Clear()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        for (auto& e : m_Entries)
        {
            e->m_Removed.store(true);
        }
        m_Entries.clear();
    }

private:
    struct CEntry
    {
        explicit CEntry(const Functor_t& f) : m_Functor(f) {}
        Functor_t m_Functor;
        std::atomic<bool> m_Removed{false};
    };

    mutable std::mutex m_Mutex;
    std::vector<std::shared_ptr<CEntry>> m_Entries;
};

}  // namespace XP
