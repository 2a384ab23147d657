/*
 * Drives the simulated I2C bus with message lists and checks the result through Peek, Bank and
 * NackCount. The fixture puts a banked chip at 0x2B and a flat one at 0x35 on one bus. A write
 * message carries a register number and then data; a read continues from the register last set.
 * The last test attaches a subclass whose register overrides answer instead of the stored bytes.
 */
#include <gtest/gtest.h>

#include "sim/SimI2cBus.h"
#include "sim/SimI2cDevice.h"

namespace
{

using Messages = std::vector<HW::I2cMessage>;

class SimI2cTest : public ::testing::Test
{
protected:
    SimI2cTest() : m_bus("/dev/i2c-0"), m_banked("banked"), m_flat("flat", std::nullopt)
    {
        EXPECT_TRUE(m_bus.AddDevice(0x2B, &m_banked));
        EXPECT_TRUE(m_bus.AddDevice(0x35, &m_flat));
    }

    std::vector<uint8_t> ReadBack(uint16_t address, uint8_t reg, size_t length)
    {
        // The one-byte write only sets the register pointer; Transfer then fills the read message
        // in place, its size deciding how many bytes are read.
        Messages messages{{address, false, {reg}}, {address, true, std::vector<uint8_t>(length)}};
        EXPECT_TRUE(m_bus.Transfer(messages));
        return messages[1].data;
    }

    SimI2cBus m_bus;
    SimI2cDevice m_banked;
    SimI2cDevice m_flat;
};

TEST_F(SimI2cTest, RegistersAutoIncrementWithinTheSelectedBank)
{
    // The bank forms the high byte of the full address: bank 0x80 with register 0x10 is 0x8010, so
    // the three bytes land at 0x8010 to 0x8012.
    Messages select{{0x2B, false, {0xFF, 0x80}}, {0x2B, false, {0x10, 0xA1, 0xA2, 0xA3}}};
    ASSERT_TRUE(m_bus.Transfer(select));
    EXPECT_EQ(m_banked.Bank(), 0x80);
    EXPECT_EQ(m_banked.Peek(0x8010), 0xA1);
    EXPECT_EQ(m_banked.Peek(0x8012), 0xA3);
    EXPECT_EQ(m_banked.Peek(0x0010), 0x00);
    // ReadBack sends no bank, so this relies on 0x80 staying selected across transfers.
    EXPECT_EQ(ReadBack(0x2B, 0x11, 2), (std::vector<uint8_t>{0xA2, 0xA3}));
    // The bank register is reachable from every bank and reads back the bank.
    EXPECT_EQ(ReadBack(0x2B, 0xFF, 1), (std::vector<uint8_t>{0x80}));

    // A flat chip keeps 0xFF as a plain register.
    Messages flat{{0x35, false, {0xFF, 0x42}}};
    ASSERT_TRUE(m_bus.Transfer(flat));
    EXPECT_EQ(m_flat.Bank(), 0);
    EXPECT_EQ(ReadBack(0x35, 0xFF, 1), (std::vector<uint8_t>{0x42}));
}

TEST_F(SimI2cTest, AbsentChipNacksAndEndsTheTransfer)
{
    Messages messages{{0x2B, false, {0x20, 0x01}}, {0x43, false, {0x20, 0x02}}, {0x2B, false, {0x21, 0x03}}};
    EXPECT_FALSE(m_bus.Transfer(messages));
    EXPECT_EQ(m_banked.Peek(0x20), 0x01);  // before the NACK: done
    EXPECT_EQ(m_banked.Peek(0x21), 0x00);  // after it: never sent
    EXPECT_EQ(m_bus.NackCount(), 1u);

    Messages probe{{0x43, true, std::vector<uint8_t>(1)}};
    EXPECT_FALSE(m_bus.Transfer(probe));
    m_bus.RemoveDevice(0x2B);
    Messages gone{{0x2B, false, {}}};
    EXPECT_FALSE(m_bus.Transfer(gone));
    // One NACK for each failed transfer: the list cut short at 0x43, the probe read, and the empty
    // write to the removed chip.
    EXPECT_EQ(m_bus.NackCount(), 3u);
}

TEST_F(SimI2cTest, AddressesAreSevenBitAndUnique)
{
    SimI2cDevice other("other");
    EXPECT_FALSE(m_bus.AddDevice(0x2B, &other));
    // 0x80 needs an eighth bit; 0x7F is the highest address that fits in seven.
    EXPECT_FALSE(m_bus.AddDevice(0x80, &other));
    EXPECT_TRUE(m_bus.AddDevice(0x7F, &other));
}

// A chip model extends the register file: a read-only id and a FIFO register.
class FifoChip : public SimI2cDevice
{
public:
    FifoChip() : SimI2cDevice("fifo") {}
    uint8_t ReadRegister(uint16_t address) override
    {
        if (address == 0x8000)
            return 0x17;
        // Reading has a side effect here: each read takes the next value, so a repeated read
        // differs.
        if (address == 0x805F)
            return m_next++;
        return SimI2cDevice::ReadRegister(address);
    }
    void WriteRegister(uint16_t address, uint8_t value) override
    {
        if (address != 0x8000)
            SimI2cDevice::WriteRegister(address, value);
    }
    uint8_t m_next = 0;
};

TEST_F(SimI2cTest, ChipModelsOverrideRegisterAccess)
{
    FifoChip chip;
    ASSERT_TRUE(m_bus.AddDevice(0x43, &chip));
    // The write of 0x99 to 0x8000 is acknowledged but dropped by the override, so the transfer
    // succeeds and the id still reads 0x17.
    Messages select{{0x43, false, {0xFF, 0x80}}, {0x43, false, {0x00, 0x99}}};
    ASSERT_TRUE(m_bus.Transfer(select));
    EXPECT_EQ(ReadBack(0x43, 0x00, 1), (std::vector<uint8_t>{0x17}));
    EXPECT_EQ(ReadBack(0x43, 0x5F, 1), (std::vector<uint8_t>{0x00}));
    EXPECT_EQ(ReadBack(0x43, 0x5F, 1), (std::vector<uint8_t>{0x01}));
}

}  // namespace
