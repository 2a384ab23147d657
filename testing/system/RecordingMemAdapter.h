#pragma once
// A register window that remembers every access, for register traces of the block drivers.
// Reads return what was last written or preset (0 otherwise), or the values queued for them.
// Not thread-safe: one test thread drives the driver under test.

#include <deque>
#include <map>
#include <ostream>
#include <utility>
#include <vector>

#include "drivers/IMemAdapter.h"

class RecordingMemAdapter : public IMemAdapter
{
public:
    struct Access
    {
        bool write;
        unsigned offset;
        unsigned value;
        bool operator==(const Access&) const = default;
        // How GoogleTest shows an access when a trace differs: "write 0x90198=0x1".
        friend void PrintTo(const Access& access, std::ostream* os);
    };

    using IMemAdapter::Read;
    using IMemAdapter::Write;

    unsigned Read(unsigned offset) override;
    void Write(unsigned offset, unsigned value) override;
    bool IsValid() const override { return true; }

    // The word a read returns until something writes it; not traced.
    void Preset(unsigned offset, unsigned value) { m_Memory[offset] = value; }
    // Values the next reads of offset return, in order, before the stored word.
    void QueueReads(unsigned offset, std::vector<unsigned> values);
    unsigned Stored(unsigned offset) const;

    const std::vector<Access>& Trace() const { return m_Trace; }
    std::vector<std::pair<unsigned, unsigned>> Writes() const;
    std::vector<unsigned> WritesTo(unsigned offset) const;
    bool Touched(unsigned offset) const;
    void ClearTrace() { m_Trace.clear(); }

private:
    std::map<unsigned, unsigned> m_Memory;
    std::map<unsigned, std::deque<unsigned>> m_Queued;
    std::vector<Access> m_Trace;
};
