#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "hw/CDevMemWindow.h"
#include "hw/CI2cDevBus.h"
#include "hw/CUioInterruptLine.h"
#include "hw/HardwareSeam.h"
#include "testing/TestBoardRoot.h"

namespace
{

// A board root of its own per test, with device nodes standing in as plain files/FIFOs.
class HardwareSeamTest : public ::testing::Test
{
protected:
    void SetUp() override { std::filesystem::create_directories(m_root + "/dev"); }
    void TearDown() override { HW::CHardwareSeam::Install(nullptr); }
    void MakeFile(const std::string& path, size_t size) { m_board.Write(path, std::string(size, '\0')); }

    TestBoardRoot m_board{TestBoardRoot::Tree_e::Empty, "qvl-hw"};
    const std::string m_root = m_board.Root();
};

TEST_F(HardwareSeamTest, WindowMapsTheMemDeviceAtThePhysicalOffset)
{
    MakeFile("/dev/mem", 3 * 4096);
    // An offset that is not page-aligned, as a register block inside a page can be.
    auto window = HW::CHardwareSeam::MapWindow("/dev/mem", 0x1010, 0x100);
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->Size(), 0x100u);
    ASSERT_NE(window->Data(), nullptr);
    window->Write32(4, 0xA5B6C7D8);
    EXPECT_EQ(window->Read32(4), 0xA5B6C7D8u);

    uint32_t stored = 0;
    const int fd = ::open((m_root + "/dev/mem").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pread(fd, &stored, sizeof(stored), 0x1014), static_cast<ssize_t>(sizeof(stored)));
    ::close(fd);
    EXPECT_EQ(stored, 0xA5B6C7D8u);

    // Outside the window or unaligned: 0 and dropped, never a fault.
    for (const size_t offset : {size_t{0x100}, size_t{0xFE}, size_t{0x1000000}, size_t{2}})
    {
        window->Write32(offset, 0xFFFFFFFF);
        EXPECT_EQ(window->Read32(offset), 0u) << offset;
    }
}

TEST_F(HardwareSeamTest, WindowRefusesWhatCannotBeMapped)
{
    MakeFile("/dev/mem", 4096);
    EXPECT_EQ(HW::CHardwareSeam::MapWindow("/dev/mem", 0, 8192), nullptr);  // past the end: SIGBUS otherwise
    EXPECT_EQ(HW::CHardwareSeam::MapWindow("/dev/mem", 8192, 4), nullptr);
    EXPECT_EQ(HW::CHardwareSeam::MapWindow("/dev/missing", 0, 4), nullptr);
    EXPECT_EQ(HW::CHardwareSeam::MapWindow("/../../etc/passwd", 0, 4), nullptr);
}

TEST_F(HardwareSeamTest, UioWaitReadsTheCountAndTimesOut)
{
    ASSERT_EQ(::mkfifo((m_root + "/dev/uio4").c_str(), 0600), 0);
    auto line = HW::CHardwareSeam::OpenInterrupt("/dev/uio4");
    ASSERT_NE(line, nullptr);
    uint32_t count = 99;
    EXPECT_EQ(line->Wait(5, count), 0);
    EXPECT_EQ(count, 99u);

    // The FIFO's other end plays the kernel: it hands over the count.
    const int kernel = ::open((m_root + "/dev/uio4").c_str(), O_RDWR);
    ASSERT_GE(kernel, 0);
    const uint32_t seven = 7;
    ASSERT_EQ(::write(kernel, &seven, sizeof(seven)), static_cast<ssize_t>(sizeof(seven)));
    EXPECT_EQ(line->Wait(1000, count), 1);
    EXPECT_EQ(count, 7u);

    // Re-arming writes the 32-bit 1 the UIO driver expects.
    ASSERT_TRUE(line->Enable());
    uint32_t written = 0;
    ASSERT_EQ(::read(kernel, &written, sizeof(written)), static_cast<ssize_t>(sizeof(written)));
    EXPECT_EQ(written, 1u);
    ::close(kernel);
}

TEST_F(HardwareSeamTest, I2cBusFailsCleanlyOffAnAdapter)
{
    EXPECT_EQ(HW::CHardwareSeam::OpenI2cBus("/dev/i2c-0"), nullptr);
    MakeFile("/dev/i2c-0", 0);  // not an i2c-dev node: the ioctl is refused
    auto bus = HW::CHardwareSeam::OpenI2cBus("/dev/i2c-0");
    ASSERT_NE(bus, nullptr);
    std::vector<HW::I2cMessage> messages{{0x2B, false, {0x00}}, {0x2B, true, std::vector<uint8_t>(4)}};
    EXPECT_FALSE(bus->Transfer(messages));
    std::vector<HW::I2cMessage> none;
    EXPECT_FALSE(bus->Transfer(none));
    std::vector<HW::I2cMessage> tenBit{{0x80, false, {0x00}}};
    EXPECT_FALSE(bus->Transfer(tenBit));
}

// An installed board serves every call; nothing falls through to the device nodes.
class RecordingBoard : public HW::IBoardModel
{
public:
    std::unique_ptr<HW::IRegisterWindow> MapWindow(const std::string& device, uint64_t physical,
                                                   size_t) override
    {
        calls.push_back("map " + device + " " + std::to_string(physical));
        return nullptr;
    }
    std::unique_ptr<HW::II2cBus> OpenI2cBus(const std::string& device) override
    {
        calls.push_back("i2c " + device);
        return nullptr;
    }
    std::unique_ptr<HW::IInterruptLine> OpenInterrupt(const std::string& device) override
    {
        calls.push_back("uio " + device);
        return nullptr;
    }
    std::vector<std::string> calls;
};

TEST_F(HardwareSeamTest, InstalledBoardServesEveryCall)
{
    MakeFile("/dev/mem", 4096);
    RecordingBoard board;
    HW::CHardwareSeam::Install(&board);
    EXPECT_EQ(HW::CHardwareSeam::Board(), &board);
    EXPECT_EQ(HW::CHardwareSeam::MapWindow("/dev/mem", 0, 4), nullptr);
    EXPECT_EQ(HW::CHardwareSeam::OpenI2cBus("/dev/i2c-1"), nullptr);
    EXPECT_EQ(HW::CHardwareSeam::OpenInterrupt("/dev/uio4"), nullptr);
    EXPECT_EQ(board.calls, (std::vector<std::string>{"map /dev/mem 0", "i2c /dev/i2c-1", "uio /dev/uio4"}));

    HW::CHardwareSeam::Install(nullptr);
    EXPECT_NE(HW::CHardwareSeam::MapWindow("/dev/mem", 0, 4), nullptr);
    EXPECT_EQ(board.calls.size(), 3u);
}

std::string Names(const std::vector<HW::NetworkAdapter>& adapters)
{
    std::string text;
    for (const auto& adapter : adapters)
        text += adapter.name + " ";
    return text;
}

// A model board never shows the host's network: one that does not say has no adapter and no
// name. Without a board the system's eth* interfaces count, VLANs and others left out.
TEST_F(HardwareSeamTest, NetworkAdaptersComeFromTheBoardOrTheSystem)
{
    RecordingBoard board;
    HW::CHardwareSeam::Install(&board);
    EXPECT_TRUE(HW::CHardwareSeam::NetworkAdapters().empty());
    EXPECT_EQ(HW::CHardwareSeam::HostName(), "");

    HW::CHardwareSeam::Install(nullptr);
    for (const char* name : {"eth10", "lo", "eth2", "eth0.5", "eth0", "wlan0"})
        std::filesystem::create_directories(m_root + "/sys/class/net/" + name);
    EXPECT_EQ(Names(HW::CHardwareSeam::NetworkAdapters()), "eth0 eth2 eth10 ");
    EXPECT_FALSE(HW::CHardwareSeam::HostName().empty());
}

}  // namespace
