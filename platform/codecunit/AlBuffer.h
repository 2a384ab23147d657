#pragma once
// Buffers of the codec unit's control software (this stand-in of it): one block of memory from an
// allocator, a reference count and a list of metadata records.
//
// Reference counting: a buffer starts with no reference. Ref adds one; Unref drops one, and the one
// that drops the last calls the buffer's release callback (a pool takes the buffer back; see
// AlBufPool.h). A buffer without a callback is destroyed by its owner with AL_Buffer_Destroy.
// Unref of a buffer without references logs and does nothing.
//
// Thread rules: references and the metadata list may be used from any thread (each buffer guards
// its list); the bytes and each record are the current holder's, as on the codec unit.

#include <cstddef>
#include <cstdint>
#include <functional>

#include "codecunit/AlAllocator.h"
#include "codecunit/AlMetaData.h"

struct AL_TBuffer;

// Called on the thread of the last Unref, without any lock of the buffer held.
using AL_TBufferReleaseCallback = std::function<void(AL_TBuffer*)>;

// A buffer of `size` bytes from the allocator; nullptr (one log line) when the memory cannot be had.
AL_TBuffer* AL_Buffer_Create_And_Allocate(AL_TAllocator* allocator, size_t size,
                                          AL_TBufferReleaseCallback onRelease);
// Frees the memory and the metadata; nothing for nullptr.
void AL_Buffer_Destroy(AL_TBuffer* buffer);

void AL_Buffer_Ref(AL_TBuffer* buffer);
void AL_Buffer_Unref(AL_TBuffer* buffer);

uint8_t* AL_Buffer_GetData(const AL_TBuffer* buffer);
size_t AL_Buffer_GetSize(const AL_TBuffer* buffer);
// Fills every byte with the low byte of value.
void AL_Buffer_MemSet(AL_TBuffer* buffer, int value);
// Makes what the codec unit wrote visible to the CPU; the stand-in's memory is coherent.
void AL_Buffer_InvalidateMemory(AL_TBuffer* buffer);

// A buffer is one chunk of memory on this stand-in: chunk 0, its handle and its allocator.
int AL_Buffer_GetChunkCount(const AL_TBuffer* buffer);
uint8_t* AL_Buffer_GetDataChunk(const AL_TBuffer* buffer, int chunk);
size_t AL_Buffer_GetSizeChunk(const AL_TBuffer* buffer, int chunk);
AL_HANDLE AL_Buffer_GetHandleChunk(const AL_TBuffer* buffer, int chunk);
AL_TAllocator* AL_Buffer_GetAllocator(const AL_TBuffer* buffer);

void AL_Buffer_SetUserData(AL_TBuffer* buffer, void* userData);
void* AL_Buffer_GetUserData(const AL_TBuffer* buffer);

// The first record of the type; nullptr when there is none.
AL_TMetaData* AL_Buffer_GetMetaData(const AL_TBuffer* buffer, AL_EMetaDataType type);
// The buffer takes the record; false (and the record stays the caller's) for nullptr or a record
// already attached.
[[nodiscard]] bool AL_Buffer_AddMetaData(AL_TBuffer* buffer, AL_TMetaData* meta);
// Hands the record back to the caller, who destroys it; false when it is not attached.
[[nodiscard]] bool AL_Buffer_RemoveMetaData(AL_TBuffer* buffer, AL_TMetaData* meta);
