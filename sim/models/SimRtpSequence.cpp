/*
 * Sorts packets by their forward distance from the last taken number, which a late packet leaves
 * unchanged.
 */
#include "sim/models/SimRtpSequence.h"

SimRtpSequence::Step_e SimRtpSequence::Take(uint16_t sequence)
{
    Step_e step = Step_e::TAKEN;
    if (m_Started)
    {
        // The cast wraps at 16 bits: 2 after 0xFFFE is distance 4, three lost.
        const auto distance = static_cast<uint16_t>(sequence - m_Last);
        if (distance == 0 || distance >= 0x8000)
        {
            ++m_Late;
            return Step_e::LATE;
        }
        if (distance != 1)
        {
            m_Lost += distance - 1U;
            step = Step_e::TAKEN_AFTER_LOSS;
        }
    }
    m_Started = true;
    m_Last = sequence;
    return step;
}
