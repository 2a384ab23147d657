/*
 * Holds the clock as a straight line: a reading is the anchor's value plus the XP time since the
 * anchor, corrected by the rate. Step and SetFrequency move the anchor to the present before the
 * change takes hold, so time already passed keeps the old rate. Step also raises the epoch, which
 * Now and At read under the same lock as the time.
 */
#include "ptpkit/PtpClock.h"

#include <algorithm>
#include <cmath>

#include "ptpkit/PtpTime.h"
#include "xp/CClock.h"

namespace PTPKIT
{

PtpClock::PtpClock() : m_anchorXpNs(XP::CClock::NowNs()), m_anchorNs(m_anchorXpNs) {}

int64_t PtpClock::NowLocked(int64_t xpNs) const
{
    const int64_t elapsed = xpNs - m_anchorXpNs;
    // Elapsed time stays an integer and only the correction goes through a double: 2 s at 1000 ppb
    // adds 2,000 ns.
    return m_anchorNs + elapsed + std::llround(static_cast<double>(elapsed) * m_ppb * 1e-9);
}

PtpClock::Reading PtpClock::Now() const
{
    const int64_t xpNs = XP::CClock::NowNs();
    std::lock_guard<std::mutex> lock(m_mutex);
    return Reading{NowLocked(xpNs), m_epoch};
}

PtpClock::Reading PtpClock::At(int64_t xpNs) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return Reading{NowLocked(xpNs), m_epoch};
}

void PtpClock::Step(int64_t deltaNs)
{
    const int64_t xpNs = XP::CClock::NowNs();
    std::lock_guard<std::mutex> lock(m_mutex);
    const int64_t now = NowLocked(xpNs);
    m_anchorXpNs = xpNs;
    // Both terms are within 2^62 in magnitude, so the sum fits before it is limited.
    const int64_t stepped = now + std::max(-kSpanLimitNs, std::min(kSpanLimitNs, deltaNs));
    m_anchorNs = std::max(-kSpanLimitNs, std::min(kSpanLimitNs, stepped));
    ++m_epoch;
}

void PtpClock::SetFrequency(double ppb)
{
    const int64_t xpNs = XP::CClock::NowNs();
    std::lock_guard<std::mutex> lock(m_mutex);
    // Uses m_ppb, so it must come before the new rate is stored, or the reading would jump.
    m_anchorNs = NowLocked(xpNs);
    m_anchorXpNs = xpNs;
    m_ppb = ppb;
}

uint32_t PtpClock::GetEpoch() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_epoch;
}

}  // namespace PTPKIT
