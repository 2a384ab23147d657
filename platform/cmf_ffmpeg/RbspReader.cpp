/*
 * Unescapes the start of a payload into a fixed buffer, then serves bits from that copy.
 */
#include "cmf_ffmpeg/RbspReader.h"

namespace Cmf
{

RbspReader::RbspReader(const uint8_t* payload, size_t size)
{
    size_t zeros = 0;
    for (size_t i = 0; i < size && m_Size < MAX_BYTES; ++i)
    {
        // The bytes 00 00 03 01 are stored as 00 00 01.
        if (zeros >= 2 && payload[i] == 0x03)
        {
            zeros = 0;
            continue;
        }
        zeros = payload[i] == 0 ? zeros + 1 : 0;
        m_Bytes[m_Size++] = payload[i];
    }
}

uint32_t RbspReader::ReadBits(unsigned count)
{
    uint32_t value = 0;
    for (unsigned i = 0; i < count && i < 32; ++i)
    {
        if (m_BitPosition >= m_Size * 8)
        {
            // The failure is never cleared, so a caller can check IsOk once after a series of
            // reads.
            m_Ok = false;
            return 0;
        }
        const uint8_t byte = m_Bytes[m_BitPosition / 8];
        value = value << 1 | ((byte >> (7 - m_BitPosition % 8)) & 1u);
        ++m_BitPosition;
    }
    return value;
}

void RbspReader::SkipBits(unsigned count)
{
    while (count > 0)
    {
        // ReadBits stops at 32 bits, so skipping 37 takes steps of 32 and 5.
        const unsigned step = count > 32 ? 32 : count;
        ReadBits(step);
        count -= step;
    }
}

}  // namespace Cmf
