/*
 * Packs the three header fields: refIdc 3 with type 5 gives 0x65.
 */
#include "cmf/AvcNal.h"

namespace Cmf
{

AvcNal::AvcNal(bool forbiddenZeroBit, uint8_t refIdc, uint8_t type)
    : m_Header(static_cast<uint8_t>((forbiddenZeroBit ? 0x80 : 0) | (refIdc & 0x03) << 5 | (type & 0x1F)))
{
}

}  // namespace Cmf
