#pragma once
// A pool of picture buffers of the codec unit's control software (this stand-in of it): every
// buffer is one chunk holding all planes, with a pixel-map record (metadata type 0) of the format
// set here.
//
//   PixMapBufPool pool;
//   pool.SetFormat({1920, 1080}, AL_FourCC('N', 'V', '1', '2'));
//   pool.AddChunk(size, {{AL_PLANE_Y, 0, pitch}, {AL_PLANE_UV, lumaSize, pitch}});
//   if (!pool.Init(allocator, 16, "input")) ...
//   AL_TBuffer* buffer = AL_BufPool_GetBuffer(pool.GetPool(), AL_BUF_MODE_BLOCK);
//
// Buffers come back and outlive the pool as AlBufPool.h says. Thread rules: the pool's owner sets
// it up and takes it down; buffers are taken from any thread.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "codecunit/AlBufPool.h"

class PixMapBufPool
{
public:
    PixMapBufPool() = default;
    ~PixMapBufPool();
    PixMapBufPool(const PixMapBufPool&) = delete;
    PixMapBufPool& operator=(const PixMapBufPool&) = delete;

    void SetFormat(AL_TDimension dimension, TFourCC fourCC);
    // The chunk each buffer holds and where its planes lie in it. One chunk per buffer on this
    // stand-in: Init refuses a pool given a second one.
    void AddChunk(size_t size, const std::vector<AL_TPlaneDescription>& planes);
    // numBuf buffers; false (one log line) when the format or chunk is missing, a plane leaves the
    // chunk, or the memory cannot be had.
    [[nodiscard]] bool Init(AL_TAllocator* allocator, uint32_t numBuf, const char* name);
    // Shuts the pool down (see AlBufPool.h); the format and chunk stay for another Init.
    void Uninit();

    AL_TBufPool* GetPool() { return &m_Pool; }
    AL_TBuffer* GetBuffer(AL_EBufMode mode = AL_BUF_MODE_BLOCK)
    {
        return AL_BufPool_GetBuffer(&m_Pool, mode);
    }

private:
    struct Chunk_t
    {
        size_t size;
        std::vector<AL_TPlaneDescription> planes;
    };

    AL_TDimension m_Dimension;
    TFourCC m_FourCC = 0;
    std::vector<Chunk_t> m_Chunks;
    AL_TBufPool m_Pool;
};
