#pragma once

namespace XP
{

// Base of every object that owns a thread, a lock or an OS handle: copying one would
// duplicate ownership, so the compiler refuses it.
class CUncopyable
{
protected:
    CUncopyable() = default;
    ~CUncopyable() = default;

public:
    CUncopyable(const CUncopyable&) = delete;
    CUncopyable& operator=(const CUncopyable&) = delete;
};

}  // namespace XP
