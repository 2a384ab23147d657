#pragma once
// Walks the NAL units of an Annex-B byte stream (H.264 / H.265) held in memory. A unit is the
// bytes after a start code (00 00 01, or 00 00 00 01) up to the next start code or the end,
// without the zero bytes that pad the gap to the next start code. Bytes before the first start
// code are not a unit. Reads only inside the given bytes, which stay the caller's and must
// outlive the reader. A value type; no state beyond the position.

#include <cstddef>
#include <cstdint>

namespace Cmf
{

class AnnexBReader
{
public:
    AnnexBReader(const uint8_t* data, size_t size) : m_Position(data), m_End(data + size) {}

    // The next unit (its first byte is the NAL header; size 0 for a start code followed by
    // nothing). False when no unit is left.
    [[nodiscard]] bool Next(const uint8_t*& unit, size_t& size);

    // The first "00 00 01" at or after begin; end when there is none.
    static const uint8_t* FindStartCode(const uint8_t* begin, const uint8_t* end);

private:
    const uint8_t* m_Position;
    const uint8_t* m_End;
};

}  // namespace Cmf
