// Declared memory regions: DDR that drivers map and models reach by physical address, one set of
// bytes whichever way it is reached.
#include <algorithm>
#include <filesystem>

#include <gtest/gtest.h>

#include "sim/SimRunPolicy.h"
#include "sim/tests/SimBoardFixture.h"
#include "testing/TestBoardRoot.h"

namespace
{

constexpr uint64_t kBase = 0x40000000;
constexpr uint64_t kSize = 0x200000;

const nlohmann::json kRegions = {{{"name", "cma"}, {"base", "0x40000000"}, {"size", "0x200000"}},
                                 {{"name", "ring"}, {"base", "0x87B000000"}, {"size", "0x3000"}}};

class SimBoardMemoryTest : public SimBoardFixture
{
protected:
    bool Start(const nlohmann::json& memory)
    {
        WriteDescription({{"fpga", {{"base", "0x80000000"}, {"size", "0x20000000"}}},
                          {"windows", {{{"name", "mac0"}, {"base", "0xFF0B0000"}, {"size", "0x1000"}}}},
                          {"memory", memory}});
        m_board = std::make_unique<SimBoard>(m_root);
        return m_board->Start();
    }
};

TEST_F(SimBoardMemoryTest, MappingsAndModelsShareTheRegionsBytes)
{
    ASSERT_TRUE(Start(kRegions));
    auto whole = m_board->MapWindow("/dev/mem", kBase, kSize);
    auto inner = m_board->MapWindow("/dev/mem", kBase + 0x11000, 0x1000);
    ASSERT_NE(whole, nullptr);
    ASSERT_NE(inner, nullptr);
    ASSERT_NE(whole->Data(), nullptr);

    // Written through one mapping, seen through a second one that starts elsewhere, and by a
    // model at the physical address.
    whole->Write32(0x11008, 0xC0DEC0DE);
    EXPECT_EQ(inner->Read32(0x8), 0xC0DEC0DEu);
    uint8_t* model = m_board->Memory(kBase + 0x11008, 4);
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(model[0], 0xDE);
    model[3] = 0x5A;
    EXPECT_EQ(whole->Read32(0x11008), 0x5ADEC0DEu);

    // One sparse file per region, none per mapping; the last page is reachable.
    EXPECT_EQ(std::filesystem::file_size(m_root + "/var/sim/region-cma.bin"), kSize);
    EXPECT_FALSE(std::filesystem::exists(m_root + "/var/sim/mem-40011000.bin"));
    EXPECT_NE(m_board->Memory(kBase + kSize - 4, 4), nullptr);
    auto ring = m_board->MapWindow("/dev/mem", 0x87B001000, 0x2000);
    ASSERT_NE(ring, nullptr);
    ring->Write32(0x1FFC, 7);
    EXPECT_EQ(m_board->Memory(0x87B002FFC, 4)[0], 7);

    // Ranges that leave a region are refused, never half-served.
    EXPECT_EQ(m_board->Memory(kBase + kSize - 4, 8), nullptr);
    EXPECT_EQ(m_board->Memory(kBase - 4, 8), nullptr);
    EXPECT_EQ(m_board->Memory(kBase, 0), nullptr);
    EXPECT_EQ(m_board->Memory(0x10000000, 4), nullptr);
    EXPECT_EQ(m_board->MapWindow("/dev/mem", kBase + kSize - 0x1000, 0x2000), nullptr);
    EXPECT_EQ(m_board->MapWindow("/dev/mem", kBase - 0x1000, 0x2000), nullptr);

    const nlohmann::json list = m_board->HandleControl({{"op", "list"}});
    ASSERT_EQ(list["memory"].size(), 2u);
    EXPECT_EQ(list["memory"][0], (nlohmann::json{{"name", "cma"}, {"base", kBase}, {"size", kSize}}));

    // The bytes outlive a board restart, as the other window files do; a driver's mapping stays valid.
    m_board->Stop();
    EXPECT_EQ(inner->Read32(0x8), 0x5ADEC0DEu);
    ASSERT_TRUE(m_board->Start());
    EXPECT_EQ(m_board->Memory(kBase + 0x11008, 4)[3], 0x5A);
}

TEST_F(SimBoardMemoryTest, StartRefusesBadRegions)
{
    const nlohmann::json bad[] = {
        "cma",
        {{{"base", "0x40000000"}, {"size", "0x1000"}}},
        {{{"name", "Cma"}, {"base", "0x40000000"}, {"size", "0x1000"}}},
        {{{"name", "../cma"}, {"base", "0x40000000"}, {"size", "0x1000"}}},
        {{{"name", "cma"}, {"size", "0x1000"}}},
        {{{"name", "cma"}, {"base", "0x40000000"}, {"size", 0}}},
        {{{"name", "cma"}, {"base", "0x40000800"}, {"size", "0x1000"}}},
        {{{"name", "cma"}, {"base", "0x40000000"}, {"size", "0x1800"}}},
        {{{"name", "cma"}, {"base", "0xFFFFFFFFFFFFF000"}, {"size", "0x2000"}}},
        {{{"name", "cma"}, {"base", "0x7FFFF000"}, {"size", "0x2000"}}},
        {{{"name", "cma"}, {"base", "0xFF0B0000"}, {"size", "0x1000"}}},
        {{{"name", "cma"}, {"base", "0x40000000"}, {"size", "0x2000"}},
         {{"name", "dma"}, {"base", "0x40001000"}, {"size", "0x1000"}}},
        {{{"name", "cma"}, {"base", "0x40000000"}, {"size", "0x1000"}},
         {{"name", "cma"}, {"base", "0x50000000"}, {"size", "0x1000"}}},
    };
    for (const auto& memory : bad)
        EXPECT_FALSE(Start(memory)) << memory.dump();
    EXPECT_TRUE(Start(kRegions));
}

// The shipped board: the codec unit's contiguous memory lies below 4 GiB (capture hands 32-bit
// plane addresses to the frame writer) and outside the FPGA block, and is as large as the kernel
// says its CMA is; the frame writer's safe buffer and the compressed-video ring are one region.
TEST_F(SimBoardMemoryTest, ShippedBoardDeclaresItsMemoryRegions)
{
    CopyShippedDescription();
    m_board = std::make_unique<SimBoard>(m_root);
    ASSERT_TRUE(m_board->Start());
    const nlohmann::json memory = m_board->HandleControl({{"op", "list"}})["memory"];
    ASSERT_GE(memory.size(), 2u);
    const uint64_t cmaBase = memory[0]["base"];
    const uint64_t cmaSize = memory[0]["size"];
    EXPECT_LE(cmaBase + cmaSize, 0x100000000u);
    EXPECT_TRUE(cmaBase + cmaSize <= m_board->FpgaBase() || cmaBase >= m_board->FpgaBase() + 0x20000000u);
    std::ifstream meminfo(TestBoardRoot::SimulatedBoardDir() + "/proc/meminfo");
    std::string line;
    uint64_t cmaTotalKb = 0;
    while (std::getline(meminfo, line))
    {
        if (line.rfind("CmaTotal:", 0) == 0)
            cmaTotalKb = std::stoull(line.substr(9));
    }
    EXPECT_EQ(cmaSize, cmaTotalKb * 1024);
    EXPECT_EQ(memory[1],
              (nlohmann::json{{"name", "codec-ddr"}, {"base", 0x87B000000u}, {"size", 0x3000000u}}));
    // The on-screen display's overlay buffer, which the output frame model reads.
    EXPECT_NE(std::find(memory.begin(), memory.end(),
                        nlohmann::json{{"name", "osd-ddr"}, {"base", 0x878C00000u}, {"size", 0x900000u}}),
              memory.end());
    // The FPGA's Dante window, which the Dante controllers and the audio interface model share.
    EXPECT_NE(std::find(memory.begin(), memory.end(),
                        nlohmann::json{{"name", "dante"}, {"base", 0xB0000000u}, {"size", 0x40000u}}),
              memory.end());
    // The thumbnail capture buffer.
    EXPECT_NE(std::find(memory.begin(), memory.end(),
                        nlohmann::json{{"name", "preview"}, {"base", 0x87E000000u}, {"size", 0x2000000u}}),
              memory.end());
    for (const char* node : {"/dev/allegroIP", "/dev/allegroDecodeIP", "/dev/xlnxsync0"})
        EXPECT_TRUE(std::filesystem::is_regular_file(TestBoardRoot::SimulatedBoardDir() + node)) << node;

    // A daemon on this board hands the codec unit that region, and its failure-switch folder.
    const SimRunPolicy modelRun;
    EXPECT_EQ(modelRun.codecUnit.memoryBase, cmaBase);
    EXPECT_EQ(modelRun.codecUnit.memorySize, cmaSize);
    EXPECT_EQ(modelRun.codecUnit.failureFolder, "/var/lib/qvl-sim/codecunit/");
}

}  // namespace
