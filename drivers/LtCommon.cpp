/*
 * Compares and checksums InfoFrame images as raw bytes and formats bytes as hex text for logs.
 * Both checksum functions share one helper and differ only in the record's length.
 */
#include "drivers/LtCommon.h"

#include <cstdio>
#include <cstring>

namespace LtCommon
{

namespace
{

constexpr unsigned long kChecksumByte = 3;

// Sums the bytes except the checksum and returns what is missing to 256: a sum of 0x1F0 gives
// 0x100 - 0xF0 = 0x10. If the sum's low byte is 0, the cast turns 0x100 into 0.
uint8_t InfoFrameCheckSum(const uint8_t* bytes, unsigned long length)
{
    unsigned sum = 0;
    for (unsigned long i = 0; i < length; ++i)
    {
        if (i != kChecksumByte)
        {
            sum += bytes[i];
        }
    }
    return static_cast<uint8_t>(0x100 - (sum & 0xFF));
}

}  // namespace

bool HdrMetaData_t::operator==(const HdrMetaData_t& other) const
{
    return memcmp(Bytes(), other.Bytes(), kSize) == 0;
}

bool AudioInfoFrame_u::operator==(const AudioInfoFrame_u& other) const
{
    return memcmp(bytes, other.bytes, kSize) == 0;
}

uint8_t CalculateHdrDataCheckSum(const HdrMetaData_t& record)
{
    return InfoFrameCheckSum(record.Bytes(), HdrMetaData_t::kSize);
}

uint8_t CalculateAudioInfoFrameCheckSum(const AudioInfoFrame_u& frame)
{
    return InfoFrameCheckSum(frame.bytes, AudioInfoFrame_u::kSize);
}

std::string FormatArrayToString(unsigned char* data, unsigned long length)
{
    std::string text;
    if (data == nullptr)
    {
        return text;
    }
    // At most three characters per byte, so the text grows without reallocating.
    text.reserve(length * 3);
    char digits[3];
    for (unsigned long i = 0; i < length; ++i)
    {
        snprintf(digits, sizeof digits, "%02X", data[i]);
        if (i != 0)
        {
            text += ' ';
        }
        text += digits;
    }
    return text;
}

}  // namespace LtCommon
