#pragma once
// The sequence numbers of one received RTP stream as the FPGA's audio depacketisers judge them:
// the first packet starts the count; one a step of 1 to 0x7FFF on from the last taken is taken,
// the numbers it skipped counted as lost; a repeat, or one older than the last taken, is late: it
// is counted and must be dropped (its time has passed). Not thread-safe: the owner's lock guards it.

#include <cstdint>

class SimRtpSequence
{
public:
    enum class Step_e
    {
        TAKEN,             // in order, or the first packet
        TAKEN_AFTER_LOSS,  // taken, and numbers before it were lost
        LATE,              // a repeat or an older packet: drop it
    };

    // Judges the next packet's number and counts it; a taken number becomes the last one.
    [[nodiscard]] Step_e Take(uint16_t sequence);
    // The last number taken (0 before the first packet).
    uint16_t Last() const { return m_Last; }
    uint64_t Lost() const { return m_Lost; }
    uint64_t Late() const { return m_Late; }

private:
    bool m_Started = false;
    uint16_t m_Last = 0;
    uint64_t m_Lost = 0;
    uint64_t m_Late = 0;
};
