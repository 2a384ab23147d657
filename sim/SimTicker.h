#pragma once
// A device model's own thread that calls one function at a steady rate of the XP clock, as the
// hardware's own clock drives it: the n-th call falls due at start + n / rate, so a test's manual
// clock drives it, and a clock that jumps ahead gets the calls it passed, one after another.
//
// A parking ticker (made with PARKS) calls a function that says whether work is left: once it
// says none, the calls stop, the thread sleeping without a deadline, until Wake() (the block's
// doorbell: a driver's write that hands it work); the calls then start over at once and keep the
// rate from that moment. A Wake() during a call is not lost: the calls go on after it.
//
// Thread rules: Start, Stop and Follow may come from any thread but the ticker's own (all join the
// running thread), never while holding a lock the function takes. The function runs on the
// ticker's thread with no lock of the ticker held. The destructor stops the thread; a model
// whose function touches its members stops the ticker before they go.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

class SimTicker
{
public:
    explicit SimTicker(std::function<void()> tick);
    struct Parks_t
    {
    };
    static constexpr Parks_t PARKS{};
    // The parking kind: `tick` returns false when nothing is left to do until the next Wake().
    SimTicker(Parks_t, std::function<bool()> tick);
    ~SimTicker();
    SimTicker(const SimTicker&) = delete;
    SimTicker& operator=(const SimTicker&) = delete;

    // Starts the calls over at hz per second from now; 0 stops them.
    void Start(uint32_t hz);
    void Stop();
    // Runs at the rate `rate` gives, read under the ticker's own lock so that the last of two
    // racing callers decides; the calls start over only when that rate differs from the running
    // one. A running ticker that this stops calls `stopped` once (under that lock) after its
    // last call, e.g. to end at once what the calls were sending.
    void Follow(const std::function<uint32_t()>& rate, const std::function<void()>& stopped = {});
    // The rate the calls run at, 0 while stopped (a parked ticker keeps its rate).
    uint32_t Rate() const { return m_Hz; }
    // Ends a parking ticker's sleep: the next call comes at once. Any thread, with any lock held
    // that the function does not take; nothing while stopped.
    void Wake();
    // Whether a parking ticker sleeps until Wake().
    bool Parked() const;

private:
    void StartLocked(uint32_t hz);
    void Run(uint32_t hz);

    const std::function<bool()> m_Tick;  // false: park until woken
    std::mutex m_ThreadMutex;  // serialises Start, Stop and Follow; guards m_Thread; taken before m_Mutex
    mutable std::mutex m_Mutex;  // guards m_Stop, m_Woken and m_Parked
    bool m_Stop = false;
    bool m_Woken = false;   // a Wake() since the last call began
    bool m_Parked = false;
    std::condition_variable m_Wake;
    std::thread m_Thread;
    std::atomic<uint32_t> m_Hz{0};  // written under m_ThreadMutex
};
