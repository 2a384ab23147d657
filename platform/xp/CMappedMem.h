#pragma once
// A memory mapping of an open file or device ("/dev/mem" windows, shared buffers).

#include <cstddef>
#include <cstdint>

#include "xp/CFile.h"
#include "xp/CUncopyable.h"

namespace XP
{

class CMappedMem : private CUncopyable
{
public:
    CMappedMem() = default;
    ~CMappedMem();

    // Maps `length` bytes of `file` starting at byte `offset` (argument order: file, offset,
    // length, everywhere in the system). Shared mapping, writable unless the file was opened
    // for reading only. The offset need not be page-aligned. False (one log line) when the
    // file is not open or the mapping fails; an earlier mapping is released first.
    [[nodiscard]] bool MapFile(const CFile& file, uint64_t offset, size_t length);
    void Unmap();

    bool IsValid() const { return m_Pointer != nullptr; }
    // First mapped byte (the byte at `offset`), nullptr when not mapped.
    void* GetPointer() const { return m_Pointer; }
    size_t GetLength() const { return m_Length; }

private:
    void* m_Base = nullptr;  // page-aligned start handed to munmap
    size_t m_BaseLength = 0;
    void* m_Pointer = nullptr;
    size_t m_Length = 0;
};

}  // namespace XP
