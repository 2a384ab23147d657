#pragma once

#include <cstdint>
#include <utility>

#include "xp/Atomic.h"

namespace XP
{

// A reference-counted owning pointer: copies share the object, the last one deletes it.
// The count is updated with XP::Atomic, so copies may live on different threads (the
// object itself is not made thread-safe).
template <class T>
class CPtrRef
{
public:
    CPtrRef() = default;
    explicit CPtrRef(T* object) : m_Object(object), m_Count(object != nullptr ? new int32_t(1) : nullptr) {}
    CPtrRef(const CPtrRef& other) : m_Object(other.m_Object), m_Count(other.m_Count)
    {
        if (m_Count != nullptr)
        {
            Atomic::Increment(m_Count);
        }
    }
    CPtrRef(CPtrRef&& other) noexcept
        : m_Object(std::exchange(other.m_Object, nullptr)), m_Count(std::exchange(other.m_Count, nullptr))
    {
    }
    CPtrRef& operator=(CPtrRef other) noexcept
    {
        std::swap(m_Object, other.m_Object);
        std::swap(m_Count, other.m_Count);
        return *this;
    }
    ~CPtrRef() { Release(); }

    T* Get() const { return m_Object; }
    T* operator->() const { return m_Object; }
    T& operator*() const { return *m_Object; }
    bool IsNull() const { return m_Object == nullptr; }
    explicit operator bool() const { return m_Object != nullptr; }

    // Drops this reference (and the object when it was the last).
    void Reset() { CPtrRef().swap(*this); }
    void Reset(T* object) { CPtrRef(object).swap(*this); }

    // Number of CPtrRef sharing the object (0 when null); a snapshot under concurrency.
    int32_t GetRefCount() const
    {
        return m_Count != nullptr ? __atomic_load_n(m_Count, __ATOMIC_SEQ_CST) : 0;
    }

    void swap(CPtrRef& other) noexcept
    {
        std::swap(m_Object, other.m_Object);
        std::swap(m_Count, other.m_Count);
    }

    bool operator==(const CPtrRef& other) const { return m_Object == other.m_Object; }
    bool operator!=(const CPtrRef& other) const { return m_Object != other.m_Object; }

private:
    void Release()
    {
        if (m_Count != nullptr && Atomic::Decrement(m_Count) == 0)
        {
            delete m_Object;
            delete m_Count;
        }
        m_Object = nullptr;
        m_Count = nullptr;
    }

    T* m_Object = nullptr;
    int32_t* m_Count = nullptr;
};

}  // namespace XP
