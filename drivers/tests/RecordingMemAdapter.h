/*
 * Stands in for a hardware register window by keeping the words in memory and logging each read
 * and write in order. A test sets up values first, lets a driver run against the window, and then
 * compares the trace or a filtered copy of it. Reads take queued values before the stored word,
 * which lets a test play a register that changes by itself.
 */
#pragma once
// A register window that remembers every access, for register traces of the block drivers.

#include <deque>
#include <map>
#include <vector>

#include "drivers/IMemAdapter.h"

class RecordingMemAdapter : public IMemAdapter
{
public:
    // Tests build these from brace lists, so the order of the fields is part of the interface.
    struct Access
    {
        bool write;
        unsigned offset;
        unsigned value;
        bool operator==(const Access&) const = default;
    };

    using IMemAdapter::Read;
    using IMemAdapter::Write;

    unsigned Read(unsigned offset) override
    {
        unsigned value = m_Memory[offset];
        auto queued = m_Queued.find(offset);
        // Queued values are used up one per read and never reach the stored word. With 7 stored
        // and 1, 2 queued, reads give 1, 2, 7, 7.
        if (queued != m_Queued.end() && !queued->second.empty())
        {
            value = queued->second.front();
            queued->second.pop_front();
        }
        m_Trace.push_back({false, offset, value});
        return value;
    }

    void Write(unsigned offset, unsigned value) override
    {
        m_Memory[offset] = value;
        m_Trace.push_back({true, offset, value});
    }

    bool IsValid() const override { return true; }

    // The word a read returns until something writes it; not traced.
    void Preset(unsigned offset, unsigned value) { m_Memory[offset] = value; }
    // Values the next reads of offset return, in order, before the stored word.
    void QueueReads(unsigned offset, std::vector<unsigned> values)
    {
        m_Queued[offset].insert(m_Queued[offset].end(), values.begin(), values.end());
    }
    unsigned Stored(unsigned offset) const
    {
        // A lookup with find keeps this const and reports 0 for an offset nobody has set.
        auto it = m_Memory.find(offset);
        return it != m_Memory.end() ? it->second : 0;
    }

    const std::vector<Access>& Trace() const { return m_Trace; }
    std::vector<std::pair<unsigned, unsigned>> Writes() const
    {
        std::vector<std::pair<unsigned, unsigned>> writes;
        for (const auto& a : m_Trace)
        {
            if (a.write)
            {
                writes.emplace_back(a.offset, a.value);
            }
        }
        return writes;
    }
    std::vector<unsigned> WritesTo(unsigned offset) const
    {
        std::vector<unsigned> values;
        for (const auto& a : m_Trace)
        {
            if (a.write && a.offset == offset)
            {
                values.push_back(a.value);
            }
        }
        return values;
    }
    // Reads count as well as writes; preset and queued values do not.
    bool Touched(unsigned offset) const
    {
        for (const auto& a : m_Trace)
        {
            if (a.offset == offset)
            {
                return true;
            }
        }
        return false;
    }
    // Stored words and queued reads survive, so a driver carries on from the same register state.
    void ClearTrace() { m_Trace.clear(); }

private:
    std::map<unsigned, unsigned> m_Memory;
    std::map<unsigned, std::deque<unsigned>> m_Queued;
    std::vector<Access> m_Trace;
};
