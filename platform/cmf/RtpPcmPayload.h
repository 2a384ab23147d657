#pragma once
// Linear PCM in an RTP payload (RFC 3190 L24, RFC 3551 L16): interleaved samples, big-endian,
// the most significant bytes of each sample. Samples outside the payload are signed 32-bit
// values whose top bits carry the audio (the capture path's sample form), so L24 keeps bits
// 31..8 and L16 bits 31..16, and reading puts them back there with the rest zero.
//
// Stateless; any thread.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Cmf
{

class RtpPcmPayload
{
public:
    // Bytes per sample of a sample width in bits: 3 for 24, 2 for 16, 0 for any other width.
    [[nodiscard]] static size_t SampleBytes(unsigned bits);
    // Appends `count` samples at `bits` (24 or 16) to `packet`; false, nothing appended, for
    // another width.
    [[nodiscard]] static bool Append(std::vector<uint8_t>& packet, const int32_t* samples, size_t count,
                                     unsigned bits);
    // The samples of a payload of `bytes` at `bits`, appended to `samples`; false, nothing
    // appended, when the width is unknown or the payload is not whole frames of `channels`.
    [[nodiscard]] static bool Read(const uint8_t* payload, size_t bytes, unsigned bits, unsigned channels,
                                   std::vector<int32_t>& samples);
};

}  // namespace Cmf
