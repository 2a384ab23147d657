/*
 * Checks the memory adapters by comparing what goes through them with what the simulated register
 * space holds, using Peek and Poke to get past the adapter. The FPGA tests share one adapter and
 * one space, and both outlive a test, so each test works on offsets of its own and a new one
 * should do the same. The last two tests build their own MemAdapter windows, one that the board
 * refuses to map and one outside the FPGA.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "drivers/FpgaMemAdapter.h"
#include "drivers/tests/DriverTestBoard.h"
#include "sim/SimRegisterSpace.h"
#include "testing/LogCapture.h"

namespace
{
// Counts what reaches one word of the simulated FPGA.
class AccessCounter
{
public:
    explicit AccessCounter(unsigned offset) : m_Space(DriverTestBoard::Get().Fpga())
    {
        // The hooks cover the one 4-byte word at the offset. The read hook returns no value of its
        // own, so it counts without standing in for the register.
        m_Id = m_Space.Attach(
            offset, 4,
            [this](uint64_t) -> std::optional<uint32_t>
            {
                ++reads;
                return std::nullopt;
            },
            [this](uint64_t, uint32_t) { ++writes; });
    }
    // The hooks capture this object, so they must be gone before it is.
    ~AccessCounter() { m_Space.Detach(m_Id); }

    std::atomic<int> reads{0};
    std::atomic<int> writes{0};

private:
    SimRegisterSpace& m_Space;
    int m_Id;
};
}  // namespace

TEST(FpgaMemAdapter, WordsReachTheFpgaWindowAtItsPhysicalBase)
{
    FpgaMemAdapter& fpga = DriverTestBoard::Window();
    SimRegisterSpace& space = DriverTestBoard::Get().Fpga();
    ASSERT_TRUE(fpga.IsValid());

    fpga.Write(0x9A084, 0x12345678);
    EXPECT_EQ(space.Peek(0x9A084), 0x12345678U);
    space.Poke(0x1F000, 0xCAFEF00D);
    EXPECT_EQ(fpga.Read(0x1F000), 0xCAFEF00DU);
    // The FPGA base is 0x80000000, so physical 0x8009A084 is offset 0x9A084.
    EXPECT_EQ(fpga.ReadPhysicalAddr(0x8009A084), fpga.Read(0x9A084));
    fpga.WritePhysicalAddr(0x8001F004, 7);
    EXPECT_EQ(space.Peek(0x1F004), 7U);
    EXPECT_EQ(&DriverTestBoard::Window(), &fpga);
}

TEST(FpgaMemAdapter, WriteBitFieldIsOneLockedReadModifyWrite)
{
    FpgaMemAdapter& fpga = DriverTestBoard::Window();
    SimRegisterSpace& space = DriverTestBoard::Get().Fpga();
    const unsigned reg = 0x1F100;
    space.Poke(reg, 0xF0);
    {
        AccessCounter counter(reg);
        // A word has bits 0 to 31. For 32 and 100 the call must return before it touches the
        // register, so even the read is counted.
        fpga.WriteBitField(reg, 32, true);
        fpga.WriteBitField(reg, 100, false);
        EXPECT_EQ(counter.reads.load(), 0);
        EXPECT_EQ(counter.writes.load(), 0);
    }
    fpga.WriteBitField(reg, 0, true);
    // The old bits stay: 0xF0 with bit 0 is 0xF1, bit 31 adds 0x80000000, and clearing bit 4 takes
    // 0x10 away, leaving 0xE1 in the low byte.
    EXPECT_EQ(space.Peek(reg), 0xF1U);
    fpga.WriteBitField(reg, 31, true);
    EXPECT_EQ(space.Peek(reg), 0x800000F1U);
    fpga.WriteBitField(reg, 4, false);
    EXPECT_EQ(space.Peek(reg), 0x800000E1U);

    // Bits set from many threads at once all survive: no read-modify-write loses another's bit.
    space.Poke(reg, 0);
    std::vector<std::thread> threads;
    for (unsigned bit = 0; bit < 8; ++bit)
    {
        threads.emplace_back(
            [&fpga, bit]
            {
                for (int i = 0; i < 200; ++i)
                {
                    // The extra clears and sets keep the word changing under the other threads.
                    // Each round ends with the bit set, so 0xFF is the one correct result in
                    // whatever order the threads finish.
                    fpga.WriteBitField(reg, bit, i % 2 == 0);
                    fpga.WriteBitField(reg, bit, true);
                }
            });
    }
    for (auto& t : threads)
    {
        t.join();
    }
    EXPECT_EQ(space.Peek(reg), 0xFFU);
}

TEST(FpgaMemAdapter, CommonSwitchRegistersFollowTheirOwners)
{
    FpgaMemAdapter& fpga = DriverTestBoard::Window();
    SimRegisterSpace& space = DriverTestBoard::Get().Fpga();

    // Level false: the OR of the owners' flags.
    const unsigned orReg = 0x1F200;
    // A value no switch write would leave, so that a write during registration would show.
    space.Poke(orReg, 0xAA);
    fpga.RegisterCommonSwitchReg(orReg, "InputController", false);
    fpga.RegisterCommonSwitchReg(orReg, "VpssController", false);
    EXPECT_EQ(space.Peek(orReg), 0xAAU) << "registration writes nothing";
    struct Step
    {
        const char* owner;
        bool flag;
        uint32_t expected;
    };
    // The fourth step is the telling one: VpssController drops its flag, but InputController still
    // holds its own, so the register stays 1 until the fifth step.
    const Step orSteps[] = {
        {"InputController", false, 0}, {"VpssController", true, 1},   {"InputController", true, 1},
        {"VpssController", false, 1},  {"InputController", false, 0},
    };
    for (const auto& step : orSteps)
    {
        fpga.WriteCommonSwitchReg(orReg, step.owner, step.flag);
        EXPECT_EQ(space.Peek(orReg), step.expected) << step.owner << " " << step.flag;
    }

    // Level true: the AND; an owner that never wrote keeps the register at 0.
    const unsigned andReg = 0x1F204;
    fpga.RegisterCommonSwitchReg(andReg, "A", true);
    fpga.RegisterCommonSwitchReg(andReg, "B", true);
    fpga.WriteCommonSwitchReg(andReg, "A", true);
    EXPECT_EQ(space.Peek(andReg), 0U);
    fpga.WriteCommonSwitchReg(andReg, "B", true);
    EXPECT_EQ(space.Peek(andReg), 1U);

    // An unknown owner changes no flag but the register is rewritten from the recorded ones.
    space.Poke(andReg, 0x55);
    // Both recorded flags are true, so the rewrite turns 0x55 into 1. Had the stranger's false
    // been counted, the AND would give 0.
    fpga.WriteCommonSwitchReg(andReg, "Stranger", false);
    EXPECT_EQ(space.Peek(andReg), 1U);

    // Registering again keeps the owner's flag and replaces the level.
    fpga.RegisterCommonSwitchReg(andReg, "A", false);
    // A is true and B is now false, which gives 1 as an OR and 0 as an AND. The result therefore
    // proves both the kept flag and the new level.
    fpga.WriteCommonSwitchReg(andReg, "B", false);
    EXPECT_EQ(space.Peek(andReg), 1U) << "A kept its flag true under level false";

    // An offset nobody registered is never touched.
    AccessCounter counter(0x1F208);
    fpga.WriteCommonSwitchReg(0x1F208, "InputController", true);
    EXPECT_EQ(counter.writes.load(), 0);
}

TEST(FpgaMemAdapter, CommonSwitchOwnersOnTwoThreadsEndInAgreement)
{
    FpgaMemAdapter& fpga = DriverTestBoard::Window();
    SimRegisterSpace& space = DriverTestBoard::Get().Fpga();
    const unsigned reg = 0x1F300;
    fpga.RegisterCommonSwitchReg(reg, "InputController", false);
    // The second owner registers while the first already writes, as the two controllers do.
    std::thread input(
        [&]
        {
            for (int i = 0; i < 2000; ++i)
            {
                fpga.WriteCommonSwitchReg(reg, "InputController", i % 2 == 0);
            }
            // The last writes are fixed, false here and true in the other thread, so the OR must
            // end at 1 whichever thread finishes last. A register value worked out from old flags
            // and written late could leave 0.
            fpga.WriteCommonSwitchReg(reg, "InputController", false);
        });
    std::thread vpss(
        [&]
        {
            fpga.RegisterCommonSwitchReg(reg, "VpssController", false);
            for (int i = 0; i < 2000; ++i)
            {
                fpga.WriteCommonSwitchReg(reg, "VpssController", i % 3 == 0);
            }
            fpga.WriteCommonSwitchReg(reg, "VpssController", true);
        });
    input.join();
    vpss.join();
    EXPECT_EQ(space.Peek(reg), 1U);
    // With this flag cleared too, 0 shows that the other owner's final false was recorded.
    fpga.WriteCommonSwitchReg(reg, "VpssController", false);
    EXPECT_EQ(space.Peek(reg), 0U);
}

TEST(FpgaMemAdapter, AccessOutsideTheWindowReadsZeroAndDropsTheWrite)
{
    FpgaMemAdapter& fpga = DriverTestBoard::Window();
    SimRegisterSpace& space = DriverTestBoard::Get().Fpga();
    LogCapture log("qvl.drivers.MemAdapter");

    // Four accesses are refused, one log line each: a read just past the end, a write whose four
    // bytes would cross the end, a physical address 4 below the base 0x80000000, and the unaligned
    // write at 0x1F402.
    EXPECT_EQ(fpga.Read(FpgaMemAdapter::FPGA_SIZE), 0U);
    fpga.Write(FpgaMemAdapter::FPGA_SIZE - 2, 1);
    EXPECT_EQ(fpga.ReadPhysicalAddr(0x7FFFFFFC), 0U);
    space.Poke(0x1F400, 0x11);
    fpga.Write(0x1F402, 0x22);
    EXPECT_EQ(space.Peek(0x1F400), 0x11U) << "an unaligned word touches nothing";
    EXPECT_EQ(log.Count("outside window"), 4U);
    EXPECT_EQ(fpga.Read(FpgaMemAdapter::FPGA_SIZE - 4), 0U);
    EXPECT_EQ(log.Count("outside window"), 4U) << "the last word is inside";
}

TEST(MemAdapter, UnmappedWindowReadsZeroDropsWritesAndLogsOnce)
{
    DriverTestBoard::Get();
    LogCapture log("qvl.drivers.MemAdapter");
    // The board's MapWindow returns null for this base, which leaves the adapter without a window.
    MemAdapter window(DriverTestBoard::UNMAPPED_BASE, 4096);
    EXPECT_FALSE(window.IsValid());
    EXPECT_EQ(window.Read(0), 0U);
    window.Write(4, 1);
    EXPECT_EQ(window.Read(4), 0U);
    EXPECT_EQ(window.ReadPhysicalAddr(DriverTestBoard::UNMAPPED_BASE), 0U);
    // Four accesses went to the window, yet the message appears once.
    EXPECT_EQ(log.Count("is not mapped"), 1U);
}

TEST(MemAdapter, PlainWindowOutsideTheFpgaKeepsItsWords)
{
    // A DDR buffer window: plain memory with the physical address as its base.
    DriverTestBoard::Get();
    MemAdapter window(0x60000000, 8192);
    ASSERT_TRUE(window.IsValid());
    // 8188 is 8192 - 4, the last whole word; 8192 is the first offset past the end.
    window.Write(8188, 0xA5A5A5A5);
    EXPECT_EQ(window.ReadPhysicalAddr(0x60000000 + 8188), 0xA5A5A5A5U);
    EXPECT_EQ(window.Read(8192), 0U);
}
