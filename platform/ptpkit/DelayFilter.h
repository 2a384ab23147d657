#pragma once
// The mean path delay as the median of the last few measurements: software time stamps put a
// scheduling delay into some of them, and one such sample must not move every later offset.
//
// Fixed storage; not thread-safe (its owner serialises the calls).

#include <array>
#include <cstddef>
#include <cstdint>

namespace PTPKIT
{

class DelayFilter
{
public:
    static constexpr size_t kLength = 9;

    void Add(int64_t delayNs);
    // Puts delayNs in the place of the measurement added last (a better measurement of the same
    // exchange); nothing when empty.
    void ReplaceNewest(int64_t delayNs);
    void Reset()
    {
        m_next = 0;
        m_count = 0;
    }
    bool IsEmpty() const { return m_count == 0; }
    // The median of what was added since the reset (the lower middle of an even count); 0 when
    // empty.
    int64_t GetDelayNs() const;

private:
    std::array<int64_t, kLength> m_samples{};
    // Samples fill the array from index 0, then overwrite the oldest: while fewer than kLength
    // are held they sit in [0, m_count).
    size_t m_next = 0;
    size_t m_count = 0;
};

}  // namespace PTPKIT
