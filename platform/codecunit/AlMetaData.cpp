/*
 * Creates, copies, fills and destroys the metadata records that are attached to buffers. The
 * create functions and Clone allocate with nothrow new, so a record that cannot be allocated comes
 * back as nullptr and callers must check for it. Most records are plain values and clone through
 * their copy constructor. The handle record also owns buffer references, so adding, cloning,
 * resetting and destroying it must keep the reference counts in balance.
 */
#include "codecunit/AlMetaData.h"

#include <new>

#include "codecunit/AlBuffer.h"

AL_TMetaData* AL_MetaData_Clone(const AL_TMetaData* meta)
{
    return meta == nullptr ? nullptr : meta->Clone();
}

void AL_MetaData_Destroy(AL_TMetaData* meta)
{
    // The virtual destructor makes this work through the base pointer: a handle record drops its
    // buffer references here.
    delete meta;
}

AL_TMetaData* AL_TPixMapMetaData::Clone() const
{
    return new (std::nothrow) AL_TPixMapMetaData(*this);
}

AL_TPixMapMetaData* AL_PixMapMetaData_Create(AL_TDimension dimension, TFourCC fourCC)
{
    auto* meta = new (std::nothrow) AL_TPixMapMetaData();
    if (meta != nullptr)
    {
        meta->tDim = dimension;
        meta->tFourCC = fourCC;
    }
    return meta;
}

bool AL_PixMapMetaData_AddPlane(AL_TPixMapMetaData* meta, AL_TPlaneDescription plane, int32_t chunk)
{
    // A negative chunk is refused because -1 marks an absent plane.
    if (meta == nullptr || plane.ePlaneId < AL_PLANE_Y || plane.ePlaneId >= AL_PLANE_MAX_ENUM || chunk < 0)
    {
        return false;
    }
    // The plane id is the array index, so adding the same plane again replaces its earlier place.
    meta->tPlanes[plane.ePlaneId] = AL_TPlane{chunk, plane.iOffset, plane.iPitch};
    return true;
}

AL_TMetaData* AL_TStreamMetaData::Clone() const
{
    return new (std::nothrow) AL_TStreamMetaData(*this);
}

AL_TStreamMetaData* AL_StreamMetaData_Create(uint16_t maxSections)
{
    return new (std::nothrow) AL_TStreamMetaData(maxSections);
}

int AL_StreamMetaData_AddSection(AL_TStreamMetaData* meta, uint32_t offset, uint32_t length, uint32_t flags)
{
    if (meta == nullptr || meta->uNumSection >= meta->uMaxNumSection)
    {
        return -1;
    }
    // Brings the vector to exactly uNumSection entries, so the new section's index equals the old
    // count. With uNumSection at 2 and five entries in the vector, entries 2 to 4 are dropped and
    // the new one lands at 2.
    meta->pSections.resize(meta->uNumSection);
    meta->pSections.push_back(AL_TStreamSection{offset, length, flags});
    return meta->uNumSection++;
}

void AL_StreamMetaData_ClearAllSections(AL_TStreamMetaData* meta)
{
    if (meta != nullptr)
    {
        // Vector and count are reset together; uMaxNumSection stays, so the record can be refilled
        // to the same limit.
        meta->pSections.clear();
        meta->uNumSection = 0;
    }
}

AL_THandleMetaData::~AL_THandleMetaData()
{
    AL_HandleMetaData_ResetHandles(this);
}

AL_TMetaData* AL_THandleMetaData::Clone() const
{
    // Handles are added one by one instead of using the copy constructor, because the copy needs
    // its own reference on each buffer. Copied pointers alone would be released twice, once by
    // each record's destructor.
    auto* copy = new (std::nothrow) AL_THandleMetaData(iMaxHandles);
    for (const AL_TDecMetaHandle& handle : tHandles)
    {
        if (copy != nullptr && !AL_HandleMetaData_AddHandle(copy, handle))
        {
            // Deleting the partial copy also releases the references it has already taken.
            delete copy;
            copy = nullptr;
        }
    }
    return copy;
}

AL_THandleMetaData* AL_HandleMetaData_Create(int maxHandles)
{
    return maxHandles < 0 ? nullptr : new (std::nothrow) AL_THandleMetaData(maxHandles);
}

bool AL_HandleMetaData_AddHandle(AL_THandleMetaData* meta, AL_TDecMetaHandle handle)
{
    if (meta == nullptr || static_cast<int>(meta->tHandles.size()) >= meta->iMaxHandles)
    {
        return false;
    }
    // A handle without a buffer is accepted and takes up a slot, but has no reference to count.
    if (handle.pHandle != nullptr)
    {
        AL_Buffer_Ref(handle.pHandle);
    }
    meta->tHandles.push_back(handle);
    return true;
}

void AL_HandleMetaData_ResetHandles(AL_THandleMetaData* meta)
{
    if (meta == nullptr)
    {
        return;
    }
    // References are dropped before the list is cleared, while the pointers are still known.
    for (const AL_TDecMetaHandle& handle : meta->tHandles)
    {
        if (handle.pHandle != nullptr)
        {
            AL_Buffer_Unref(handle.pHandle);
        }
    }
    meta->tHandles.clear();
}

int AL_HandleMetaData_GetNumHandles(const AL_THandleMetaData* meta)
{
    return meta == nullptr ? 0 : static_cast<int>(meta->tHandles.size());
}

AL_TDecMetaHandle* AL_HandleMetaData_GetHandle(AL_THandleMetaData* meta, int index)
{
    if (meta == nullptr || index < 0 || index >= static_cast<int>(meta->tHandles.size()))
    {
        return nullptr;
    }
    // Points into the vector: a reset, or an added handle that makes the vector grow, invalidates
    // it.
    return &meta->tHandles[index];
}

AL_TMetaData* AL_THDRMetaData::Clone() const
{
    return new (std::nothrow) AL_THDRMetaData(*this);
}

AL_THDRMetaData* AL_HDRMetaData_Create()
{
    return new (std::nothrow) AL_THDRMetaData();
}

void AL_HDRMetaData_Copy(const AL_THDRMetaData* from, AL_THDRMetaData* to)
{
    if (from != nullptr && to != nullptr)
    {
        // Copied field by field because the base class deletes assignment; its type tag is const.
        to->eColourDescription = from->eColourDescription;
        to->eTransferCharacteristics = from->eTransferCharacteristics;
        to->eColourMatrixCoeffs = from->eColourMatrixCoeffs;
        to->tHDRSEIs = from->tHDRSEIs;
    }
}

AL_TMetaData* AL_TPtsMetaData::Clone() const
{
    return new (std::nothrow) AL_TPtsMetaData(*this);
}

AL_TPtsMetaData* AL_PtsMetaData_Create(uint32_t seconds, uint32_t nanoseconds, uint32_t pts90k,
                                       uint64_t pts27M)
{
    auto* meta = new (std::nothrow) AL_TPtsMetaData();
    if (meta != nullptr)
    {
        meta->uSeconds = seconds;
        meta->uNanoseconds = nanoseconds;
        meta->uPts90k = pts90k;
        meta->uPts27M = pts27M;
    }
    return meta;
}

AL_TPtsMetaData* AL_PtsMetaData_Clone(const AL_TPtsMetaData* meta)
{
    // The cast holds because Clone of a presentation-time record creates that same type.
    return meta == nullptr ? nullptr : static_cast<AL_TPtsMetaData*>(meta->Clone());
}
