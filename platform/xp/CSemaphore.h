#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "xp/CClock.h"
#include "xp/CUncopyable.h"

namespace XP
{

// A counting semaphore whose waits run on the XP clock and end when the calling XP thread
// is cancelled.
class CSemaphore : private CUncopyable
{
public:
    explicit CSemaphore(uint32_t initialCount = 0);

    // Takes one count, waiting as long as needed. False only when the calling XP thread is
    // being cancelled.
    [[nodiscard]] bool Wait();
    // Takes one count, waiting at most timeoutMs on the XP clock (0: do not wait;
    // WAIT_FOREVER: no limit). False on timeout or cancel.
    [[nodiscard]] bool Wait(uint32_t timeoutMs);
    [[nodiscard]] bool TryWait() { return Wait(0); }

    // Adds one count and wakes one waiter.
    void Post();

    uint32_t GetCount() const;

private:
    mutable std::mutex m_Mutex;
    std::condition_variable m_Cv;
    uint32_t m_Count;
};

}  // namespace XP
