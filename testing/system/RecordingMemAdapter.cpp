/*
 * Stands in for a register window and logs each access in order, so that a test can compare what a
 * driver did with what it expects. Reads and writes share one trace, and the write lists are
 * filtered from it on each call.
 */
#include "testing/system/RecordingMemAdapter.h"

void PrintTo(const RecordingMemAdapter::Access& access, std::ostream* os)
{
    *os << (access.write ? "write 0x" : "read 0x") << std::hex << access.offset << "=0x" << access.value
        << std::dec;
}

unsigned RecordingMemAdapter::Read(unsigned offset)
{
    // Indexing creates a zero word for an offset not seen before, so an unwritten register reads
    // 0.
    unsigned value = m_Memory[offset];
    auto queued = m_Queued.find(offset);
    if (queued != m_Queued.end() && !queued->second.empty())
    {
        // The stored word stays as it is: with 5 stored and {1, 2} queued, three reads return 1, 2
        // and 5.
        value = queued->second.front();
        queued->second.pop_front();
    }
    m_Trace.push_back({false, offset, value});
    return value;
}

void RecordingMemAdapter::Write(unsigned offset, unsigned value)
{
    m_Memory[offset] = value;
    m_Trace.push_back({true, offset, value});
}

void RecordingMemAdapter::QueueReads(unsigned offset, std::vector<unsigned> values)
{
    m_Queued[offset].insert(m_Queued[offset].end(), values.begin(), values.end());
}

// Ignores queued values and adds nothing to the trace.
unsigned RecordingMemAdapter::Stored(unsigned offset) const
{
    auto it = m_Memory.find(offset);
    return it != m_Memory.end() ? it->second : 0;
}

std::vector<std::pair<unsigned, unsigned>> RecordingMemAdapter::Writes() const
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

std::vector<unsigned> RecordingMemAdapter::WritesTo(unsigned offset) const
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

bool RecordingMemAdapter::Touched(unsigned offset) const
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
