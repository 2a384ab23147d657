/*
 * Keeps a time stamp as one wrapped 27 MHz count and derives base and extension from it.
 */
#include "cmf/Pcr.h"

namespace Cmf
{

namespace
{

constexpr uint64_t VALUE_WRAP = Pcr::BASE_WRAP * Pcr::EXTENSION_RANGE;

}  // namespace

// Reducing the base first keeps the product within 64 bits. Base 1 with extension 301 makes 601,
// read back as 2 and 1.
Pcr::Pcr(uint64_t base, uint32_t extension)
    : m_Value(static_cast<int64_t>(((base % BASE_WRAP) * EXTENSION_RANGE + extension) % VALUE_WRAP))
{
}

Pcr::Pcr(int64_t ticks27M)
    : m_Value(ticks27M < 0 ? -1 : static_cast<int64_t>(static_cast<uint64_t>(ticks27M) % VALUE_WRAP))
{
}

uint64_t Pcr::GetBase() const
{
    return IsValid() ? static_cast<uint64_t>(m_Value) / EXTENSION_RANGE : 0;
}

uint32_t Pcr::GetExtension() const
{
    return IsValid() ? static_cast<uint32_t>(static_cast<uint64_t>(m_Value) % EXTENSION_RANGE) : 0;
}

}  // namespace Cmf
