/*
 * Converts lines between 16-bit samples and packed ten-bit words, three samples to each 32-bit
 * word. Pack and Unpack do the bit work and reach the samples through a callable, so luma lines
 * and interleaved chroma lines share the same loops.
 */
#include "codecunit/TenBitPacking.h"

namespace CodecUnit
{

namespace
{

// Lowest byte first whatever the host's byte order, and with no alignment needed; LoadWord mirrors
// it.
void StoreWord(uint8_t* at, uint32_t word)
{
    at[0] = static_cast<uint8_t>(word);
    at[1] = static_cast<uint8_t>(word >> 8);
    at[2] = static_cast<uint8_t>(word >> 16);
    at[3] = static_cast<uint8_t>(word >> 24);
}

uint32_t LoadWord(const uint8_t* at)
{
    return uint32_t{at[0]} | uint32_t{at[1]} << 8 | uint32_t{at[2]} << 16 | uint32_t{at[3]} << 24;
}

// Packs `count` samples, sample i read as get(i).
template <class Get>
void Pack(size_t count, uint8_t* line, Get get)
{
    // Samples 1, 2, 3 give 1 | 2 << 10 | 3 << 20 = 0x300801. A last group of one or two leaves its
    // unused bits zero, yet a whole word is written: 4 samples take 8 bytes.
    for (size_t i = 0; i < count; i += 3)
    {
        uint32_t word = 0;
        for (size_t k = 0; k < 3 && i + k < count; ++k)
        {
            word |= (uint32_t{get(i + k)} & 0x3FFU) << (10 * k);
        }
        StoreWord(line + i / 3 * 4, word);
    }
}

// Stops at `count` inside the last word, so its unused fields never reach `put`.
template <class Put>
void Unpack(const uint8_t* line, size_t count, Put put)
{
    for (size_t i = 0; i < count; i += 3)
    {
        const uint32_t word = LoadWord(line + i / 3 * 4);
        for (size_t k = 0; k < 3 && i + k < count; ++k)
        {
            put(i + k, static_cast<uint16_t>((word >> (10 * k)) & 0x3FFU));
        }
    }
}

}  // namespace

void PackTenBitLine(const uint16_t* samples, size_t count, uint8_t* line)
{
    Pack(count, line, [samples](size_t i) { return samples[i]; });
}

void UnpackTenBitLine(const uint8_t* line, size_t count, uint16_t* samples)
{
    Unpack(line, count, [samples](size_t i, uint16_t value) { samples[i] = value; });
}

// The plane is chosen per sample, not as a pointer: GCC 12 with -fsanitize=undefined at -O2
// miscompiles `(i % 2 == 0 ? cb : cr)[i / 2]` here into reading and writing Cr sample 0 only.
void PackTenBitChromaLine(const uint16_t* cb, const uint16_t* cr, size_t pairs, uint8_t* line)
{
    // Even positions are Cb and odd ones Cr, so a pair may straddle words: three pairs pack as Cb0
    // Cr0 Cb1, then Cr1 Cb2 Cr2.
    Pack(pairs * 2, line, [cb, cr](size_t i) { return i % 2 == 0 ? cb[i / 2] : cr[i / 2]; });
}

void UnpackTenBitChromaLine(const uint8_t* line, size_t pairs, uint16_t* cb, uint16_t* cr)
{
    Unpack(line, pairs * 2,
           [cb, cr](size_t i, uint16_t value)
           {
               if (i % 2 == 0)
               {
                   cb[i / 2] = value;
               }
               else
               {
                   cr[i / 2] = value;
               }
           });
}

}  // namespace CodecUnit
