#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "drivers/i2c/I2cCommunicator.h"
#include "hw/HardwareSeam.h"
#include "sim/SimBoard.h"
#include "testing/LogCapture.h"
#include "testing/TestBoardRoot.h"

namespace
{

// The bus layer on the simulated board as the daemon meets it: a copy of the board tree,
// the board installed in the seam, the chips of its description on the two buses.
class I2cSimBoardTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_Board = std::make_unique<SimBoard>(m_Root.Root());
        ASSERT_TRUE(m_Board->Start());
        HW::CHardwareSeam::Install(m_Board.get());
    }
    void TearDown() override
    {
        HW::CHardwareSeam::Install(nullptr);
        m_Board.reset();
    }

    TestBoardRoot m_Root{TestBoardRoot::Tree_e::SimulatedBoard, "qvl-i2c-board"};
    std::unique_ptr<SimBoard> m_Board;
};

TEST_F(I2cSimBoardTest, ChipRegistersThroughTheCommunicators)
{
    I2cCommunicator bus0("/dev/i2c-0");
    I2cCommunicator bus1("/dev/i2c-1");

    // Bank 0xE1 of the receiver, register 0x05, opened by 0xEE of the home bank 0xE0 as the
    // chip drivers bracket it; then read it back after a bank change.
    EXPECT_EQ(bus1.I2cWriteRegister(0x43, 0xFF, 0xE0), 0);
    EXPECT_EQ(bus1.I2cWriteRegister(0x43, 0xEE, 0x01), 0);
    EXPECT_EQ(bus1.I2cWriteRegister(0x43, 0xFF, 0xE1), 0);
    EXPECT_EQ(bus1.I2cWriteRegister(0x43, 0x05, 0x5A), 0);
    EXPECT_EQ(bus1.I2cWriteRegister(0x43, 0xFF, 0xE0), 0);
    const nlohmann::json reply =
        m_Board->HandleControl({{"model", "lt8668sx"}, {"op", "i2c.read"}, {"register", 0xE105}});
    EXPECT_EQ(reply.value("value", -1), 0x5A) << reply.dump();
    unsigned char value = 0;
    EXPECT_EQ(bus1.I2cWriteRegister(0x43, 0xFF, 0xE1), 0);
    EXPECT_EQ(bus1.I2cReadRegister(0x43, 0x05, &value), 0);
    EXPECT_EQ(value, 0x5A);

    // The transmitter sits on the other bus; nothing answers there at the receiver's address.
    EXPECT_EQ(bus0.I2cWriteRegister(0x2B, 0xFF, 0x80), 0);
    LogCapture log("qvl.drivers.i2c.I2cBusAccess");
    EXPECT_EQ(bus0.I2cReadRegister(0x43, 0x00, &value), -1);
    EXPECT_EQ(log.Lines(), std::vector<std::string>{
                               "i2c_read(): i2c0_read address[0x43]:read offset 0 error,ret = ffffffff"});
}

}  // namespace
