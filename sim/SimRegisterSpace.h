#pragma once
// The FPGA register block as memory: 32-bit words by byte offset, paged on demand so a
// 512 MiB block costs only the pages something wrote (reads of untouched words give 0
// and allocate nothing).
//
// Models attach hooks to offset ranges. A driver read in a hooked range asks the hook
// first; a value it returns is what the driver sees, std::nullopt falls back to the
// stored word. A driver write stores the word, then tells the hook, which may Poke other
// words (a self-clearing bit, a status flag, a mailbox answer). Offsets given to hooks
// are offsets in the whole space, not in the hooked range.
//
// Hooks run without the space's lock held, so a hook may Peek/Poke freely and may take
// its model's own lock; a model must not hold its lock while calling Read32/Write32.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "xp/CUncopyable.h"

class SimRegisterSpace : private XP::CUncopyable
{
public:
    using ReadHook = std::function<std::optional<uint32_t>(uint64_t offset)>;
    using WriteHook = std::function<void(uint64_t offset, uint32_t value)>;

    static constexpr uint64_t kPageBytes = 4096;

    explicit SimRegisterSpace(uint64_t size);
    ~SimRegisterSpace();

    uint64_t Size() const { return m_size; }

    // What a driver does: through the hooks. Outside the space or unaligned: 0 / dropped.
    uint32_t Read32(uint64_t offset);
    void Write32(uint64_t offset, uint32_t value);

    // What a model or a test does: the stored word, no hooks.
    uint32_t Peek(uint64_t offset) const;
    void Poke(uint64_t offset, uint32_t value);
    // Replaces the bits of mask with those of value.
    void PokeBits(uint64_t offset, uint32_t mask, uint32_t value);

    // Hooks [offset, offset + length); either hook may be empty. Returns an id (> 0) for
    // Detach, or -1 (one log line) when the range leaves the space or overlaps another hook.
    [[nodiscard]] int Attach(uint64_t offset, uint64_t length, ReadHook onRead, WriteHook onWrite);
    void Detach(int id);
    void DetachAll();

    size_t PagesAllocated() const;

private:
    struct Hook
    {
        int id;
        uint64_t offset;
        uint64_t length;
        ReadHook onRead;
        WriteHook onWrite;
    };

    bool Valid(uint64_t offset) const;
    std::shared_ptr<const Hook> FindHook(uint64_t offset) const;  // m_mutex held
    uint32_t Load(uint64_t offset) const;                         // m_mutex held
    void Store(uint64_t offset, uint32_t value);                  // m_mutex held

    const uint64_t m_size;
    mutable std::mutex m_mutex;
    std::vector<std::unique_ptr<uint32_t[]>> m_pages;
    size_t m_pagesAllocated = 0;
    std::map<uint64_t, std::shared_ptr<const Hook>> m_hooks;  // by start offset
    int m_nextHookId = 1;
};
