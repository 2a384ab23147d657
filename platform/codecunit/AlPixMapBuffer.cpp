/*
 * Answers where a picture buffer's planes are and what it holds, from the pixel-map record
 * attached to the buffer. Plane queries share one lookup that rejects a missing record, an invalid
 * plane id and an absent plane, so the getters only choose their fallback value.
 */
#include "codecunit/AlPixMapBuffer.h"

namespace
{

AL_TPixMapMetaData* PixMap(const AL_TBuffer* buffer)
{
    // The cast relies on the type tag: a record found under this type is an AL_TPixMapMetaData.
    return static_cast<AL_TPixMapMetaData*>(AL_Buffer_GetMetaData(buffer, AL_META_TYPE_PIXMAP));
}

const AL_TPlane* Plane(const AL_TBuffer* buffer, AL_EPlaneId plane)
{
    const AL_TPixMapMetaData* meta = PixMap(buffer);
    if (meta == nullptr || plane < AL_PLANE_Y || plane >= AL_PLANE_MAX_ENUM ||
        meta->tPlanes[plane].iChunkIdx < 0)
    {
        return nullptr;
    }
    return &meta->tPlanes[plane];
}

}  // namespace

uint8_t* AL_PixMapBuffer_GetPlaneAddress(const AL_TBuffer* buffer, AL_EPlaneId plane)
{
    const AL_TPlane* at = Plane(buffer, plane);
    uint8_t* chunk = at == nullptr ? nullptr : AL_Buffer_GetDataChunk(buffer, at->iChunkIdx);
    // An offset equal to the chunk size is already outside. Only the plane's first byte is
    // checked, not its full extent.
    if (chunk == nullptr || at->iOffset >= AL_Buffer_GetSizeChunk(buffer, at->iChunkIdx))
    {
        return nullptr;
    }
    return chunk + at->iOffset;
}

uint32_t AL_PixMapBuffer_GetPlaneOffset(const AL_TBuffer* buffer, AL_EPlaneId plane)
{
    const AL_TPlane* at = Plane(buffer, plane);
    // 0 is also a valid offset, so this result alone does not show that the plane is absent.
    return at == nullptr ? 0 : at->iOffset;
}

int32_t AL_PixMapBuffer_GetPlanePitch(const AL_TBuffer* buffer, AL_EPlaneId plane)
{
    const AL_TPlane* at = Plane(buffer, plane);
    return at == nullptr ? 0 : at->iPitch;
}

TFourCC AL_PixMapBuffer_GetFourCC(const AL_TBuffer* buffer)
{
    const AL_TPixMapMetaData* meta = PixMap(buffer);
    return meta == nullptr ? 0 : meta->tFourCC;
}

AL_TDimension AL_PixMapBuffer_GetDimension(const AL_TBuffer* buffer)
{
    const AL_TPixMapMetaData* meta = PixMap(buffer);
    return meta == nullptr ? AL_TDimension{} : meta->tDim;
}

void AL_PixMapBuffer_SetDimension(AL_TBuffer* buffer, AL_TDimension dimension)
{
    if (AL_TPixMapMetaData* meta = PixMap(buffer))
    {
        // Only the dimension changes; plane offsets, pitches and chunks stay as they were.
        meta->tDim = dimension;
    }
}
