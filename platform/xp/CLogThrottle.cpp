/*
 * Sums occurrences first and tests the period second, so calls answered false still reach the next
 * reported count.
 */
#include "xp/CLogThrottle.h"

#include "xp/CClock.h"

namespace XP
{

bool CLogThrottle::Count(uint64_t n, uint64_t& count)
{
    m_Unlogged += n;
    const int64_t now = CClock::NowNs();
    if (m_LastLineNs >= 0 && now - m_LastLineNs < m_PeriodNs)
        return false;
    count = m_Unlogged;
    m_Unlogged = 0;
    m_LastLineNs = now;
    return true;
}

}  // namespace XP
