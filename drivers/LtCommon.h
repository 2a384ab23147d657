#pragma once
// The InfoFrame images that pass between the bridge chips and the rest of the system,
// with their CTA-861 checksums and the hex dump the chip drivers' debug logs use.

#include <bit>
#include <cstdint>
#include <string>

namespace LtCommon
{

static_assert(std::endian::native == std::endian::little, "the records hold little-endian 16-bit values");

// Dynamic Range and Mastering InfoFrame, header included (CTA-861-G). Compared and
// checksummed as its 30 bytes.
struct HdrMetaData_t
{
    uint8_t type;              // 0x87
    uint8_t version;           // 0x01
    uint8_t length;            // 26
    uint8_t checksum;          // CalculateHdrDataCheckSum
    uint8_t eotf;              // 2 = SMPTE ST 2084
    uint8_t descriptorId;      // static metadata descriptor id
    uint16_t primaries[3][2];  // display primaries x, y
    uint16_t whitePoint[2];    // x, y
    uint16_t maxMasteringLuminance;
    uint16_t minMasteringLuminance;
    uint16_t maxCll;
    uint16_t maxFall;

    static constexpr unsigned long kSize = 30;
    const uint8_t* Bytes() const { return reinterpret_cast<const uint8_t*>(this); }
    uint8_t* Bytes() { return reinterpret_cast<uint8_t*>(this); }

    bool operator==(const HdrMetaData_t& other) const;
    bool operator!=(const HdrMetaData_t& other) const { return !(*this == other); }
};
static_assert(sizeof(HdrMetaData_t) == HdrMetaData_t::kSize, "HDR InfoFrame image is 30 bytes");

// Audio InfoFrame, header included (CTA-861). Byte 4 is PB1, byte 13 PB10.
union AudioInfoFrame_u
{
    static constexpr unsigned long kSize = 14;
    uint8_t bytes[kSize];
    struct
    {
        uint8_t type;      // 0x84
        uint8_t version;   // 0x01
        uint8_t length;    // 10
        uint8_t checksum;  // CalculateAudioInfoFrameCheckSum
        uint8_t pb[10];
    } fields;

    bool operator==(const AudioInfoFrame_u& other) const;
    bool operator!=(const AudioInfoFrame_u& other) const { return !(*this == other); }
};
static_assert(sizeof(AudioInfoFrame_u) == AudioInfoFrame_u::kSize, "audio InfoFrame image is 14 bytes");

// The byte that makes the record's bytes sum to 0 modulo 256; byte 3 itself is ignored.
uint8_t CalculateHdrDataCheckSum(const HdrMetaData_t& record);
uint8_t CalculateAudioInfoFrameCheckSum(const AudioInfoFrame_u& frame);

// "87 01 1A": two upper-case hex digits per byte, one space between bytes.
std::string FormatArrayToString(unsigned char* data, unsigned long length);

}  // namespace LtCommon
