#pragma once
// Reads the first bits of a NAL unit's payload as RBSP, that is with the emulation-prevention
// bytes (the 03 of 00 00 03) taken out, for the fixed-length fields at the start of parameter
// sets. Reads only inside the given bytes and at most the first MAX_BYTES of the RBSP; a read
// past either end gives 0 and marks the reader failed. A value type.

#include <array>
#include <cstddef>
#include <cstdint>

namespace Cmf
{

class RbspReader
{
public:
    static constexpr size_t MAX_BYTES = 32;

    RbspReader(const uint8_t* payload, size_t size);

    // The next count bits (at most 32), most significant first.
    uint32_t ReadBits(unsigned count);
    void SkipBits(unsigned count);
    // False once a read went past the end.
    bool IsOk() const { return m_Ok; }

private:
    std::array<uint8_t, MAX_BYTES> m_Bytes{};
    size_t m_Size = 0;
    size_t m_BitPosition = 0;
    bool m_Ok = true;
};

}  // namespace Cmf
