#include "codecunit/AlAllocator.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include <log4cpp/Category.hh>

#include "codecunit/CDmaMemory.h"
#include "codecunit/CodecUnitFailures.h"
#include "xp/CRootDir.h"

struct AL_TAllocator
{
    // Empty for the default allocator.
    std::string device;
    std::shared_ptr<CodecUnit::CDmaMemory> memory;
};

namespace
{

log4cpp::Category& AllocatorLog()
{
    return log4cpp::Category::getInstance("qvl.codecunit.AlAllocator");
}

// What an AL_HANDLE points at: one allocation, which frees itself whoever made it.
struct Chunk_t
{
    uint8_t* data = nullptr;
    size_t size = 0;
    AL_PADDR physical = 0;
    int fd = -1;
    // DMA memory: the range carved, and the memory it belongs to.
    std::shared_ptr<CodecUnit::CDmaMemory> memory;
    uint64_t offset = 0;
    size_t carved = 0;
    // Plain memory.
    std::unique_ptr<uint8_t[]> plain;

    ~Chunk_t()
    {
        if (fd >= 0)
        {
            ::close(fd);
        }
        if (memory)
        {
            memory->Release(offset, carved);
        }
    }
};

Chunk_t* ChunkOf(AL_HANDLE handle)
{
    return static_cast<Chunk_t*>(handle);
}

// A descriptor of the device node for one buffer; -1 (logged) when it cannot be opened.
int OpenDevice(const std::string& device)
{
    std::string host;
    if (!XP::CRootDir::Resolve(device, host))
    {
        return -1;
    }
    const int fd = ::open(host.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
    {
        AllocatorLog().error("OpenDevice(): cannot open %s: %s", device.c_str(), std::strerror(errno));
    }
    return fd;
}

}  // namespace

AL_TAllocator* AL_DmaAlloc_Create(const char* device)
{
    if (device == nullptr || CodecUnitFailures::IsOn(CodecUnitFailures::DMA_ALLOC))
    {
        AllocatorLog().error("AL_DmaAlloc_Create(): no allocator for %s (failure switch or no device)",
                             device == nullptr ? "(null)" : device);
        return nullptr;
    }
    const int probe = OpenDevice(device);
    if (probe < 0)
    {
        return nullptr;
    }
    ::close(probe);
    auto memory = CodecUnit::CDmaMemory::Acquire();
    if (memory == nullptr)
    {
        return nullptr;
    }
    return new AL_TAllocator{device, std::move(memory)};
}

AL_TAllocator* AL_GetDefaultAllocator()
{
    static AL_TAllocator plain;
    return &plain;
}

void AL_Allocator_Destroy(AL_TAllocator* allocator)
{
    if (allocator != AL_GetDefaultAllocator())
    {
        delete allocator;
    }
}

AL_HANDLE AL_Allocator_Alloc(AL_TAllocator* allocator, size_t size)
{
    if (allocator == nullptr || size == 0)
    {
        return nullptr;
    }
    auto chunk = std::make_unique<Chunk_t>();
    chunk->size = size;
    if (!allocator->memory)
    {
        // Not cleared, as the control software's own allocator leaves it: a decoder's source
        // buffers are megabytes of which a stream's units use a few pages, and clearing them
        // touched every page at each decoder's set-up, on the receive ring's thread.
        chunk->plain.reset(new (std::nothrow) uint8_t[size]);
        if (!chunk->plain)
        {
            AllocatorLog().error("AL_Allocator_Alloc(): no %zu bytes of plain memory", size);
            return nullptr;
        }
        chunk->data = chunk->plain.get();
        return chunk.release();
    }
    if (CodecUnitFailures::IsOn(CodecUnitFailures::DMA_EXHAUSTED) ||
        !allocator->memory->Allocate(size, chunk->offset, chunk->carved))
    {
        AllocatorLog().error("AL_Allocator_Alloc(): the codec unit's memory has no %zu bytes left", size);
        return nullptr;
    }
    chunk->memory = allocator->memory;
    chunk->data = chunk->memory->Data(chunk->offset);
    chunk->physical = chunk->memory->Physical(chunk->offset);
    chunk->fd = OpenDevice(allocator->device);
    if (chunk->fd < 0)
    {
        return nullptr;
    }
    return chunk.release();
}

void AL_Allocator_Free(AL_TAllocator*, AL_HANDLE handle)
{
    delete ChunkOf(handle);
}

uint8_t* AL_Allocator_GetVirtualAddr(AL_TAllocator*, AL_HANDLE handle)
{
    return handle == nullptr ? nullptr : ChunkOf(handle)->data;
}

AL_PADDR AL_Allocator_GetPhysicalAddr(AL_TAllocator*, AL_HANDLE handle)
{
    return handle == nullptr ? 0 : ChunkOf(handle)->physical;
}

size_t AL_Allocator_GetSize(AL_TAllocator*, AL_HANDLE handle)
{
    return handle == nullptr ? 0 : ChunkOf(handle)->size;
}

int AL_DmaAlloc_GetFd(AL_TAllocator*, AL_HANDLE handle)
{
    return handle == nullptr ? -1 : ChunkOf(handle)->fd;
}
