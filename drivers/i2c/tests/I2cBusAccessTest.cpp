/*
 * Tests the I2C bus layer and the communicator over a fake board placed in the hardware seam.
 * Opening a bus asks the board for a fake bus, which answers at one address and records every
 * message list under its path in a log owned by the board. The tests compare that record, the
 * return codes and the exact error lines. The board must be installed before a communicator is
 * built, since the constructor opens the bus, and the communicators are locals so that they close
 * their buses before the board goes. The bus records are process-wide and outlive a single test.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <log4cpp/OstreamAppender.hh>

#include "drivers/i2c/I2cBusAccess.h"
#include "drivers/i2c/I2cCommunicator.h"
#include "hw/HardwareSeam.h"
#include "testing/LogCapture.h"

namespace
{

const char* const kBusLog = "qvl.drivers.i2c.I2cBusAccess";

// What the fake buses saw, per bus path.
struct BusLog
{
    // Guards the transfers map only. The two counters below are atomics, so looking for an overlap
    // does not itself hold the threads apart.
    std::mutex mutex;
    // Path to transfers in call order; each transfer is its list of messages, stored after the
    // reads have been filled in.
    std::map<std::string, std::vector<std::vector<HW::I2cMessage>>> transfers;
    std::atomic<int> inFlight{0};
    // Set once and not cleared, so a single overlap anywhere in a run is still visible after the
    // threads have been joined.
    std::atomic<bool> overlapped{false};
};

// A bus whose only device answers at 0x50: reads return 0xA0, 0xA1, ... and any other
// address is not acknowledged.
class FakeBus : public HW::II2cBus
{
public:
    // Keeps a reference to the board's log, so the board must outlive every bus it hands out.
    FakeBus(std::string path, BusLog& log) : m_Path(std::move(path)), m_Log(log) {}

    bool Transfer(std::vector<HW::I2cMessage>& messages) override
    {
        // fetch_add returns the count before the addition: 0 for a lone caller, 1 or more when
        // another transfer has not yet left. The count is shared by all buses of the board, so two
        // different buses running at once would also be flagged.
        if (m_Log.inFlight.fetch_add(1) != 0)
            m_Log.overlapped = true;
        bool ok = true;
        for (auto& message : messages)
        {
            // The first message to a foreign address ends the transfer, as a missing acknowledge
            // would; later messages are not looked at.
            if (message.address != kDevice)
            {
                ok = false;
                break;
            }
            // The caller sizes the data to the length it wants, so a request of 4 bytes yields
            // 0xA0 to 0xA3.
            if (message.read)
                for (size_t i = 0; i < message.data.size(); ++i)
                    message.data[i] = static_cast<uint8_t>(0xA0 + i);
        }
        {
            // Failed transfers are recorded too, which lets a test tell a transfer refused by the
            // device from one that never left the bus layer.
            std::lock_guard<std::mutex> lock(m_Log.mutex);
            m_Log.transfers[m_Path].push_back(messages);
        }
        // Leaves the count only after recording, so the whole body counts as time on the bus.
        m_Log.inFlight.fetch_sub(1);
        return ok;
    }

    static constexpr uint16_t kDevice = 0x50;

private:
    std::string m_Path;
    BusLog& m_Log;
};

class FakeBoard : public HW::IBoardModel
{
public:
    std::unique_ptr<HW::IRegisterWindow> MapWindow(const std::string&, uint64_t, size_t) override
    {
        return nullptr;
    }
    std::unique_ptr<HW::II2cBus> OpenI2cBus(const std::string& devicePath) override
    {
        // A null bus is how the seam reports a failed open; i2c_open_bus then leaves the record's
        // fd at -1.
        if (!openable)
            return nullptr;
        return std::make_unique<FakeBus>(devicePath, log);
    }
    std::unique_ptr<HW::IInterruptLine> OpenInterrupt(const std::string&) override { return nullptr; }

    BusLog log;
    bool openable = true;
};

class I2cBusAccessTest : public ::testing::Test
{
protected:
    void SetUp() override { HW::CHardwareSeam::Install(&m_Board); }
    // Takes the board out of the seam while it still exists; the member is destroyed only after
    // TearDown.
    void TearDown() override { HW::CHardwareSeam::Install(nullptr); }

    std::vector<std::vector<HW::I2cMessage>> Transfers(const std::string& path)
    {
        std::lock_guard<std::mutex> lock(m_Board.log.mutex);
        // Returns a copy made under the lock. A path without transfers gives an empty list,
        // because operator[] inserts one.
        return m_Board.log.transfers[path];
    }

    FakeBoard m_Board;
};

std::vector<uint8_t> Bytes(std::initializer_list<int> values)
{
    std::vector<uint8_t> bytes;
    for (int value : values)
        bytes.push_back(static_cast<uint8_t>(value));
    return bytes;
}

TEST_F(I2cBusAccessTest, BusIndexAndHandleLookups)
{
    const struct
    {
        const char* path;
        int index;
    } cases[] = {{"/dev/i2c-0", 0}, {"/dev/i2c-1", 1}, {"/dev/i2c-2", -1},
                 {"", -1},          {nullptr, -1},     {"/dev/i2c-1 ", -1}};
    // The match is exact: a trailing space or an empty path is no bus, and null is refused before
    // strcmp could read it.
    for (const auto& c : cases)
        EXPECT_EQ(i2c_get_index(c.path), c.index) << (c.path ? c.path : "(null)");

    // A byte copy of both records, lock included, to prove below that a refused index changes
    // neither of them.
    I2cHandle before[2];
    memcpy(before, i2c_handles, sizeof before);
    for (int index : {2, -1})
    {
        LogCapture log(kBusLog);
        EXPECT_EQ(i2c_get_handle(index), nullptr);
        EXPECT_EQ(i2c_init_handle(index), -1);
        EXPECT_EQ(log.Lines(), (std::vector<std::string>{
                                   "i2c_get_handle(): Params Error, index = " + std::to_string(index),
                                   "i2c_init_handle(): Params Error, index = " + std::to_string(index)}));
    }
    EXPECT_EQ(memcmp(before, i2c_handles, sizeof before), 0);
    EXPECT_EQ(i2c_get_handle(1), &i2c_handles[1]);
}

TEST_F(I2cBusAccessTest, RegisterTransfersAsTheWireSeesThem)
{
    I2cCommunicator bus("/dev/i2c-1");
    // Fetched for the block operations, which the communicator does not wrap; its constructor has
    // already filled the function pointers.
    I2cHandle* handle = i2c_get_handle(1);

    unsigned char value = 0;
    EXPECT_EQ(bus.I2cWriteRegister(0x50, 0x12, 0x34), 0);
    EXPECT_EQ(bus.I2cReadRegister(0x50, 0x13, &value), 0);
    EXPECT_EQ(value, 0xA0);

    // A block write of 40 bytes sends the first 32.
    std::vector<unsigned char> source(40);
    for (size_t i = 0; i < source.size(); ++i)
        source[i] = static_cast<unsigned char>(i);
    EXPECT_EQ(handle->write_block(handle, 0x50, 0x20, 40, source.data(), I2C_FORCE_ADDRESS), 0);

    // A block read of 4 bytes asks for 4 and writes 4: the buffer is exactly that long,
    // so a longer copy is an AddressSanitizer error.
    auto four = std::make_unique<unsigned char[]>(4);
    EXPECT_EQ(handle->read_block(handle, 0x50, 0x30, 4, four.get(), I2C_FORCE_ADDRESS), 0);
    EXPECT_EQ(std::vector<unsigned char>(four.get(), four.get() + 4), Bytes({0xA0, 0xA1, 0xA2, 0xA3}));
    // A longer request is cut to 32.
    std::vector<unsigned char> block(40, 0x55);
    EXPECT_EQ(handle->read_block(handle, 0x50, 0x40, 40, block.data(), I2C_FORCE_ADDRESS), 0);
    EXPECT_EQ(block[31], 0xA0 + 31);
    // The 0x55 filling survives from index 32 on, so nothing is copied past the cut.
    EXPECT_EQ(block[32], 0x55);

    const auto transfers = Transfers("/dev/i2c-1");
    ASSERT_EQ(transfers.size(), 5u);
    // Byte write: one message, register then value.
    ASSERT_EQ(transfers[0].size(), 1u);
    EXPECT_EQ(transfers[0][0].address, 0x50);
    EXPECT_FALSE(transfers[0][0].read);
    EXPECT_EQ(transfers[0][0].data, Bytes({0x12, 0x34}));
    // Byte read: register, then one byte read back.
    ASSERT_EQ(transfers[1].size(), 2u);
    EXPECT_EQ(transfers[1][0].data, Bytes({0x13}));
    EXPECT_TRUE(transfers[1][1].read);
    EXPECT_EQ(transfers[1][1].data.size(), 1u);
    ASSERT_EQ(transfers[2].size(), 1u);
    // The register byte plus 32 data bytes, so index 32 holds source[31], which is 31.
    ASSERT_EQ(transfers[2][0].data.size(), 33u);
    EXPECT_EQ(transfers[2][0].data[0], 0x20);
    EXPECT_EQ(transfers[2][0].data[32], 31);
    ASSERT_EQ(transfers[3].size(), 2u);
    EXPECT_EQ(transfers[3][1].data.size(), 4u);
    ASSERT_EQ(transfers[4].size(), 2u);
    EXPECT_EQ(transfers[4][1].data.size(), 32u);
}

TEST_F(I2cBusAccessTest, FailuresAreReportedOnceAndLeaveOutputsAlone)
{
    I2cCommunicator bus("/dev/i2c-0");
    I2cHandle* handle = i2c_get_handle(0);
    unsigned char value = 0x77;
    unsigned char message[3] = {1, 2, 3};

    LogCapture log(kBusLog);
    EXPECT_EQ(bus.I2cReadRegister(0x51, 0x05, &value), -1);
    EXPECT_EQ(bus.I2cWriteRegister(0x51, 0x06, 1), -1);
    EXPECT_EQ(bus.I2cReg8bitWrite(0x51, message, 3), -1);
    // Fails on the bus like the call before it, yet returns 0 and logs nothing: five calls, four
    // lines.
    EXPECT_EQ(handle->write_msg_no_ack(handle, 0x51, message, 3), 0);
    // The device at 0x50 would answer, so this -1 comes from the length check alone.
    EXPECT_EQ(bus.I2cReg8bitRead(0x50, message, 0), -1);
    EXPECT_EQ(log.Lines(), (std::vector<std::string>{
                               "i2c_read(): i2c0_read address[0x51]:read offset 5 error,ret = ffffffff",
                               "i2c_write(): i2c0_write address[0x51]:write offset 6 error,ret = ffffffff.",
                               "i2c_write_msg(): i2c0_write_msg address[0x51]: error,ret = ffffffff.",
                               "i2c_receive_msg(): i2c0_read_msg address[0x50]: error,ret = ffffffff."}));
    EXPECT_EQ(value, 0x77);
    // Four transfers reached the bus; the zero-length read did not.
    EXPECT_EQ(Transfers("/dev/i2c-0").size(), 4u);

    EXPECT_EQ(bus.I2cReg8bitRead(0x50, message, 3), 0);
    EXPECT_EQ(std::vector<unsigned char>(message, message + 3), Bytes({0xA0, 0xA1, 0xA2}));
}

TEST_F(I2cBusAccessTest, ClosedOrUnopenedBusFailsCleanly)
{
    // Points at the process-wide record, so it stays valid after the communicator is gone.
    I2cHandle* handle = nullptr;
    {
        I2cCommunicator bus("/dev/i2c-0");
        handle = i2c_get_handle(0);
        EXPECT_GE(handle->fd, 0);
    }
    EXPECT_EQ(handle->fd, -1);
    unsigned char value = 0;
    LogCapture log(kBusLog);
    EXPECT_EQ(handle->read(handle, 0x50, 0, &value, I2C_FORCE_ADDRESS), -1);
    EXPECT_EQ(handle->close_bus(handle), -1);
    EXPECT_EQ(i2c_write(nullptr, 0x50, 0, 0, I2C_FORCE_ADDRESS), -1);
    EXPECT_EQ(log.Lines(), (std::vector<std::string>{"i2c_read(): Params Error, index = 0 fd = -1",
                                                     "i2c_close_bus(): Params Error, index = 0 fd = -1",
                                                     "i2c_write(): Params Error, pI2cHandle = (nil)"}));

    // Must precede the constructor below, which opens the bus. Its destructor adds a further
    // refused close, but only after the lines have been compared.
    m_Board.openable = false;
    log.Clear();
    LogCapture communicatorLog("qvl.i2ccommunicator");
    I2cCommunicator unopened("/dev/i2c-1");
    EXPECT_EQ(unopened.I2cWriteRegister(0x50, 1, 1), -1);
    EXPECT_EQ(log.Lines(), (std::vector<std::string>{"i2c_open_bus(): i2c_dev_open:open[/dev/i2c-1] error.",
                                                     "i2c_write(): Params Error, index = 1 fd = -1"}));
    EXPECT_EQ(communicatorLog.Lines(),
              std::vector<std::string>{"I2cCommunicator(): i2c_open_bus i2c-1 fail to open"});
}

TEST_F(I2cBusAccessTest, TransfersOnOneBusNeverOverlap)
{
    I2cCommunicator bus("/dev/i2c-1");
    auto worker = [&bus](unsigned char reg)
    {
        unsigned char value = 0;
        for (int i = 0; i < 500; ++i)
        {
            EXPECT_EQ(bus.I2cWriteRegister(0x50, reg, static_cast<unsigned char>(i)), 0);
            EXPECT_EQ(bus.I2cReadRegister(0x50, reg, &value), 0);
        }
    };
    std::thread first(worker, 1);
    std::thread second(worker, 2);
    first.join();
    second.join();
    EXPECT_FALSE(m_Board.log.overlapped);
    // Two threads, 500 rounds, a write and a read in each: 2 * 500 * 2 = 2000, so none was lost.
    EXPECT_EQ(Transfers("/dev/i2c-1").size(), 2000u);
}

// Needs no board: the unknown path aborts before the bus is opened, in the child process that
// EXPECT_DEATH runs.
TEST(I2cCommunicatorDeathTest, UnknownBusStopsTheProcess)
{
    // The fatal line goes to the log; the console appender here stands in for the daemon's.
    EXPECT_DEATH(
        {
            log4cpp::Category& category = log4cpp::Category::getInstance("qvl.i2ccommunicator");
            category.addAppender(new log4cpp::OstreamAppender("stderr", &std::cerr));
            I2cCommunicator("/dev/i2c-7");
        },
        "I2cCommunicator\\(\\): /dev/i2c-7 is not a bus of the board: .*m_Index != I2C_FAILURE");
}

}  // namespace
