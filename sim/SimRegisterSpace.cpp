/*
 * Stores 32-bit words in pages allocated on demand and routes driver accesses through the hooks
 * that models attach. Read32 and Write32 find the hook under the mutex but call it after
 * unlocking; Peek, Poke and PokeBits touch the stored words alone. Pages, hooks and the id counter
 * share that one mutex. Load, Store and FindHook neither lock nor check the offset, so their
 * callers do both first.
 */
#include "sim/SimRegisterSpace.h"

#include <log4cpp/Category.hh>

namespace
{
log4cpp::Category& RegisterSpaceLog()
{
    return log4cpp::Category::getInstance("qvl.sim.SimRegisterSpace");
}
constexpr uint64_t kWordsPerPage = SimRegisterSpace::kPageBytes / 4;
}  // namespace

// Rounds up so that a partial last page gets a slot: a size of 4097 gives 2. The slots start null
// and take no page memory.
SimRegisterSpace::SimRegisterSpace(uint64_t size)
    : m_size(size), m_pages((size + kPageBytes - 1) / kPageBytes)
{
}

SimRegisterSpace::~SimRegisterSpace() = default;

bool SimRegisterSpace::Valid(uint64_t offset) const
{
    return offset % 4 == 0 && offset < m_size;
}

uint32_t SimRegisterSpace::Load(uint64_t offset) const
{
    const auto& page = m_pages[offset / kPageBytes];
    // Offset 0x1008 is word 2 of page 1; a page not yet allocated reads as 0.
    return page ? page[(offset % kPageBytes) / 4] : 0;
}

void SimRegisterSpace::Store(uint64_t offset, uint32_t value)
{
    auto& page = m_pages[offset / kPageBytes];
    if (!page)
    {
        if (value == 0)
            return;  // an untouched page already reads 0
        // make_unique zeroes the array, so the page's other words still read 0. Pages are not
        // freed before the space is destroyed.
        page = std::make_unique<uint32_t[]>(kWordsPerPage);
        ++m_pagesAllocated;
    }
    page[(offset % kPageBytes) / 4] = value;
}

std::shared_ptr<const SimRegisterSpace::Hook> SimRegisterSpace::FindHook(uint64_t offset) const
{
    if (m_hooks.empty())
        return nullptr;
    // upper_bound finds the first hook starting after offset, so the one before it is the only
    // candidate. For a hook at 0x100 of length 0x10, 0x10C is inside (0xC < 0x10) and 0x110 is
    // not.
    auto it = m_hooks.upper_bound(offset);
    if (it == m_hooks.begin())
        return nullptr;
    --it;
    const auto& hook = it->second;
    return offset - hook->offset < hook->length ? hook : nullptr;
}

uint32_t SimRegisterSpace::Read32(uint64_t offset)
{
    // Shares ownership, so the hook outlives a Detach that happens during the call.
    std::shared_ptr<const Hook> hook;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!Valid(offset))
        {
            RegisterSpaceLog().warn("Read32(): offset 0x%llx outside the space or unaligned",
                                    static_cast<unsigned long long>(offset));
            return 0;
        }
        hook = FindHook(offset);
        if (!hook || !hook->onRead)
            return Load(offset);
    }
    if (const auto value = hook->onRead(offset))
        return *value;
    // Locked afresh, so the fallback sees words the hook itself has just poked.
    std::lock_guard<std::mutex> lock(m_mutex);
    return Load(offset);
}

void SimRegisterSpace::Write32(uint64_t offset, uint32_t value)
{
    std::shared_ptr<const Hook> hook;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!Valid(offset))
        {
            RegisterSpaceLog().warn(
                "Write32(): offset 0x%llx outside the space or unaligned, value 0x%08x dropped",
                static_cast<unsigned long long>(offset), value);
            return;
        }
        // Stored before the hook runs; the other way round, this value would overwrite whatever
        // the hook pokes into the same word.
        Store(offset, value);
        hook = FindHook(offset);
    }
    if (hook && hook->onWrite)
        hook->onWrite(offset, value);
}

uint32_t SimRegisterSpace::Peek(uint64_t offset) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return Valid(offset) ? Load(offset) : 0;
}

void SimRegisterSpace::Poke(uint64_t offset, uint32_t value)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (Valid(offset))
        Store(offset, value);
}

void SimRegisterSpace::PokeBits(uint64_t offset, uint32_t mask, uint32_t value)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Read and written back under one lock, so no other update is lost in between. A stored 0xF0
    // with mask 0x3C and value 0x0C becomes 0xC0 | 0x0C = 0xCC.
    if (Valid(offset))
        Store(offset, (Load(offset) & ~mask) | (value & mask));
}

int SimRegisterSpace::Attach(uint64_t offset, uint64_t length, ReadHook onRead, WriteHook onWrite)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Comparing with m_size - offset avoids the overflow offset + length could have; the test
    // before it keeps the subtraction from going below zero.
    if (length == 0 || offset >= m_size || length > m_size - offset)
    {
        RegisterSpaceLog().error("Attach(): range 0x%llx+0x%llx outside the space",
                                 static_cast<unsigned long long>(offset),
                                 static_cast<unsigned long long>(length));
        return -1;
    }
    // The neighbour below must end before us, the one at or above must start after us.
    auto above = m_hooks.lower_bound(offset);
    // Attached hooks never overlap, so checking the nearest neighbour on each side is enough.
    // Ranges may touch: after 0x100+0x10, a hook at 0x110 is accepted.
    const bool overlapsAbove = above != m_hooks.end() && above->first < offset + length;
    bool overlapsBelow = false;
    if (above != m_hooks.begin())
    {
        const auto& below = std::prev(above)->second;
        overlapsBelow = below->offset + below->length > offset;
    }
    if (overlapsAbove || overlapsBelow)
    {
        RegisterSpaceLog().error("Attach(): range 0x%llx+0x%llx overlaps another hook",
                                 static_cast<unsigned long long>(offset),
                                 static_cast<unsigned long long>(length));
        return -1;
    }
    const int id = m_nextHookId++;
    m_hooks.emplace(offset, std::make_shared<const Hook>(
                                Hook{id, offset, length, std::move(onRead), std::move(onWrite)}));
    return id;
}

void SimRegisterSpace::Detach(int id)
{
    // The map is keyed by offset, so the id takes a scan; an unknown id changes nothing. A hook
    // call already under way may still be running after this returns.
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto it = m_hooks.begin(); it != m_hooks.end(); ++it)
    {
        if (it->second->id == id)
        {
            m_hooks.erase(it);
            return;
        }
    }
}

void SimRegisterSpace::DetachAll()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // The id counter is kept, so old ids do not come to name new hooks.
    m_hooks.clear();
}

size_t SimRegisterSpace::PagesAllocated() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_pagesAllocated;
}
