/*
 * Packs the top bits of 32-bit samples into big-endian 16- or 24-bit RTP audio and unpacks them
 * again. Append and Read take their stride from SampleBytes, whose 0 makes both return before they
 * touch the output.
 */
#include "cmf/RtpPcmPayload.h"

namespace Cmf
{

size_t RtpPcmPayload::SampleBytes(unsigned bits)
{
    return bits == 24 ? 3 : bits == 16 ? 2 : 0;
}

bool RtpPcmPayload::Append(std::vector<uint8_t>& packet, const int32_t* samples, size_t count, unsigned bits)
{
    const size_t width = SampleBytes(bits);
    if (width == 0)
    {
        return false;
    }
    const size_t start = packet.size();
    packet.resize(start + count * width);
    uint8_t* out = packet.data() + start;
    for (size_t i = 0; i < count; ++i)
    {
        // Bits below the width are cut off, not rounded: 0x12345678 at 24 bits becomes 12 34 56.
        const auto value = static_cast<uint32_t>(samples[i]);
        out[0] = static_cast<uint8_t>(value >> 24);
        out[1] = static_cast<uint8_t>(value >> 16);
        if (width == 3)
        {
            out[2] = static_cast<uint8_t>(value >> 8);
        }
        out += width;
    }
    return true;
}

bool RtpPcmPayload::Read(const uint8_t* payload, size_t bytes, unsigned bits, unsigned channels,
                         std::vector<int32_t>& samples)
{
    const size_t width = SampleBytes(bits);
    // The zero tests come first to keep the modulo from dividing by zero. Stereo at 24 bits has
    // 6-byte frames: 288 bytes pass, 290 do not.
    if (width == 0 || channels == 0 || bytes % (width * channels) != 0)
    {
        return false;
    }
    const size_t count = bytes / width;
    samples.reserve(samples.size() + count);
    for (size_t i = 0; i < count; ++i, payload += width)
    {
        uint32_t value = uint32_t{payload[0]} << 24 | uint32_t{payload[1]} << 16;
        if (width == 3)
        {
            value |= uint32_t{payload[2]} << 8;
        }
        samples.push_back(static_cast<int32_t>(value));
    }
    return true;
}

}  // namespace Cmf
