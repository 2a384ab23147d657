#pragma once
// A register window that lets another thread's driver call run at one chosen point of a
// driver's sequence, to show whether the sequence is serialised. Once armed, the first
// access to `offset` (a read or a write, after it was done) starts `intruder` on a thread of
// its own and waits until it returns, or up to `grace` when it cannot: it then waits on a
// lock the sequence holds, as it must when the driver serialises the sequence, and runs
// once the sequence is over. Every access goes on to `inner`.
//
// The intruder drives a driver object of its own over `inner`, never over this window.
// Join() (or the destructor) waits for it. One driver thread uses the window.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "drivers/IMemAdapter.h"

class InterleavingMemAdapter : public IMemAdapter
{
public:
    InterleavingMemAdapter(IMemAdapter& inner, unsigned offset, std::function<void()> intruder,
                           std::chrono::milliseconds grace = std::chrono::milliseconds(100))
        : m_Inner(inner), m_Offset(offset), m_Intruder(std::move(intruder)), m_Grace(grace)
    {
    }
    ~InterleavingMemAdapter() override { Join(); }

    using IMemAdapter::Read;
    using IMemAdapter::Write;

    // Accesses before this one, a driver's constructor's say, start nothing.
    void Arm() { m_Armed = true; }
    void Join()
    {
        if (m_Thread.joinable())
            m_Thread.join();
    }
    // Whether the intruder ran to its end inside the sequence.
    bool RanInside() const { return m_RanInside; }

    unsigned Read(unsigned offset) override
    {
        const unsigned value = m_Inner.Read(offset);
        Reached(offset);
        return value;
    }
    void Write(unsigned offset, unsigned value) override
    {
        m_Inner.Write(offset, value);
        Reached(offset);
    }
    bool IsValid() const override { return m_Inner.IsValid(); }

private:
    void Reached(unsigned offset)
    {
        if (!m_Armed || offset != m_Offset || m_Thread.joinable())
            return;
        m_Thread = std::thread(
            [this]
            {
                m_Intruder();
                std::lock_guard<std::mutex> lock(m_Mutex);
                m_Done = true;
                m_Changed.notify_all();
            });
        std::unique_lock<std::mutex> lock(m_Mutex);
        m_RanInside = m_Changed.wait_for(lock, m_Grace, [this] { return m_Done; });
    }

    IMemAdapter& m_Inner;
    const unsigned m_Offset;
    const std::function<void()> m_Intruder;
    const std::chrono::milliseconds m_Grace;
    bool m_Armed = false;
    bool m_RanInside = false;
    std::mutex m_Mutex;
    std::condition_variable m_Changed;
    bool m_Done = false;  // guarded by m_Mutex
    std::thread m_Thread;
};
