/*
 * Translates between FourCCs and picture formats and computes pitches, plane sizes and
 * coded-picture limits. Queries by FourCC go through Find, and AL_GetFourCC searches the same
 * table in the other direction, so a new format needs just one new entry. Sizes are computed in 64
 * bits and checked before they are narrowed, so a result too large for its type becomes the
 * failure value instead of wrapping. Nothing here keeps state between calls.
 */
#include "codecunit/AlPicFormat.h"

#include <limits>

namespace
{

constexpr int32_t PITCH_ALIGNMENT = 32;
constexpr int32_t FRAME_HEIGHT_ALIGNMENT = 8;
// Parameter sets, SEI and slice headers on top of the picture data.
constexpr int64_t HEADER_ROOM = 64 * 1024;

// One FourCC with the properties that identify it. Chroma mode, bit depth and order together are
// unique except for 10-bit semi-planar formats, where packed decides.
struct FourCCEntry_t
{
    TFourCC fourCC;
    e_ChromaMode chroma;
    uint8_t bitDepth;
    AL_EChromaOrder order;
    bool packed;  // meaningful for 10-bit semi-planar formats only
};

// One table serves both directions.
constexpr FourCCEntry_t FOURCCS[] = {
    {AL_FourCC('N', 'V', '1', '2'), AL_CHROMA_4_2_0, 8, AL_C_ORDER_SEMIPLANAR, false},
    {AL_FourCC('N', 'V', '1', '6'), AL_CHROMA_4_2_2, 8, AL_C_ORDER_SEMIPLANAR, false},
    {AL_FourCC('X', 'V', '1', '5'), AL_CHROMA_4_2_0, 10, AL_C_ORDER_SEMIPLANAR, true},
    {AL_FourCC('X', 'V', '2', '0'), AL_CHROMA_4_2_2, 10, AL_C_ORDER_SEMIPLANAR, true},
    {AL_FourCC('P', '0', '1', '0'), AL_CHROMA_4_2_0, 10, AL_C_ORDER_SEMIPLANAR, false},
    {AL_FourCC('P', '2', '1', '0'), AL_CHROMA_4_2_2, 10, AL_C_ORDER_SEMIPLANAR, false},
    {AL_FourCC('I', '4', '2', '0'), AL_CHROMA_4_2_0, 8, AL_C_ORDER_U_V, false},
    {AL_FourCC('I', '4', '2', '2'), AL_CHROMA_4_2_2, 8, AL_C_ORDER_U_V, false},
    {AL_FourCC('I', '0', 'A', 'L'), AL_CHROMA_4_2_0, 10, AL_C_ORDER_U_V, false},
    {AL_FourCC('I', '2', 'A', 'L'), AL_CHROMA_4_2_2, 10, AL_C_ORDER_U_V, false},
};

const FourCCEntry_t* Find(TFourCC fourCC)
{
    for (const FourCCEntry_t& entry : FOURCCS)
    {
        if (entry.fourCC == fourCC)
        {
            return &entry;
        }
    }
    return nullptr;
}

int64_t AlignUp(int64_t value, int64_t alignment)
{
    // Integer division drops the remainder, so adding alignment - 1 first rounds up: 1921 at 32
    // gives 1952 / 32 = 61, then 1952. Exact multiples stay as they are.
    return (value + alignment - 1) / alignment * alignment;
}

// Lines of a plane of a picture `height` lines high.
int64_t PlaneLines(int64_t height, e_ChromaMode chroma, AL_EPlaneId plane)
{
    if (plane == AL_PLANE_Y)
    {
        return height;
    }
    switch (chroma)
    {
        case AL_CHROMA_4_2_0:
            // An odd height keeps its last chroma line: 1081 luma lines have 541 chroma lines.
            return (height + 1) / 2;
        case AL_CHROMA_4_2_2:
        case AL_CHROMA_4_4_4:
            return height;
        default:
            return 0;
    }
}

uint32_t PlaneSize(int64_t pitch, int64_t height, e_ChromaMode chroma, AL_EPlaneId plane)
{
    if (pitch < 1 || height < 1 || plane < AL_PLANE_Y || plane >= AL_PLANE_MAX_ENUM)
    {
        return 0;
    }
    const int64_t size = pitch * PlaneLines(height, chroma, plane);
    // The product is 64-bit, so a plane over the uint32_t range is noticed here and reported as 0,
    // like invalid arguments.
    return size > std::numeric_limits<uint32_t>::max() ? 0 : static_cast<uint32_t>(size);
}

int64_t RawPictureBytes(AL_TDimension dimension, e_ChromaMode chroma, int bitDepth)
{
    if (dimension.iWidth < 1 || dimension.iHeight < 1 || (bitDepth != 8 && bitDepth != 10))
    {
        return -1;
    }
    // Samples per luma sample, in quarters.
    int64_t quarters = 0;
    switch (chroma)
    {
        case AL_CHROMA_4_0_0:
            quarters = 4;
            break;
        case AL_CHROMA_4_2_0:
            quarters = 6;
            break;
        case AL_CHROMA_4_2_2:
            quarters = 8;
            break;
        case AL_CHROMA_4_4_4:
            quarters = 12;
            break;
        default:
            return -1;
    }
    // Dividing by 32 undoes the quarters (4) and turns bits into bytes (8). For 1920x1080 4:2:0 at
    // 8 bits: 2073600 * 6 * 8 / 32 = 3110400 bytes; at 10 bits, 3888000. Pitch padding is not
    // included.
    return int64_t{dimension.iWidth} * dimension.iHeight * quarters * bitDepth / 32;
}

// Does not limit to the nearest value: a size outside the int32_t range becomes -1.
int32_t ClampNalSize(int64_t size)
{
    return size < 0 || size > std::numeric_limits<int32_t>::max() ? -1 : static_cast<int32_t>(size);
}

}  // namespace

AL_TPicFormat AL_EncGetSrcPicFormat(e_ChromaMode chroma, uint8_t bitDepth, AL_EFbStorageMode storage,
                                    bool compressed)
{
    AL_TPicFormat format;
    format.eChromaMode = chroma;
    format.uBitDepth = bitDepth;
    format.eStorageMode = storage;
    // 4:0:0 has no table entry, so AL_GetFourCC answers 0 for such a format.
    format.eChromaOrder = chroma == AL_CHROMA_4_0_0 ? AL_C_ORDER_NO_CHROMA : AL_C_ORDER_SEMIPLANAR;
    format.bCompressed = compressed;
    // Makes 10-bit 4:2:0 resolve to XV15 rather than P010.
    format.b10bPacked = bitDepth == 10;
    return format;
}

AL_TPicFormat AL_GetDecPicFormat(e_ChromaMode chroma, uint8_t bitDepth, AL_EFbStorageMode storage,
                                 bool compressed)
{
    return AL_EncGetSrcPicFormat(chroma, bitDepth, storage, compressed);
}

TFourCC AL_GetFourCC(AL_TPicFormat format)
{
    if (format.bCompressed || format.eStorageMode != AL_FB_RASTER)
    {
        return 0;
    }
    // The table lists planar formats as U_V only, so V_U is looked up as U_V: 8-bit 4:2:0 gives
    // I420 for either order.
    const AL_EChromaOrder order =
        format.eChromaOrder == AL_C_ORDER_V_U ? AL_C_ORDER_U_V : format.eChromaOrder;
    for (const FourCCEntry_t& entry : FOURCCS)
    {
        // The packed flag is compared only for 10-bit semi-planar entries, where it separates XV15
        // from P010 and XV20 from P210. Elsewhere it is ignored, so an 8-bit format with the flag
        // set still finds NV12 or NV16.
        if (entry.chroma == format.eChromaMode && entry.bitDepth == format.uBitDepth &&
            entry.order == order &&
            (entry.order != AL_C_ORDER_SEMIPLANAR || entry.bitDepth == 8 ||
             entry.packed == format.b10bPacked))
        {
            return entry.fourCC;
        }
    }
    return 0;
}

TFourCC AL_GetDecFourCC(AL_TPicFormat format)
{
    return AL_GetFourCC(format);
}

bool AL_GetPicFormat(TFourCC fourCC, AL_TPicFormat& format)
{
    const FourCCEntry_t* entry = Find(fourCC);
    if (entry == nullptr)
    {
        // The caller's format is left untouched on failure.
        return false;
    }
    format = AL_TPicFormat{entry->chroma, entry->bitDepth, AL_FB_RASTER, entry->order, false, entry->packed};
    return true;
}

uint8_t AL_GetBitDepth(TFourCC fourCC)
{
    const FourCCEntry_t* entry = Find(fourCC);
    return entry == nullptr ? 0 : entry->bitDepth;
}

e_ChromaMode AL_GetChromaMode(TFourCC fourCC)
{
    const FourCCEntry_t* entry = Find(fourCC);
    // No table entry is 4:0:0, so this answer always means an unknown FourCC.
    return entry == nullptr ? AL_CHROMA_4_0_0 : entry->chroma;
}

AL_EChromaOrder AL_GetChromaOrder(TFourCC fourCC)
{
    const FourCCEntry_t* entry = Find(fourCC);
    return entry == nullptr ? AL_C_ORDER_NO_CHROMA : entry->order;
}

AL_EFbStorageMode AL_GetStorageMode(TFourCC)
{
    return AL_FB_RASTER;
}

bool AL_Is10bPacked(TFourCC fourCC)
{
    const FourCCEntry_t* entry = Find(fourCC);
    return entry != nullptr && entry->packed;
}

AL_EFbStorageMode AL_GetSrcStorageMode(AL_ESrcMode)
{
    return AL_FB_RASTER;
}

bool AL_IsSrcCompressed(AL_ESrcMode)
{
    return false;
}

int32_t AL_EncGetMinPitch(int32_t width, uint8_t bitDepth, AL_EFbStorageMode storage)
{
    if (width < 1 || storage != AL_FB_RASTER || (bitDepth != 8 && bitDepth != 10))
    {
        return -1;
    }
    // Three 10-bit samples share a 4-byte word, and a partly filled word counts in full: 1920
    // samples take 640 words, 2560 bytes; 1921 take 641 words, 2564 bytes, which aligns to 2592.
    const int64_t bytes = bitDepth == 8 ? int64_t{width} : (int64_t{width} + 2) / 3 * 4;
    return static_cast<int32_t>(AlignUp(bytes, PITCH_ALIGNMENT));
}

int32_t AL_GetChromaPitch(TFourCC fourCC, int32_t lumaPitch)
{
    const FourCCEntry_t* entry = Find(fourCC);
    if (entry == nullptr)
    {
        return -1;
    }
    switch (entry->order)
    {
        case AL_C_ORDER_SEMIPLANAR:
            // Half as many chroma positions per line, but two samples at each, so a line takes as
            // many bytes as luma.
            return lumaPitch;
        case AL_C_ORDER_U_V:
        case AL_C_ORDER_V_U:
            return lumaPitch / 2;
        default:
            return 0;
    }
}

std::vector<AL_EPlaneId> AL_Plane_GetBufferPixelPlanes(AL_EChromaOrder order)
{
    switch (order)
    {
        case AL_C_ORDER_SEMIPLANAR:
            return {AL_PLANE_Y, AL_PLANE_UV};
        case AL_C_ORDER_U_V:
        case AL_C_ORDER_V_U:
            return {AL_PLANE_Y, AL_PLANE_Cb, AL_PLANE_Cr};
        default:
            return {AL_PLANE_Y};
    }
}

uint32_t AL_GetAllocSizeSrc_PixPlane(AL_ESrcMode srcMode, int32_t pitch, int32_t height, e_ChromaMode chroma,
                                     AL_EPlaneId plane)
{
    return srcMode == AL_SRC_RASTER ? PlaneSize(pitch, height, chroma, plane) : 0;
}

uint32_t AL_DecGetAllocSize_Frame_PixPlane(const AL_TPicFormat* format, AL_TDimension dimension,
                                           int32_t pitch, AL_EPlaneId plane)
{
    if (format == nullptr)
    {
        return 0;
    }
    // The height is rounded before the chroma lines are derived: 1082 becomes 1088 luma lines and
    // 544 lines of 4:2:0 chroma.
    return PlaneSize(pitch, AlignUp(dimension.iHeight, FRAME_HEIGHT_ALIGNMENT), format->eChromaMode, plane);
}

int32_t AL_GetMaxNalSize(AL_TDimension dimension, e_ChromaMode chroma, int bitDepth, uint32_t, int)
{
    const int64_t raw = RawPictureBytes(dimension, chroma, bitDepth);
    // The raw size plus a quarter plus header room: 1920x1080 4:2:0 at 8 bits gives 3110400 +
    // 777600 + 65536 = 3953536. The negative check must come first, as -1 put through the sum
    // would give 65535, a plausible size.
    return raw < 0 ? -1 : ClampNalSize(raw + raw / 4 + HEADER_ROOM);
}

int32_t AL_GetMitigatedMaxNalSize(AL_TDimension dimension, e_ChromaMode chroma, int bitDepth)
{
    const int64_t raw = RawPictureBytes(dimension, chroma, bitDepth);
    // The same picture gives 1555200 + 65536 = 1620736 here.
    return raw < 0 ? -1 : ClampNalSize(raw / 2 + HEADER_ROOM);
}
