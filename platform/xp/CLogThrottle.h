#pragma once
// Keeps a line that a peer or a load can repeat at will to at most one per period of XP's clock
// (manual in tests): the first occurrence is logged at once, later ones within the period are
// counted, and the next line due carries how many there were since the line before, itself
// included. The caller writes the line; one throttle serves one cause.
//
//   uint64_t count = 0;
//   if (m_RefusalLog.Count(1, count))
//       m_Log.warn("Receive(): %llu messages refused", static_cast<unsigned long long>(count));
//
// Occurrences after the last line stay counted until the next one: a burst that stops leaves
// its tail unreported until the cause comes again.
//
// Threads: none of its own and no lock; one thread counts (or the caller serialises).

#include <cstdint>

namespace XP
{

class CLogThrottle
{
public:
    static constexpr int64_t ONE_SECOND_NS = 1000000000;

    explicit CLogThrottle(int64_t periodNs = ONE_SECOND_NS) : m_PeriodNs(periodNs) {}

    // Counts n occurrences. True when a line is due now: `count` then holds the occurrences it
    // reports (those since the last line, these included) and counting starts again.
    [[nodiscard]] bool Count(uint64_t n, uint64_t& count);

private:
    int64_t m_PeriodNs;
    uint64_t m_Unlogged = 0;    // occurrences since the last line
    int64_t m_LastLineNs = -1;  // XP clock time of the last line; -1: none yet
};

}  // namespace XP
