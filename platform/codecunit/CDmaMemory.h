#pragma once
// The codec unit's contiguous memory as the DMA allocators share it: the policy's physical region,
// mapped once through the hardware seam, carved first-fit in 4 KiB pages. One per process, made
// for the first DMA allocator and gone with the last allocator or buffer that holds it. Internal to
// the codec unit library.
//
// Thread rules: any thread; m_Mutex guards the free list.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "hw/HardwareSeam.h"
#include "xp/CUncopyable.h"

namespace CodecUnit
{

class CDmaMemory : private XP::CUncopyable
{
public:
    // The process's memory; nullptr (one log line) when the policy gives none or the seam cannot
    // map it.
    static std::shared_ptr<CDmaMemory> Acquire();

    // Carves `size` bytes (rounded up to pages) and zeroes them; false when no free range holds
    // them.
    [[nodiscard]] bool Allocate(size_t size, uint64_t& offset, size_t& carved);
    void Release(uint64_t offset, size_t carved);

    uint8_t* Data(uint64_t offset) const { return m_Map->Data() + offset; }
    uint64_t Physical(uint64_t offset) const { return m_Base + offset; }

private:
    CDmaMemory(std::unique_ptr<HW::IRegisterWindow> map, uint64_t base, size_t size);

    const std::unique_ptr<HW::IRegisterWindow> m_Map;
    const uint64_t m_Base;
    std::mutex m_Mutex;
    std::map<uint64_t, size_t> m_Free;  // offset -> length of each free range, never adjacent
};

}  // namespace CodecUnit
