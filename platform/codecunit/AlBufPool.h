#pragma once
// A pool of equal buffers of the codec unit's control software (this stand-in of it). Buffers are
// made at Init and come back to the pool when their last reference is dropped (AL_Buffer_Unref),
// wherever they went meanwhile.
//
//   AL_TBufPool pool;
//   AL_TBufPoolConfig config{2, 0x400000, "dec_src_buf", nullptr};
//   if (!AL_BufPool_Init(&pool, allocator, &config)) ...
//   AL_TBuffer* buffer = AL_BufPool_GetBuffer(&pool, AL_BUF_MODE_BLOCK);   // one reference, ours
//   ...
//   AL_Buffer_Unref(buffer);                                              // back to the pool
//   AL_BufPool_Deinit(&pool);
//
// Shut down (AL_BufPool_Decommit or AL_BufPool_Deinit): every waiting and later GetBuffer gives
// nullptr; free buffers are destroyed at once, buffers still in use when their last reference
// goes. Deinit never waits for them, and the AL_TBufPool may go before they do.
//
// Thread rules: GetBuffer, Decommit and the buffers' Unref from any thread; Init and Deinit by the
// pool's owner, while no other thread calls into the pool except a GetBuffer that Deinit wakes.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "codecunit/AlBuffer.h"

namespace CodecUnit
{
class CBufPoolState;
}

enum AL_EBufMode : int32_t
{
    AL_BUF_MODE_BLOCK = 0,     // wait for a free buffer
    AL_BUF_MODE_NONBLOCK = 1,  // nullptr when none is free
};

struct AL_TBufPoolConfig
{
    uint32_t uNumBuf = 0;
    size_t zBufSize = 0;
    const char* debugName = "";
    // Cloned onto every buffer; the pool takes the record (destroyed by Init, whatever its
    // result). nullptr: no metadata.
    AL_TMetaData* pMetaData = nullptr;
};

struct AL_TBufPool
{
    AL_TBufPool() = default;
    ~AL_TBufPool();
    AL_TBufPool(const AL_TBufPool&) = delete;
    AL_TBufPool& operator=(const AL_TBufPool&) = delete;

    std::shared_ptr<CodecUnit::CBufPoolState> state;
};

// Makes uNumBuf buffers of zBufSize bytes; false (one log line, nothing kept) when the memory
// cannot be had or the configuration is empty. A pool already in use is shut down first.
[[nodiscard]] bool AL_BufPool_Init(AL_TBufPool* pool, AL_TAllocator* allocator,
                                   const AL_TBufPoolConfig* config);
// A free buffer with one reference; nullptr after shut-down, or without blocking when none is
// free or the failure switch "pool-empty" is on.
AL_TBuffer* AL_BufPool_GetBuffer(AL_TBufPool* pool, AL_EBufMode mode);
void AL_BufPool_Decommit(AL_TBufPool* pool);
void AL_BufPool_Deinit(AL_TBufPool* pool);
