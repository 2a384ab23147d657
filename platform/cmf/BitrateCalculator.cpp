/*
 * Adds up bytes and divides them by the time since the window opened; the reading that closes one
 * window also opens the next, so no time falls between them.
 */
#include "cmf/BitrateCalculator.h"

#include "xp/CClock.h"

namespace Cmf
{

BitrateCalculator::BitrateCalculator() : m_WindowStartNs(XP::CClock::NowNs()) {}

void BitrateCalculator::AddBytes(uint64_t bytes)
{
    m_Bytes += bytes;
}

uint64_t BitrateCalculator::CalculateBitrate()
{
    const int64_t now = XP::CClock::NowNs();
    const int64_t elapsed = now - m_WindowStartNs;
    if (elapsed <= 0)
    {
        return 0;
    }
    // 128-bit product: a window of gigabytes times 8e9 overflows 64 bits.
    const unsigned __int128 bits = static_cast<unsigned __int128>(m_Bytes) * 8u * 1000000000u;
    // 1,250,000 bytes in 500,000,000 ns give 20,000,000 bits per second.
    const uint64_t bitrate = static_cast<uint64_t>(bits / static_cast<uint64_t>(elapsed));
    m_Bytes = 0;
    m_WindowStartNs = now;
    return bitrate;
}

void BitrateCalculator::Reset()
{
    m_Bytes = 0;
    m_WindowStartNs = XP::CClock::NowNs();
}

}  // namespace Cmf
