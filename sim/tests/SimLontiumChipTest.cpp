#include <gtest/gtest.h>

#include <vector>

#include "sim/SimI2cBus.h"
#include "sim/models/SimLontiumChip.h"
#include "sim/models/SimNca9555.h"

namespace
{

using Operation = SimLontiumFlash::Operation;

// Drives the chip as an i2c-dev master would: register writes and register reads.
class SimLontiumChipTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(m_Bus.AddDevice(0x43, &m_Chip)); }
    void TearDown() override { m_Bus.RemoveAll(); }

    bool Write(std::vector<uint8_t> bytes)
    {
        std::vector<HW::I2cMessage> messages{{0x43, false, std::move(bytes)}};
        return m_Bus.Transfer(messages);
    }
    void Set(uint8_t reg, uint8_t value) { ASSERT_TRUE(Write({reg, value})); }
    std::vector<uint8_t> Read(uint8_t reg, size_t length)
    {
        std::vector<HW::I2cMessage> messages{{0x43, false, {reg}},
                                             {0x43, true, std::vector<uint8_t>(length)}};
        EXPECT_TRUE(m_Bus.Transfer(messages));
        return messages[1].data;
    }
    void Program(uint32_t address, std::vector<uint8_t> bytes, bool enable = true)
    {
        if (enable)
            Set(0x5A, 0x04);
        Set(0x5E, SimLontiumFlash::kPathWrite);
        Set(0x5A, 0x20);
        Set(0x58, SimLontiumFlash::kPortsToFifo);
        bytes.insert(bytes.begin(), 0x59);
        ASSERT_TRUE(Write(bytes));
        Set(0x5B, static_cast<uint8_t>(address >> 16));
        Set(0x5C, static_cast<uint8_t>(address >> 8));
        Set(0x5D, static_cast<uint8_t>(address));
        Set(0x5A, 0x10);
    }

    SimI2cBus m_Bus{"/dev/i2c-1"};
    SimLontiumChip m_Chip{"lt8668sx", {0xE0, 512 * 1024, 0xE100, {0x19, 0x01}}};
};

TEST_F(SimLontiumChipTest, OtherBanksOnlyWhileOpenedAndChipIdReadOnly)
{
    EXPECT_EQ(m_Chip.Bank(), 0xE0);
    Set(0xFF, 0xE1);
    EXPECT_EQ(Read(0x00, 2), (std::vector<uint8_t>{0, 0}));  // closed: the firmware owns the bank
    Set(0x10, 0x33);
    EXPECT_EQ(m_Chip.Peek(0xE110), 0);

    Set(0xFF, 0xE0);
    Set(0xEE, 0x01);
    Set(0xFF, 0xE1);
    EXPECT_EQ(Read(0x00, 2), (std::vector<uint8_t>{0x19, 0x01}));
    Set(0x00, 0x55);
    Set(0x10, 0x33);
    EXPECT_EQ(m_Chip.Peek(0xE100), 0x19);
    EXPECT_EQ(m_Chip.Peek(0xE110), 0x33);
    Set(0xFF, 0xE0);
    Set(0xEE, 0x00);
    EXPECT_FALSE(m_Chip.BanksOpen());
}

TEST_F(SimLontiumChipTest, FlashKeepsEraseAndWriteEnableRules)
{
    Set(0xEE, 0x01);
    m_Chip.Flash().Load(0x1000, std::vector<uint8_t>(32, 0x0F));
    // Without write enable nothing is programmed or erased.
    Program(0x1000, std::vector<uint8_t>(32, 0xF0), false);
    Set(0x5A, 0x02);
    EXPECT_TRUE(m_Chip.Flash().Operations().empty());
    // Programming only clears bits: without an erase 0x0F & 0xF3 = 0x03.
    Program(0x1000, std::vector<uint8_t>(32, 0xF3));
    EXPECT_EQ(m_Chip.Flash().Read(0x1000, 1)[0], 0x03);
    // A sector erase clears the 4 KiB sector around the address.
    Set(0x5A, 0x04);
    Set(0x5D, 0x20);
    Set(0x5A, 0x02);
    EXPECT_EQ(m_Chip.Flash().Read(0x1000, 32), std::vector<uint8_t>(32, 0xFF));
    EXPECT_EQ(m_Chip.Flash().Operations().back(), (Operation{Operation::SECTOR_ERASE, 0x1000, 4096}));

    // Reading back: the block read of the port 0x5F drains the FIFO, no auto-increment.
    std::vector<uint8_t> page(32);
    for (size_t i = 0; i < page.size(); ++i)
        page[i] = static_cast<uint8_t>(i * 7);
    Program(0x1000, page);
    Set(0x5E, SimLontiumFlash::kPathRead);
    Set(0x5A, 0x20);
    Set(0x5A, 0x10);
    EXPECT_EQ(Read(0x5F, 32), page);
    EXPECT_EQ(Read(0x5F, 1), std::vector<uint8_t>{0xFF});
}

// The flash controller answers only inside the 0xEE bracket, and its data ports reach the
// FIFO only while 0x58 connects them.
TEST_F(SimLontiumChipTest, FlashControllerNeedsTheBracketAndItsPort)
{
    const std::vector<uint8_t> page(32, 0x5A);
    Program(0x2000, page);  // banks closed: the firmware owns the controller
    EXPECT_TRUE(m_Chip.Flash().Operations().empty());
    EXPECT_EQ(m_Chip.Flash().Read(0x2000, 32), std::vector<uint8_t>(32, 0xFF));

    Set(0xEE, 0x01);
    Set(0x5A, 0x04);
    Set(0x5E, SimLontiumFlash::kPathWrite);
    Set(0x5A, 0x20);
    Set(0x58, 0x00);  // the data port takes a setting, not FIFO bytes
    std::vector<uint8_t> block = page;
    block.insert(block.begin(), 0x59);
    ASSERT_TRUE(Write(block));
    Set(0x5D, 0x00);
    Set(0x5C, 0x20);
    Set(0x5A, 0x10);
    EXPECT_EQ(m_Chip.Flash().Read(0x2000, 32), std::vector<uint8_t>(32, 0xFF));

    Program(0x2000, page);
    EXPECT_EQ(m_Chip.Flash().Read(0x2000, 32), page);
    Set(0x5E, SimLontiumFlash::kPathRead);
    Set(0x5A, 0x20);
    Set(0x5A, 0x10);
    Set(0x58, 0x00);
    EXPECT_EQ(Read(0x5F, 32), std::vector<uint8_t>(32, 0x00)) << "port not connected";
    Set(0x58, SimLontiumFlash::kPortsToFifo);
    Set(0xEE, 0x00);
    EXPECT_EQ(Read(0x5F, 32), std::vector<uint8_t>(32, 0x00)) << "bracket closed";
    Set(0xEE, 0x01);
    EXPECT_EQ(Read(0x5F, 32), page);
}

TEST(SimValueTypes, PrintReadablyInTestFailures)
{
    EXPECT_EQ(::testing::PrintToString(Operation{Operation::SECTOR_ERASE, 0x1000, 4096}),
              "sector erase 0x1000+4096");
    EXPECT_EQ(::testing::PrintToString(Operation{Operation::PROGRAM, 0x20, 3}), "program 0x20+3");
    EXPECT_EQ(::testing::PrintToString(SimNca9555::Access{true, 0x02, 0x10}), "write 0x02=0x10");
    EXPECT_EQ(::testing::PrintToString(SimNca9555::Access{false, 0x00, 0xff}), "read 0x00=0xff");
}

}  // namespace
