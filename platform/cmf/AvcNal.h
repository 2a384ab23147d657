#pragma once
// The one-byte header of an H.264 NAL unit (ITU-T H.264 7.3.1): forbidden_zero_bit (1 bit),
// nal_ref_idc (2 bits), nal_unit_type (5 bits). Builds headers for units a writer makes itself
// (filler data, end of stream) and reads the fields of a received one. Fields wider than their
// bits are cut to them. A value type.

#include <cstddef>
#include <cstdint>

namespace Cmf
{

class AvcNal
{
public:
    static constexpr size_t HEADER_SIZE = 1;

    // The unit types a recogniser or writer of this system names.
    enum Type_e : uint8_t
    {
        TYPE_SLICE = 1,
        TYPE_SLICE_DATA_A = 2,
        TYPE_SLICE_DATA_B = 3,
        TYPE_SLICE_DATA_C = 4,
        TYPE_IDR = 5,
        TYPE_SEI = 6,
        TYPE_SPS = 7,
        TYPE_PPS = 8,
        TYPE_AUD = 9,
        TYPE_END_OF_SEQUENCE = 10,
        TYPE_END_OF_STREAM = 11,
        TYPE_FILLER = 12,
    };

    AvcNal(bool forbiddenZeroBit, uint8_t refIdc, uint8_t type);
    explicit AvcNal(uint8_t header) : m_Header(header) {}

    uint8_t GetHeader() const { return m_Header; }
    bool GetForbiddenZeroBit() const { return (m_Header & 0x80) != 0; }
    uint8_t GetRefIdc() const { return (m_Header >> 5) & 0x03; }
    uint8_t GetType() const { return m_Header & 0x1F; }
    // Slices of a picture (coded slice types 1 to 5).
    bool IsSlice() const { return GetType() >= TYPE_SLICE && GetType() <= TYPE_IDR; }

private:
    uint8_t m_Header;
};

}  // namespace Cmf
