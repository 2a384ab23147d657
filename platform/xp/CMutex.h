#pragma once

#include <mutex>
#include <string>

#include "xp/CUncopyable.h"

namespace XP
{

// A re-entrant mutex: the owning thread may lock it again (it must unlock as often).
// The name only labels log lines. Also usable with std::lock_guard / std::unique_lock.
class CMutex : private CUncopyable
{
public:
    explicit CMutex(const std::string& name = "") : m_Name(name) {}

    void Lock() { m_Mutex.lock(); }
    void Unlock() { m_Mutex.unlock(); }
    [[nodiscard]] bool TryLock() { return m_Mutex.try_lock(); }
    const std::string& GetName() const { return m_Name; }

    void lock() { Lock(); }
    void unlock() { Unlock(); }
    bool try_lock() { return TryLock(); }

    // Scope guard: locks in the constructor, unlocks in the destructor.
    class CLock : private CUncopyable
    {
    public:
        explicit CLock(CMutex& mutex) : m_Mutex(mutex) { m_Mutex.Lock(); }
        ~CLock() { m_Mutex.Unlock(); }

    private:
        CMutex& m_Mutex;
    };

private:
    std::string m_Name;
    std::recursive_mutex m_Mutex;
};

}  // namespace XP
