#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "sim/SimRegisterSpace.h"

namespace
{

constexpr uint64_t kFpgaBlock = 0x20000000;  // 512 MiB

TEST(SimRegisterSpaceTest, PagesOnlyWhatIsWritten)
{
    SimRegisterSpace space(kFpgaBlock);
    EXPECT_EQ(space.Read32(0x1000), 0u);
    EXPECT_EQ(space.Read32(kFpgaBlock - 4), 0u);
    space.Write32(0x10, 0);  // a zero on an untouched page changes nothing
    EXPECT_EQ(space.PagesAllocated(), 0u);

    space.Write32(0x10, 0x11111111);
    space.Write32(0x14, 0x22222222);
    space.Write32(kFpgaBlock - 4, 0x33333333);
    EXPECT_EQ(space.PagesAllocated(), 2u);
    EXPECT_EQ(space.Read32(0x10), 0x11111111u);
    EXPECT_EQ(space.Read32(0x14), 0x22222222u);
    EXPECT_EQ(space.Read32(kFpgaBlock - 4), 0x33333333u);
    EXPECT_EQ(space.Read32(0x18), 0u);

    // Past the end or unaligned: 0 and dropped.
    for (const uint64_t offset : {kFpgaBlock, kFpgaBlock + 4, uint64_t{0x11}, ~uint64_t{0} - 3})
    {
        space.Write32(offset, 0xFFFFFFFF);
        EXPECT_EQ(space.Read32(offset), 0u) << offset;
    }
    EXPECT_EQ(space.PagesAllocated(), 2u);
}

TEST(SimRegisterSpaceTest, HooksComputeReadsAndObserveWrites)
{
    SimRegisterSpace space(kFpgaBlock);
    std::vector<std::pair<uint64_t, uint32_t>> writes;
    uint32_t counter = 0;
    // A counter at 0x100 that moves on each read; a command register at 0x104 whose bit 0
    // clears itself and raises a done flag at 0x108, as mailbox handshakes do.
    const int id = space.Attach(
        0x100, 0x10,
        [&](uint64_t offset) -> std::optional<uint32_t>
        {
            if (offset == 0x100)
                return ++counter;
            return std::nullopt;
        },
        [&](uint64_t offset, uint32_t value)
        {
            writes.emplace_back(offset, value);
            if (offset == 0x104 && (value & 1))
            {
                space.PokeBits(0x104, 1, 0);
                space.Poke(0x108, 1);
            }
        });
    ASSERT_GT(id, 0);

    EXPECT_EQ(space.Read32(0x100), 1u);
    EXPECT_EQ(space.Read32(0x100), 2u);
    space.Write32(0x104, 0x81);
    EXPECT_EQ(space.Read32(0x104), 0x80u);
    EXPECT_EQ(space.Read32(0x108), 1u);
    space.Write32(0x200, 5);  // outside the range: no hook
    EXPECT_EQ(writes, (std::vector<std::pair<uint64_t, uint32_t>>{{0x104, 0x81}}));
    EXPECT_EQ(space.Peek(0x100), 0u);  // Peek sees the store, not the hook

    space.Detach(id);
    EXPECT_EQ(space.Read32(0x100), 0u);
    space.Write32(0x104, 1);
    EXPECT_EQ(space.Read32(0x104), 1u);
}

TEST(SimRegisterSpaceTest, AttachRefusesOverlapsAndRangesOutside)
{
    SimRegisterSpace space(0x1000);
    ASSERT_GT(space.Attach(0x100, 0x100, nullptr, nullptr), 0);
    struct Case
    {
        uint64_t offset, length;
        bool accepted;
    };
    const Case cases[] = {
        {0x0, 0x100, true},            // ends where the hook starts
        {0x200, 0x10, true},           // starts where it ends
        {0x1FC, 0x4, false},           // its last word
        {0xF0, 0x20, false},           // straddles its start
        {0x180, 0x4, false},           // inside
        {0x80, 0x200, false},          // around it
        {0xFFC, 0x8, false},           // past the space
        {0x300, 0, false},             // empty
        {0x300, ~uint64_t{0}, false},  // wraps
    };
    for (const auto& c : cases)
    {
        const int id = space.Attach(c.offset, c.length, nullptr, nullptr);
        EXPECT_EQ(id > 0, c.accepted) << std::hex << c.offset << "+" << c.length;
        if (id > 0)
            space.Detach(id);
    }
}

}  // namespace
