/*
 * Builds a buffer pool whose buffers share one picture layout. SetFormat and AddChunk just record
 * the layout; Init checks it, turns it into a pixel-map record and hands that to the underlying
 * pool, so both must come before Init.
 */
#include "codecunit/PixMapBufPool.h"

#include <log4cpp/Category.hh>

namespace
{

log4cpp::Category& PixMapBufPoolLog()
{
    return log4cpp::Category::getInstance("qvl.codecunit.PixMapBufPool");
}

}  // namespace

PixMapBufPool::~PixMapBufPool()
{
    // Runs even after an explicit Uninit or without any Init, so the shutdown must bear being
    // repeated.
    Uninit();
}

void PixMapBufPool::SetFormat(AL_TDimension dimension, TFourCC fourCC)
{
    m_Dimension = dimension;
    m_FourCC = fourCC;
}

void PixMapBufPool::AddChunk(size_t size, const std::vector<AL_TPlaneDescription>& planes)
{
    // Chunks are only ever added, so after a second call every later Init on this object fails.
    m_Chunks.push_back({size, planes});
}

bool PixMapBufPool::Init(AL_TAllocator* allocator, uint32_t numBuf, const char* name)
{
    const char* label = name == nullptr ? "" : name;
    if (m_FourCC == 0 || m_Chunks.size() != 1 || m_Chunks[0].size == 0 || m_Chunks[0].planes.empty())
    {
        PixMapBufPoolLog().error(
            "Init(): pool %s needs a format and exactly one chunk with planes (FourCC 0x%08x, %zu chunks)",
            label, m_FourCC, m_Chunks.size());
        return false;
    }
    AL_TPixMapMetaData* meta = AL_PixMapMetaData_Create(m_Dimension, m_FourCC);
    for (const AL_TPlaneDescription& plane : m_Chunks[0].planes)
    {
        if (plane.iPitch <= 0 || plane.iOffset >= m_Chunks[0].size ||
            !AL_PixMapMetaData_AddPlane(meta, plane, 0))
        {
            PixMapBufPoolLog().error(
                "Init(): pool %s: plane %d at %u (pitch %d) is not inside its chunk of %zu bytes", label,
                static_cast<int>(plane.ePlaneId), plane.iOffset, plane.iPitch, m_Chunks[0].size);
            // The record has not been handed to the pool yet, so it is released here.
            AL_MetaData_Destroy(meta);
            return false;
        }
    }
    const AL_TBufPoolConfig config{numBuf, m_Chunks[0].size, label, meta};
    return AL_BufPool_Init(&m_Pool, allocator, &config);
}

void PixMapBufPool::Uninit()
{
    AL_BufPool_Deinit(&m_Pool);
}
