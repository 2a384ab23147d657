/*
 * Packs four fields into two bytes, with layerId split across them: type 35, layerId 0,
 * temporalIdPlus1 1 give 0x46 0x01.
 */
#include "cmf/HevcNal.h"

namespace Cmf
{

HevcNal::HevcNal(bool forbiddenZeroBit, uint8_t type, uint8_t layerId, uint8_t temporalIdPlus1)
    : m_Header{
          static_cast<uint8_t>((forbiddenZeroBit ? 0x80 : 0) | (type & 0x3F) << 1 | (layerId & 0x3F) >> 5),
          static_cast<uint8_t>((layerId & 0x1F) << 3 | (temporalIdPlus1 & 0x07))}
{
}

}  // namespace Cmf
