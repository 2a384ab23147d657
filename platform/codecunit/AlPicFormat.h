#pragma once
// Picture formats and buffer sizes of the codec unit's control software (this stand-in of it):
// FourCCs, the picture-format codes its settings take, plane pitches and allocation sizes, and the
// largest coded picture a stream buffer must hold.
//
// Layouts: the codec unit reads and writes frames in raster order, semi-planar (a luma plane,
// then one plane of interleaved Cb/Cr samples). 8-bit samples take a byte each (NV12 4:2:0, NV16
// 4:2:2). 10-bit samples are packed three to a little-endian 32-bit word, the first sample in bits
// 0-9, bits 30-31 zero (XV15 4:2:0, XV20 4:2:2; see TenBitPacking.h). Memory pictures of other
// software use the planar FourCCs (I420, I422, and I0AL, I2AL with one 10-bit sample in the low
// bits of 16) or the 16-bit semi-planar ones (P010, P210, the sample in the high bits); the
// stand-in's encoder and decoder work on the codec unit's own layouts only.
//
// A pitch is a multiple of 32 bytes. Stateless; any thread. Functions that cannot answer give 0
// (FourCC, bit depth, sizes) or -1 (pitches and NAL sizes, which are signed).

#include <cstdint>
#include <vector>

using TFourCC = uint32_t;

// The FourCC of four characters, the first in the low byte.
constexpr TFourCC AL_FourCC(char a, char b, char c, char d)
{
    return static_cast<TFourCC>(static_cast<uint8_t>(a)) |
           static_cast<TFourCC>(static_cast<uint8_t>(b)) << 8 |
           static_cast<TFourCC>(static_cast<uint8_t>(c)) << 16 |
           static_cast<TFourCC>(static_cast<uint8_t>(d)) << 24;
}

struct AL_TDimension
{
    int32_t iWidth = 0;
    int32_t iHeight = 0;
};

enum e_ChromaMode : int32_t
{
    AL_CHROMA_4_0_0 = 0,
    AL_CHROMA_4_2_0 = 1,
    AL_CHROMA_4_2_2 = 2,
    AL_CHROMA_4_4_4 = 3,
};

// Where the chroma samples of a FourCC live: none, planar (Cb then Cr, or Cr then Cb), or one
// interleaved plane.
enum AL_EChromaOrder : int32_t
{
    AL_C_ORDER_NO_CHROMA = 0,
    AL_C_ORDER_U_V = 1,
    AL_C_ORDER_V_U = 2,
    AL_C_ORDER_SEMIPLANAR = 3,
};

// Frame-buffer and source layouts: raster only on this stand-in.
enum AL_EFbStorageMode : int32_t
{
    AL_FB_RASTER = 0,
};
enum AL_ESrcMode : int32_t
{
    AL_SRC_RASTER = 0,
};

// The planes of a picture buffer; AL_PLANE_UV is the interleaved chroma plane.
enum AL_EPlaneId : int32_t
{
    AL_PLANE_Y = 0,
    AL_PLANE_Cb = 1,
    AL_PLANE_Cr = 2,
    AL_PLANE_UV = 3,
    AL_PLANE_MAX_ENUM = 4,
};

// The picture-format code of the settings: chroma mode x 0x100 + 0x11 x bit depth (chroma mode in
// bits 8-11, luma bit depth in bits 4-7, chroma bit depth in bits 0-3).
enum AL_EPicFormat : uint32_t
{
    AL_400_8BITS = 0x088,
    AL_420_8BITS = 0x188,
    AL_420_10BITS = 0x1AA,
    AL_422_8BITS = 0x288,
    AL_422_10BITS = 0x2AA,
    AL_444_8BITS = 0x388,
};

constexpr uint32_t AL_GetPicFormatCode(e_ChromaMode chroma, uint8_t bitDepth)
{
    return static_cast<uint32_t>(chroma) * 0x100 + 0x11 * static_cast<uint32_t>(bitDepth);
}
constexpr e_ChromaMode AL_GET_CHROMA_MODE(uint32_t picFormat)
{
    return static_cast<e_ChromaMode>((picFormat >> 8) & 0xF);
}
constexpr uint8_t AL_GET_BITDEPTH_LUMA(uint32_t picFormat)
{
    return static_cast<uint8_t>((picFormat >> 4) & 0xF);
}
constexpr uint8_t AL_GET_BITDEPTH_CHROMA(uint32_t picFormat)
{
    return static_cast<uint8_t>(picFormat & 0xF);
}

// A picture format in full: what a FourCC names.
struct AL_TPicFormat
{
    e_ChromaMode eChromaMode = AL_CHROMA_4_2_0;
    uint8_t uBitDepth = 8;
    AL_EFbStorageMode eStorageMode = AL_FB_RASTER;
    AL_EChromaOrder eChromaOrder = AL_C_ORDER_SEMIPLANAR;
    bool bCompressed = false;
    // 10-bit samples three to a word (the codec unit's layout) rather than one per 16 bits.
    bool b10bPacked = false;
};

// The codec unit's source and frame layouts: semi-planar, 10-bit samples packed.
AL_TPicFormat AL_EncGetSrcPicFormat(e_ChromaMode chroma, uint8_t bitDepth, AL_EFbStorageMode storage,
                                    bool compressed);
AL_TPicFormat AL_GetDecPicFormat(e_ChromaMode chroma, uint8_t bitDepth, AL_EFbStorageMode storage,
                                 bool compressed);

// FourCC of a format: NV12, NV16, XV15, XV20, P010, P210, I420, I422, I0AL, I2AL; 0 for others
// (4:0:0, 4:4:4, compressed, bit depths other than 8 and 10).
TFourCC AL_GetFourCC(AL_TPicFormat format);
TFourCC AL_GetDecFourCC(AL_TPicFormat format);
// The format a FourCC names; false for FourCCs outside the list above.
[[nodiscard]] bool AL_GetPicFormat(TFourCC fourCC, AL_TPicFormat& format);
uint8_t AL_GetBitDepth(TFourCC fourCC);
e_ChromaMode AL_GetChromaMode(TFourCC fourCC);
// AL_C_ORDER_NO_CHROMA also for unknown FourCCs.
AL_EChromaOrder AL_GetChromaOrder(TFourCC fourCC);
AL_EFbStorageMode AL_GetStorageMode(TFourCC fourCC);
bool AL_Is10bPacked(TFourCC fourCC);

AL_EFbStorageMode AL_GetSrcStorageMode(AL_ESrcMode srcMode);
bool AL_IsSrcCompressed(AL_ESrcMode srcMode);

// Smallest luma pitch in bytes of a raster line of `width` samples at the codec unit's layout for
// the bit depth (8: one byte per sample; 10: packed); -1 for a width below 1 or a bit depth other
// than 8 or 10.
int32_t AL_EncGetMinPitch(int32_t width, uint8_t bitDepth, AL_EFbStorageMode storage);
// The chroma plane's pitch for a luma pitch: equal for semi-planar FourCCs, half for planar ones,
// 0 without chroma, -1 for unknown FourCCs.
int32_t AL_GetChromaPitch(TFourCC fourCC, int32_t lumaPitch);

// The planes a buffer of that chroma order holds, in memory order.
std::vector<AL_EPlaneId> AL_Plane_GetBufferPixelPlanes(AL_EChromaOrder order);

// Bytes one plane of a source buffer takes: pitch x the plane's lines (height for luma and for
// 4:2:2 or 4:4:4 chroma, height / 2 rounded up for 4:2:0 chroma, 0 for chroma of 4:0:0).
uint32_t AL_GetAllocSizeSrc_PixPlane(AL_ESrcMode srcMode, int32_t pitch, int32_t height, e_ChromaMode chroma,
                                     AL_EPlaneId plane);
// The same for a decoded frame, whose height is first rounded up to a multiple of 8.
uint32_t AL_DecGetAllocSize_Frame_PixPlane(const AL_TPicFormat* format, AL_TDimension dimension,
                                           int32_t pitch, AL_EPlaneId plane);

// The largest coded picture of that size and sampling: its raw size with room for headers, so a
// stream buffer of it holds any picture. The mitigated size assumes a coded picture of at most half
// its raw size, as any rate-controlled stream keeps; the stand-in reports a larger picture as an
// overflow, never writes it. profile and level: the settings' codes (not used for the size). -1
// for a dimension below 1, an unknown chroma mode or a bit depth other than 8 or 10.
int32_t AL_GetMaxNalSize(AL_TDimension dimension, e_ChromaMode chroma, int bitDepth, uint32_t profile,
                         int level);
int32_t AL_GetMitigatedMaxNalSize(AL_TDimension dimension, e_ChromaMode chroma, int bitDepth);
