#include "cmf/AnnexBReader.h"

#include <cstring>

namespace Cmf
{

const uint8_t* AnnexBReader::FindStartCode(const uint8_t* begin, const uint8_t* end)
{
    const uint8_t* p = begin;
    while (end - p >= 3)
    {
        // memchr finds candidate zero bytes quickly; most of a coded stream is not zero.
        const void* zero = std::memchr(p, 0, static_cast<size_t>(end - p - 2));
        if (zero == nullptr)
        {
            return end;
        }
        p = static_cast<const uint8_t*>(zero);
        if (p[1] == 0 && p[2] == 1)
        {
            return p;
        }
        ++p;
    }
    return end;
}

bool AnnexBReader::Next(const uint8_t*& unit, size_t& size)
{
    const uint8_t* start = FindStartCode(m_Position, m_End);
    if (start == m_End)
    {
        m_Position = m_End;
        return false;
    }
    unit = start + 3;
    const uint8_t* next = FindStartCode(unit, m_End);
    const uint8_t* last = next;
    // Zero bytes before the next start code belong to it (a four-byte start code or padding).
    while (last > unit && last[-1] == 0)
    {
        --last;
    }
    size = static_cast<size_t>(last - unit);
    m_Position = next;
    return true;
}

}  // namespace Cmf
