#pragma once
// Registers as plain words that a test sets while a driver's thread reads them (every access
// under one lock), with a count of the reads of each offset (how a test knows the thread has
// looked at a register), the thread that read last, and a trace of the writes. Reads return what was last
// written or preset, 0 otherwise.

#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "drivers/IMemAdapter.h"

class LockedMemAdapter : public IMemAdapter
{
public:
    using IMemAdapter::Read;
    using IMemAdapter::Write;

    unsigned Read(unsigned offset) override
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        ++m_Reads[offset];
        m_LastReader = std::this_thread::get_id();
        return m_Words[offset];
    }
    void Write(unsigned offset, unsigned value) override
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Words[offset] = value;
        m_Writes.emplace_back(offset, value);
    }
    bool IsValid() const override { return true; }

    void Preset(unsigned offset, unsigned value)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Words[offset] = value;
    }
    std::vector<std::pair<unsigned, unsigned>> Writes()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Writes;
    }
    // Reads of offset so far: how a test knows a thread has looked at a register.
    size_t ReadCount(unsigned offset)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Reads[offset];
    }
    // The thread of the last read: the driver's own thread, for a test that waits until it is
    // idle again.
    std::thread::id LastReader()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_LastReader;
    }
    void ClearWrites()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Writes.clear();
    }

private:
    std::mutex m_Mutex;  // guards everything below
    std::map<unsigned, unsigned> m_Words;
    std::vector<std::pair<unsigned, unsigned>> m_Writes;
    std::map<unsigned, size_t> m_Reads;
    std::thread::id m_LastReader;
};
