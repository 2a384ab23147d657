/*
 * Ties a block of allocator memory to a reference count, a release callback and a list of owned
 * metadata records. Creation leaves the count at 0, so whoever hands a buffer out calls Ref first;
 * the Unref that brings the count back to 0 passes the buffer to its callback, which decides
 * whether it is reused or destroyed. The count and the list share the buffer's own mutex. Most
 * accessors accept a null buffer and answer with null or 0.
 */
#include "codecunit/AlBuffer.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include <log4cpp/Category.hh>

struct AL_TBuffer
{
    AL_TAllocator* allocator = nullptr;
    AL_HANDLE handle = nullptr;
    uint8_t* data = nullptr;
    size_t size = 0;
    AL_TBufferReleaseCallback onRelease;
    void* userData = nullptr;

    mutable std::mutex mutex;  // guards references and metadata
    int references = 0;
    std::vector<AL_TMetaData*> metadata;  // owned
};

namespace
{

log4cpp::Category& BufferLog()
{
    return log4cpp::Category::getInstance("qvl.codecunit.AlBuffer");
}

}  // namespace

AL_TBuffer* AL_Buffer_Create_And_Allocate(AL_TAllocator* allocator, size_t size,
                                          AL_TBufferReleaseCallback onRelease)
{
    // The memory comes first, so a failed allocation returns with nothing to undo and the callback
    // is never stored.
    AL_HANDLE handle = AL_Allocator_Alloc(allocator, size);
    if (handle == nullptr)
    {
        BufferLog().error("AL_Buffer_Create_And_Allocate(): no memory for a buffer of %zu bytes", size);
        return nullptr;
    }
    auto* buffer = new AL_TBuffer();
    buffer->allocator = allocator;
    buffer->handle = handle;
    buffer->data = AL_Allocator_GetVirtualAddr(allocator, handle);
    buffer->size = size;
    buffer->onRelease = std::move(onRelease);
    return buffer;
}

// Looks neither at the count nor at the callback, and takes no lock: the caller must be the last
// user of the buffer. Records still attached go with it.
void AL_Buffer_Destroy(AL_TBuffer* buffer)
{
    if (buffer == nullptr)
    {
        return;
    }
    for (AL_TMetaData* meta : buffer->metadata)
    {
        AL_MetaData_Destroy(meta);
    }
    AL_Allocator_Free(buffer->allocator, buffer->handle);
    delete buffer;
}

void AL_Buffer_Ref(AL_TBuffer* buffer)
{
    if (buffer != nullptr)
    {
        std::lock_guard<std::mutex> lock(buffer->mutex);
        ++buffer->references;
    }
}

void AL_Buffer_Unref(AL_TBuffer* buffer)
{
    if (buffer == nullptr)
    {
        return;
    }
    {
        // The lock ends with this block because the callback may destroy the buffer, mutex
        // included, or put it where another thread takes it at once. With a count of 2 the first
        // Unref leaves 1 and returns; the second reaches 0 and goes on to the callback.
        std::lock_guard<std::mutex> lock(buffer->mutex);
        if (buffer->references <= 0)
        {
            BufferLog().error("AL_Buffer_Unref(): buffer %p has no reference to drop",
                              static_cast<void*>(buffer));
            return;
        }
        if (--buffer->references > 0)
        {
            return;
        }
    }
    // Without a callback the buffer stays allocated at count 0 until its owner destroys it.
    if (buffer->onRelease)
    {
        buffer->onRelease(buffer);
    }
}

uint8_t* AL_Buffer_GetData(const AL_TBuffer* buffer)
{
    return buffer == nullptr ? nullptr : buffer->data;
}

size_t AL_Buffer_GetSize(const AL_TBuffer* buffer)
{
    return buffer == nullptr ? 0 : buffer->size;
}

void AL_Buffer_MemSet(AL_TBuffer* buffer, int value)
{
    if (buffer != nullptr)
    {
        std::memset(buffer->data, value & 0xFF, buffer->size);
    }
}

void AL_Buffer_InvalidateMemory(AL_TBuffer*) {}

int AL_Buffer_GetChunkCount(const AL_TBuffer* buffer)
{
    return buffer == nullptr ? 0 : 1;
}

uint8_t* AL_Buffer_GetDataChunk(const AL_TBuffer* buffer, int chunk)
{
    // Chunk 0 is the whole buffer; other indexes, negative ones included, give nullptr.
    return chunk == 0 ? AL_Buffer_GetData(buffer) : nullptr;
}

size_t AL_Buffer_GetSizeChunk(const AL_TBuffer* buffer, int chunk)
{
    return chunk == 0 ? AL_Buffer_GetSize(buffer) : 0;
}

AL_HANDLE AL_Buffer_GetHandleChunk(const AL_TBuffer* buffer, int chunk)
{
    return buffer == nullptr || chunk != 0 ? nullptr : buffer->handle;
}

AL_TAllocator* AL_Buffer_GetAllocator(const AL_TBuffer* buffer)
{
    return buffer == nullptr ? nullptr : buffer->allocator;
}

void AL_Buffer_SetUserData(AL_TBuffer* buffer, void* userData)
{
    if (buffer != nullptr)
    {
        buffer->userData = userData;
    }
}

void* AL_Buffer_GetUserData(const AL_TBuffer* buffer)
{
    return buffer == nullptr ? nullptr : buffer->userData;
}

AL_TMetaData* AL_Buffer_GetMetaData(const AL_TBuffer* buffer, AL_EMetaDataType type)
{
    if (buffer == nullptr)
    {
        return nullptr;
    }
    // The lock covers the search only. The record returned still belongs to the buffer and lives
    // until the buffer is destroyed or the record is removed and destroyed.
    std::lock_guard<std::mutex> lock(buffer->mutex);
    for (AL_TMetaData* meta : buffer->metadata)
    {
        if (meta->eType == type)
        {
            return meta;
        }
    }
    return nullptr;
}

bool AL_Buffer_AddMetaData(AL_TBuffer* buffer, AL_TMetaData* meta)
{
    if (buffer == nullptr || meta == nullptr)
    {
        return false;
    }
    std::lock_guard<std::mutex> lock(buffer->mutex);
    // Records are compared by address, so two records of one type may coexist. The same record
    // twice would be destroyed twice by AL_Buffer_Destroy.
    if (std::find(buffer->metadata.begin(), buffer->metadata.end(), meta) != buffer->metadata.end())
    {
        return false;
    }
    buffer->metadata.push_back(meta);
    return true;
}

bool AL_Buffer_RemoveMetaData(AL_TBuffer* buffer, AL_TMetaData* meta)
{
    if (buffer == nullptr)
    {
        return false;
    }
    std::lock_guard<std::mutex> lock(buffer->mutex);
    const auto it = std::find(buffer->metadata.begin(), buffer->metadata.end(), meta);
    if (it == buffer->metadata.end())
    {
        return false;
    }
    // Only the pointer leaves the list; the order of the others stays, which matters because
    // AL_Buffer_GetMetaData returns the first match.
    buffer->metadata.erase(it);
    return true;
}
