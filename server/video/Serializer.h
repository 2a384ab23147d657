#pragma once
// The stop hand-shake of a self-posting media stream: the stream's callback runs, sends, and
// posts itself again while Continue() holds; whoever stops the stream calls Wait(), which
// clears the go flag and returns once the stream's last callback has seen it cleared and called
// Notify(). Reset() makes it ready for the next start (a Notify of an earlier stop that nobody
// waited for is dropped).
//
// Threads: Continue and Notify on the stream's thread, Wait and Reset on the controlling
// thread. Wait blocks without a bound: never call it on the thread that runs the stream's
// callbacks.

#include <atomic>

#include "xp/CSemaphore.h"
#include "xp/CUncopyable.h"

class Serializer : private XP::CUncopyable
{
public:
    // False when the calling XP thread is cancelled before the stream stopped.
    [[nodiscard]] bool Wait();
    void Reset();
    void Notify();
    bool Continue() const;

private:
    XP::CSemaphore m_Semaphore{0};
    std::atomic<bool> m_Go{true};
};
