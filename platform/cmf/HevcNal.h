#pragma once
// The two-byte header of an H.265 NAL unit (ITU-T H.265 7.3.1.2): forbidden_zero_bit (1 bit),
// nal_unit_type (6 bits), nuh_layer_id (6 bits), nuh_temporal_id_plus1 (3 bits). Builds headers
// for units a writer makes itself (filler data, end of bitstream) and reads the fields of a
// received one. Fields wider than their bits are cut to them. A value type.

#include <array>
#include <cstddef>
#include <cstdint>

namespace Cmf
{

class HevcNal
{
public:
    static constexpr size_t HEADER_SIZE = 2;

    // The unit types a recogniser or writer of this system names.
    enum Type_e : uint8_t
    {
        TYPE_TRAIL_N = 0,
        TYPE_TRAIL_R = 1,
        TYPE_BLA_W_LP = 16,
        TYPE_IDR_W_RADL = 19,
        TYPE_IDR_N_LP = 20,
        TYPE_CRA = 21,
        TYPE_VPS = 32,
        TYPE_SPS = 33,
        TYPE_PPS = 34,
        TYPE_AUD = 35,
        TYPE_END_OF_SEQUENCE = 36,
        TYPE_END_OF_BITSTREAM = 37,
        TYPE_FILLER = 38,
        TYPE_SEI_PREFIX = 39,
        TYPE_SEI_SUFFIX = 40,
    };

    HevcNal(bool forbiddenZeroBit, uint8_t type, uint8_t layerId, uint8_t temporalIdPlus1);
    HevcNal(uint8_t first, uint8_t second) : m_Header{first, second} {}

    const std::array<uint8_t, HEADER_SIZE>& GetHeader() const { return m_Header; }
    bool GetForbiddenZeroBit() const { return (m_Header[0] & 0x80) != 0; }
    uint8_t GetType() const { return (m_Header[0] >> 1) & 0x3F; }
    uint8_t GetLayerId() const { return static_cast<uint8_t>((m_Header[0] & 0x01) << 5 | m_Header[1] >> 3); }
    uint8_t GetTemporalIdPlus1() const { return m_Header[1] & 0x07; }
    // Coded slice segments (VCL types 0 to 31).
    bool IsSlice() const { return GetType() < TYPE_VPS; }

private:
    std::array<uint8_t, HEADER_SIZE> m_Header;
};

}  // namespace Cmf
