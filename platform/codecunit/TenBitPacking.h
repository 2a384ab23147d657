#pragma once
// The codec unit's packed 10-bit lines (XV15, XV20): three samples in a little-endian 32-bit word,
// the first in bits 0-9, the second in bits 10-19, the third in bits 20-29, bits 30-31 zero; a line
// of n samples takes ceil(n / 3) words. An interleaved chroma line holds Cb0 Cr0 Cb1 Cr1 ... as one
// sample sequence. Samples are the low 10 bits of each uint16_t; higher bits are dropped when
// packing. Stateless; any thread. The callers give buffers of the sizes named.

#include <cstddef>
#include <cstdint>

namespace CodecUnit
{

// Bytes of a packed line of `samples` samples.
constexpr size_t PackedTenBitLineBytes(size_t samples)
{
    return (samples + 2) / 3 * 4;
}

// samples[count] -> line[PackedTenBitLineBytes(count)].
void PackTenBitLine(const uint16_t* samples, size_t count, uint8_t* line);
// line[PackedTenBitLineBytes(count)] -> samples[count].
void UnpackTenBitLine(const uint8_t* line, size_t count, uint16_t* samples);

// An interleaved chroma line from two planar lines of `pairs` samples each, and back.
void PackTenBitChromaLine(const uint16_t* cb, const uint16_t* cr, size_t pairs, uint8_t* line);
void UnpackTenBitChromaLine(const uint8_t* line, size_t pairs, uint16_t* cb, uint16_t* cr);

}  // namespace CodecUnit
