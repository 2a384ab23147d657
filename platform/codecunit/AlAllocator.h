#pragma once
// Memory allocators of the codec unit's control software (this stand-in of it).
//
// The DMA allocator carves buffers out of the codec unit's contiguous memory: the physical region
// the installed CodecUnitPolicy names, mapped once per process through the hardware seam
// ("/dev/mem"), so a buffer's physical address reaches the same bytes for every other mapping of
// it and for the device models of a simulated board (the FPGA's frame writer and reader). Each
// buffer has its physical address and a DMA file descriptor of its own (an open handle of the
// allocator's device node, held while the buffer lives, as the codec unit's driver hands out one
// per buffer; the stand-in never maps through it). New buffers are zeroed. Allocators share the
// region; freed memory goes back to it.
//
// The default allocator is plain process memory: physical address 0, no descriptor.
//
// A handle knows its memory: it stays valid after its allocator is destroyed, until it is freed,
// so buffers may outlive the channel that made them. Thread rules: any thread.

#include <cstddef>
#include <cstdint>

struct AL_TAllocator;
// One allocation; nullptr is none.
using AL_HANDLE = void*;
// A physical address.
using AL_PADDR = uint64_t;

// A DMA allocator for the device node ("/dev/allegroIP", "/dev/allegroDecodeIP", a unit path);
// nullptr (one log line) when the node is missing, the policy gives no memory, the memory cannot
// be mapped, or the failure switch "dma-alloc" is on.
AL_TAllocator* AL_DmaAlloc_Create(const char* device);
// The process's plain-memory allocator; never destroyed.
AL_TAllocator* AL_GetDefaultAllocator();
// Destroys a DMA allocator (its buffers stay valid); nothing for null or the default allocator.
void AL_Allocator_Destroy(AL_TAllocator* allocator);

// nullptr (one log line) when the memory is exhausted, size is 0 or the switch "dma-exhausted" is
// on (DMA allocators only).
AL_HANDLE AL_Allocator_Alloc(AL_TAllocator* allocator, size_t size);
// Gives the memory back; nothing for nullptr.
void AL_Allocator_Free(AL_TAllocator* allocator, AL_HANDLE handle);
uint8_t* AL_Allocator_GetVirtualAddr(AL_TAllocator* allocator, AL_HANDLE handle);
// 0 for plain memory and nullptr.
AL_PADDR AL_Allocator_GetPhysicalAddr(AL_TAllocator* allocator, AL_HANDLE handle);
size_t AL_Allocator_GetSize(AL_TAllocator* allocator, AL_HANDLE handle);
// The buffer's DMA file descriptor; -1 for plain memory and nullptr.
int AL_DmaAlloc_GetFd(AL_TAllocator* allocator, AL_HANDLE handle);
