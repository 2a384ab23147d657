#include "ptpkit/DelayFilter.h"

#include <algorithm>

namespace PTPKIT
{

void DelayFilter::Add(int64_t delayNs)
{
    m_samples[m_next] = delayNs;
    m_next = (m_next + 1) % kLength;
    m_count = std::min(m_count + 1, kLength);
}

void DelayFilter::ReplaceNewest(int64_t delayNs)
{
    if (m_count != 0)
        m_samples[(m_next + kLength - 1) % kLength] = delayNs;
}

int64_t DelayFilter::GetDelayNs() const
{
    if (m_count == 0)
        return 0;
    // The ring's order does not matter to a median: sort a copy of the samples held.
    std::array<int64_t, kLength> sorted = m_samples;
    std::sort(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(m_count));
    return sorted[(m_count - 1) / 2];
}

}  // namespace PTPKIT
