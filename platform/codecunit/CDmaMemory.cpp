#include "codecunit/CDmaMemory.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstring>
#include <iterator>

#include <log4cpp/Category.hh>

#include "codecunit/CodecUnitPolicy.h"

namespace CodecUnit
{

namespace
{

constexpr size_t PAGE = 4096;

log4cpp::Category& DmaMemoryLog()
{
    return log4cpp::Category::getInstance("qvl.codecunit.CDmaMemory");
}

}  // namespace

std::shared_ptr<CDmaMemory> CDmaMemory::Acquire()
{
    // Serialises the making of the one memory object, so two first allocators share it.
    static std::mutex mutex;
    static std::weak_ptr<CDmaMemory> current;
    std::lock_guard<std::mutex> lock(mutex);
    if (auto memory = current.lock())
    {
        return memory;
    }
    const auto policy = CodecUnitPolicy::Current();
    if (policy->memorySize == 0 || policy->memorySize % PAGE != 0 || policy->memoryBase % PAGE != 0)
    {
        DmaMemoryLog().error(
            "Acquire(): the codec unit has no page-aligned memory of its own (0x%llx+0x%llx)",
            static_cast<unsigned long long>(policy->memoryBase),
            static_cast<unsigned long long>(policy->memorySize));
        return nullptr;
    }
    auto map = HW::CHardwareSeam::MapWindow("/dev/mem", policy->memoryBase, policy->memorySize);
    if (map == nullptr || map->Data() == nullptr)
    {
        DmaMemoryLog().error("Acquire(): cannot map the codec unit's memory at 0x%llx+0x%llx",
                             static_cast<unsigned long long>(policy->memoryBase),
                             static_cast<unsigned long long>(policy->memorySize));
        return nullptr;
    }
    std::shared_ptr<CDmaMemory> memory(
        new CDmaMemory(std::move(map), policy->memoryBase, static_cast<size_t>(policy->memorySize)));
    current = memory;
    return memory;
}

CDmaMemory::CDmaMemory(std::unique_ptr<HW::IRegisterWindow> map, uint64_t base, size_t size)
    : m_Map(std::move(map)), m_Base(base)
{
    m_Free[0] = size;
}

bool CDmaMemory::Allocate(size_t size, uint64_t& offset, size_t& carved)
{
    if (size == 0 || size > SIZE_MAX - PAGE)
    {
        return false;
    }
    carved = (size + PAGE - 1) / PAGE * PAGE;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        auto it = m_Free.begin();
        while (it != m_Free.end() && it->second < carved)
        {
            ++it;
        }
        if (it == m_Free.end())
        {
            return false;
        }
        offset = it->first;
        const size_t left = it->second - carved;
        m_Free.erase(it);
        if (left > 0)
        {
            m_Free[offset + carved] = left;
        }
    }
    // Outside the lock: the range is ours now. Memory backed by a file gives its pages back and
    // reads as zeros, the first write to each page paying for it; a device window (or any mapping
    // that cannot drop pages) is zeroed here, which takes a while for a frame.
    uint8_t* const data = Data(offset);
    if (::madvise(data, carved, MADV_REMOVE) != 0)
    {
        std::memset(data, 0, carved);
    }
    return true;
}

void CDmaMemory::Release(uint64_t offset, size_t carved)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    auto next = m_Free.lower_bound(offset);
    // Merge with the neighbours so first-fit finds whole ranges again.
    if (next != m_Free.end() && offset + carved == next->first)
    {
        carved += next->second;
        next = m_Free.erase(next);
    }
    if (next != m_Free.begin())
    {
        auto previous = std::prev(next);
        if (previous->first + previous->second == offset)
        {
            previous->second += carved;
            return;
        }
    }
    m_Free[offset] = carved;
}

}  // namespace CodecUnit
