/*
 * Runs the flash programmers of three bridge chips against simulated chips and checks the flash
 * content, the erase and program operations that led to it and the log. The fixture installs a
 * simulated board behind the hardware seam and opens both I2C buses; the drivers are plain
 * functions that find their bus by index, so the communicators must stay alive while a driver
 * runs. A typical test writes an image file, passes a driver call to Run, which moves the manual
 * clock, and then inspects the chip and m_Output. The upgrade functions return 0 when programmed,
 * 1 when failed or refused and 2 when already up to date.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "drivers/Lt86121exFlash.h"
#include "drivers/Lt8668sxFlash.h"
#include "drivers/Lt9611uxcFlash.h"
#include "drivers/i2c/I2cCommunicator.h"
#include "drivers/tests/LtTestFolder.h"
#include "hw/HardwareSeam.h"
#include "sim/SimI2cBus.h"
#include "sim/SimI2cBusPort.h"
#include "sim/models/SimLontiumChip.h"
#include "testing/LogCapture.h"
#include "testing/ManualClockScope.h"
#include "testing/TestBoardRoot.h"
#include "xp/CClock.h"

namespace
{

using Operation = SimLontiumFlash::Operation;

// The parent of the programmers', their shared steps' and the bus layer's categories.
const char* const kDriversLog = "qvl.drivers";

// Ends each line with a newline, the last one too, so a test can compare the whole output with one
// string or anchor a search at its start.
std::string Joined(const LogCapture& log)
{
    std::string text;
    for (const std::string& line : log.Lines())
        text += line + "\n";
    return text;
}

// The same size and seed give the same bytes on each run. SetUp fills the flash with seed 99, so
// an image made from another seed can't be mistaken for what was there before.
std::vector<uint8_t> RandomFlashBytes(size_t size, unsigned seed)
{
    std::mt19937 generator(seed);
    std::vector<uint8_t> bytes(size);
    for (auto& byte : bytes)
        byte = static_cast<uint8_t>(generator());
    return bytes;
}

// The two buses with the three bridge chips, served through the hardware seam as the
// simulated board serves them.
class ChipBoard : public HW::IBoardModel
{
public:
    ChipBoard()
    {
        m_Buses["/dev/i2c-0"] = std::make_shared<SimI2cBus>("/dev/i2c-0");
        m_Buses["/dev/i2c-1"] = std::make_shared<SimI2cBus>("/dev/i2c-1");
        // The bus takes 7-bit addresses while the register tables carry the 8-bit form: 0x43 here
        // is the 0x86 of the tables, shifted right by one.
        EXPECT_TRUE(m_Buses["/dev/i2c-1"]->AddDevice(0x43, &lt8668sx));
        EXPECT_TRUE(m_Buses["/dev/i2c-0"]->AddDevice(0x4D, &lt86121ex));
        EXPECT_TRUE(m_Buses["/dev/i2c-0"]->AddDevice(0x2B, &lt9611uxc));
    }
    ~ChipBoard() override
    {
        // The buses were given the addresses of chips that are members of this board. Detaching
        // them first keeps a bus that is still shared elsewhere from reaching a destroyed chip.
        for (auto& bus : m_Buses)
            bus.second->RemoveAll();
    }

    // The programmers reach their chips over I2C alone, so this board offers no register windows
    // and no interrupt lines.
    std::unique_ptr<HW::IRegisterWindow> MapWindow(const std::string&, uint64_t, size_t) override
    {
        return nullptr;
    }
    std::unique_ptr<HW::II2cBus> OpenI2cBus(const std::string& devicePath) override
    {
        // Looks the path up with find, since operator[] would add an empty entry for an unknown
        // path. Each open gets a new port on the same shared bus, so all ports of a path see the
        // same chips.
        const auto it = m_Buses.find(devicePath);
        return it == m_Buses.end() ? nullptr : std::make_unique<SimI2cBusPort>(it->second);
    }
    std::unique_ptr<HW::IInterruptLine> OpenInterrupt(const std::string&) override { return nullptr; }

    // The first number is the flash bank that Bank() is compared with, the second the flash size.
    // The receiver needs 512 KB because its EDID lies at 0x070000; with 64 KB the checksum address
    // 0xFFFF is the last byte. The bytes at the end are the chip ID, as the transmitter's "17, 4,
    // 93" in the log shows.
    SimLontiumChip lt8668sx{"lt8668sx", {0xE0, 512 * 1024, 0xE100, {0x19, 0x01}}};
    SimLontiumChip lt86121ex{"lt86121ex", {0xE0, 64 * 1024, 0xE100, {0x19, 0x01, 0xE2}}};
    SimLontiumChip lt9611uxc{"lt9611uxc", {0x80, 64 * 1024, 0x8100, {0x17, 0x04, 0x93}}};

private:
    std::map<std::string, std::shared_ptr<SimI2cBus>> m_Buses;
};

class LtFlashProgrammerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The board must be in place before the communicators are made, because the seam is where
        // their bus devices come from.
        HW::CHardwareSeam::Install(&m_Board);
        m_Bus0 = std::make_unique<I2cCommunicator>("/dev/i2c-0");
        m_Bus1 = std::make_unique<I2cCommunicator>("/dev/i2c-1");
        // Whatever an earlier firmware left: programming must erase before it writes.
        for (SimLontiumChip* chip : {&m_Board.lt8668sx, &m_Board.lt86121ex, &m_Board.lt9611uxc})
            chip->Flash().Load(0, RandomFlashBytes(chip->Flash().Size(), 99));
    }
    void TearDown() override
    {
        // Takes things down in reverse: the communicators go while the board is still installed,
        // and the seam lets go of m_Board before that member is destroyed.
        m_Bus1.reset();
        m_Bus0.reset();
        HW::CHardwareSeam::Install(nullptr);
    }

    // Runs a programming step on its own thread and moves the manual clock until it ends,
    // so its waits of hundreds of milliseconds cost no real time. Returns its result and
    // keeps what the drivers logged (the programmers, their shared steps and the bus
    // layer), one line each.
    int Run(const std::function<int()>& step)
    {
        // Only this flag is read while the worker runs. The plain result is written before it and
        // read after join(), which makes the value visible here.
        std::atomic<bool> done{false};
        int result = -100;
        // The capture starts before the worker and is read after join(), so it misses no line of
        // the step and is not read while the step still logs.
        LogCapture log(kDriversLog);
        std::thread worker(
            [&]
            {
                result = step();
                done = true;
            });
        while (!done)
        {
            // Each turn adds 100 ms of manual time and then gives the worker 200 us of real time,
            // so a 500 ms wait ends after about five turns. The clock also runs on while the step
            // is busy, so a test can only check a lower bound on elapsed time. A step that never
            // returns keeps this loop going forever.
            XP::CClock::Advance(100);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        worker.join();
        // Replaces the output of the previous Run, so check it before starting the next one.
        m_Output = Joined(log);
        return result;
    }

    ManualClockScope m_Manual;  // first in, last out: every step runs on the manual clock
    ChipBoard m_Board;
    std::unique_ptr<I2cCommunicator> m_Bus0;
    std::unique_ptr<I2cCommunicator> m_Bus1;
    LtTestFolder m_Folder;
    // Log of the latest Run only, one newline-terminated line per message.
    std::string m_Output;
};

// The operations expected for a firmware image of this size: two 32 KB erases that cover the 64 KB
// region, one full page per started 32 bytes, and the checksum byte last. 33 bytes give pages at 0
// and 32, five operations in all.
std::vector<Operation> FirmwareOperations(size_t size)
{
    std::vector<Operation> operations{{Operation::BLOCK_ERASE, 0x000000, 32768},
                                      {Operation::BLOCK_ERASE, 0x008000, 32768}};
    for (uint32_t address = 0; address < size; address += 32)
        operations.push_back({Operation::PROGRAM, address, 32});
    // For 65535 bytes the last page starts at 0xFFE0 and also covers 0xFFFF. Its padding there is
    // 0xFF, which leaves the cell erased for this single-byte write.
    operations.push_back({Operation::PROGRAM, 0x00FFFF, 1});
    return operations;
}

// The checksum the chip's boot code expects at 0xFFFF: CRC-8 over the flash as it holds
// the image, 0xFF up to 65535 bytes.
uint8_t ExpectedCrc(const std::vector<uint8_t>& image)
{
    // The CRC covers addresses 0 to 0xFFFE and leaves out its own byte at 0xFFFF. The image must
    // not exceed 65535 bytes, or the copy would run past the vector.
    std::vector<uint8_t> flash(65535, 0xFF);
    std::copy(image.begin(), image.end(), flash.begin());
    return static_cast<uint8_t>(lt_crc_calc(flash.data(), flash.size(), 8, 0x31, 0, 0, false, false));
}

// Both E0-bank chips program firmware alike: pages, the last one padded with 0xFF, then the
// checksum byte at 0xFFFF; the second case is the largest image the checksum allows.
TEST_F(LtFlashProgrammerTest, FirmwarePagesAndChecksum)
{
    const struct
    {
        const char* name;
        SimLontiumChip& chip;
        size_t size;
    } cases[] = {
        {"lt8668sx", m_Board.lt8668sx, 33},
        {"lt8668sx", m_Board.lt8668sx, 65535},
        {"lt86121ex", m_Board.lt86121ex, 33},
    };
    // Must differ from the version the chip's registers report, or the upgrade returns 2 and
    // programs nothing.
    const char version[2] = {2, 0};
    for (const auto& c : cases)
    {
        // The receiver is used by two cases on the same board, so the operations of the first must
        // not count for the second.
        c.chip.Flash().ClearOperations();
        const auto image = RandomFlashBytes(c.size, static_cast<unsigned>(c.size));
        const std::string path = m_Folder.Write("fw.bin", image);
        const bool receiver = std::string(c.name) == "lt8668sx";
        const int result = Run(
            [&]
            {
                return receiver
                           ? lt8668sx_get_driver_address_table()->firmware_upgrade(LT8668SX_REGION_FIRMWARE,
                                                                                   path.c_str(), version)
                           : lt86121ex_get_driver_address_table()->firmware_upgrade(path.c_str(), version);
            });
        EXPECT_EQ(result, 0) << c.name << " " << c.size << "\n" << m_Output;
        EXPECT_EQ(c.chip.Flash().Operations(), FirmwareOperations(c.size)) << c.name << " " << c.size;
        EXPECT_EQ(c.chip.Flash().Read(0, c.size), image);
        // The last page is filled up with 0xFF, up to the checksum byte at most.
        const size_t padded = std::min<size_t>((c.size + 31) / 32 * 32, 0xFFFF);
        EXPECT_EQ(c.chip.Flash().Read(static_cast<uint32_t>(c.size), padded - c.size),
                  std::vector<uint8_t>(padded - c.size, 0xFF));
        EXPECT_EQ(c.chip.Flash().Read(0xFFFF, 1)[0], ExpectedCrc(image)) << c.name << " " << c.size;
        // The driver also keeps the checksum it computed in a global variable, which must agree
        // with the byte in the flash.
        EXPECT_EQ(receiver ? lt8668sx_fw_crc : lt86121ex_fw_crc, ExpectedCrc(image));
        EXPECT_NE(m_Output.find("fw check ok"), std::string::npos) << m_Output;
    }
    // The programmers leave the flash bank selected and the other banks open.
    EXPECT_EQ(m_Board.lt8668sx.Bank(), 0xE0);
    EXPECT_TRUE(m_Board.lt8668sx.BanksOpen());
}

TEST_F(LtFlashProgrammerTest, EdidProgramsEightPagesWithoutChecksumAndReadsBack)
{
    auto edid = RandomFlashBytes(256, 5);
    const std::string path = m_Folder.Write("edid.bin", edid);
    const auto* table = lt8668sx_get_driver_address_table();
    EXPECT_EQ(Run([&] { return table->edid_update(path.c_str()); }), 0) << m_Output;

    // 256 bytes make eight pages, 0x070000 to 0x0700E0, inside one 4 KB sector. Comparing the
    // whole list also proves that no checksum byte follows.
    std::vector<Operation> expected{{Operation::SECTOR_ERASE, 0x070000, 4096}};
    for (uint32_t page = 0; page < 8; ++page)
        expected.push_back({Operation::PROGRAM, 0x070000 + page * 32, 32});
    EXPECT_EQ(m_Board.lt8668sx.Flash().Operations(), expected);
    EXPECT_EQ(m_Board.lt8668sx.Flash().Read(0x070000, 256), edid);

    // Starts as zeros, so a read that reports success without delivering data fails the comparison
    // below.
    std::vector<uint8_t> read(256, 0);
    EXPECT_EQ(Run([&] { return table->edid_read(read.data(), 256); }), 0);
    EXPECT_EQ(read, edid);
    // Only the 256 bytes read are the EDID; a longer request is refused.
    std::vector<uint8_t> longer(300, 0);
    EXPECT_EQ(Run([&] { return table->edid_read(longer.data(), 300); }), 1);
}

// The flash controller acts only inside the 0xEE bracket and feeds its FIFO only through
// the port 0x58 connects: the receiver's sequence programs an image, and the same sequence
// with either step left out does not.
TEST_F(LtFlashProgrammerTest, ProgrammingNeedsTheBracketAndThePortConnection)
{
    // A table with the records that write `value` to `reg` left out.
    auto without = [](const LtRegRecord* table, uint8_t reg, uint8_t value)
    {
        std::vector<LtRegRecord> kept;
        for (const LtRegRecord* record = table; record->chip != 0; ++record)
            if (record->command != LT_CMD_WRITE || record->reg != reg || record->value != value)
                kept.push_back(*record);
        // The loop stops before it copies the end record, and whoever runs the table relies on it
        // to stop.
        kept.push_back({0, 0, 0, 0});
        return kept;
    };
    constexpr unsigned char kChip = 0x86;
    constexpr uint32_t kStart = 0x070000;
    // Stays in scope for the whole test, like the filtered vectors below, because the chip
    // descriptions refer to tables by pointer.
    const LtFlash::E0Tables tables = LtFlash::MakeE0Tables(kChip);
    const auto erase = LtFlash::EraseTable(kChip, kStart, LtFlash::LT_ERASE_SECTOR, 7);
    const LtFlash::E0Chip chip =
        tables.Chip(lt8668sx_write_reg, lt8668sx_read_reg, lt8668sx_write_reg_block, lt8668sx_read_reg_block);

    const auto configureUnconnected = without(chip.configure, 0x58, 0x21);
    const auto fifoUnconnected = without(chip.i2cData2Fifo, 0x58, 0x21);
    // A copy of the working description in which two table pointers are replaced. The register
    // access functions remain the driver's own.
    LtFlash::E0Chip unconnected = chip;
    unconnected.configure = configureUnconnected.data();
    unconnected.i2cData2Fifo = fifoUnconnected.data();
    const auto configureUnopened = without(chip.configure, 0xEE, 0x01);
    // The bracket is opened in the erase table as well as in the configure table, so it has to be
    // removed from both.
    const auto eraseUnopened = without(erase.data(), 0xEE, 0x01);
    LtFlash::E0Chip unopened = chip;
    unopened.configure = configureUnopened.data();

    const struct
    {
        const char* name;
        const LtFlash::E0Chip& chip;
        const LtRegRecord* erase;
        bool programs;
    } cases[] = {
        {"the driver's sequence", chip, erase.data(), true},
        {"without 0x58 = 0x21", unconnected, erase.data(), false},
        {"without 0xEE = 1 before the erase", unopened, eraseUnopened.data(), false},
    };
    const auto image = RandomFlashBytes(64, 7);
    for (const auto& c : cases)
    {
        // Puts random bytes back before each case. Otherwise the image programmed by the first
        // case would still be there and the incomplete sequences would seem to work.
        m_Board.lt8668sx.Flash().Load(kStart, RandomFlashBytes(4096, 99));
        m_Board.lt8668sx.Poke(0xE0EE, 0);  // banks closed, as the chip runs its firmware
        EXPECT_EQ(Run(
                      [&]
                      {
                          LtFlash::EraseAndProgram(c.chip, c.erase, kStart, image.data(), image.size(),
                                                   nullptr);
                          // This 0 only satisfies Run. Whether the programming worked is judged by
                          // the flash content below.
                          return 0;
                      }),
                  0);
        EXPECT_EQ(m_Board.lt8668sx.Flash().Read(kStart, image.size()) == image, c.programs) << c.name;
    }
}

TEST_F(LtFlashProgrammerTest, OsdRegionsEraseTheirOwnUnit)
{
    const struct
    {
        int region;
        const char* name;
        Operation erase;
    } cases[] = {
        {LT8668SX_REGION_OSD_COLOR, "color", {Operation::SECTOR_ERASE, 0x054000, 4096}},
        {LT8668SX_REGION_OSD_CMD, "cmd", {Operation::SECTOR_ERASE, 0x060000, 4096}},
        {LT8668SX_REGION_OSD_FONT, "font", {Operation::BLOCK_ERASE, 0x068000, 32768}},
    };
    for (const auto& c : cases)
    {
        m_Board.lt8668sx.Flash().ClearOperations();
        const auto table = RandomFlashBytes(40, static_cast<unsigned>(c.region));
        const std::string path = m_Folder.Write("osd.bin", table);
        EXPECT_EQ(
            Run([&] { return lt8668sx_get_driver_address_table()->osd_update(c.region, path.c_str()); }), 0);
        // rfind with position 0 matches only at the start of the text, so this message must be the
        // first one logged.
        EXPECT_EQ(m_Output.rfind(
                      std::string("lt8668sx_osd_update(): update osd ") + c.name + " using bin file.\n", 0),
                  0u)
            << m_Output;
        const auto operations = m_Board.lt8668sx.Flash().Operations();
        // One erase and two programmed pages: 40 bytes fill one page of 32 and 8 bytes of a
        // second.
        ASSERT_EQ(operations.size(), 3u) << c.name;
        EXPECT_EQ(operations[0], c.erase);
        EXPECT_EQ(m_Board.lt8668sx.Flash().Read(c.erase.address, 40), table);
    }
}

TEST_F(LtFlashProgrammerTest, EqualVersionsLeaveTheFlashAlone)
{
    // SetRegisters fills consecutive registers from the given address: 3 at 0xE082 and 7 at
    // 0xE083. The output chip has its pair one register further on.
    m_Board.lt8668sx.SetRegisters(0xE082, {3, 7});
    m_Board.lt86121ex.SetRegisters(0xE083, {3, 7});
    // The second byte packs two numbers: 0x12 is major 1 and minor 2, so with patch 3 it equals
    // the file version {1, 2, 3}.
    m_Board.lt9611uxc.SetRegisters(0xB020, {0x03, 0x12});  // patch 3, major 1, minor 2
    const std::string path = m_Folder.Write("fw.bin", RandomFlashBytes(64, 1));
    const char twoBytes[2] = {3, 7};
    const char threeBytes[3] = {1, 2, 3};

    EXPECT_EQ(
        Run([&] { return lt8668sx_firmware_upgrade(LT8668SX_REGION_FIRMWARE, path.c_str(), twoBytes); }), 2);
    // Compares the complete output, so any further message from a programming step would fail the
    // test.
    EXPECT_EQ(
        m_Output,
        "lt8668sx_firmware_upgrade(): fw version=0x03-0x07\n"
        "lt8668sx_firmware_upgrade(): LT8668SX firmware current version=3.7, it is the latest already!\n");
    EXPECT_EQ(Run([&] { return lt86121ex_firmware_upgrade(path.c_str(), twoBytes); }), 2);
    EXPECT_EQ(Run([&] { return LT9611UX_Firmware_Upgrade(path.c_str(), threeBytes); }), 2);
    EXPECT_EQ(
        m_Output,
        "LT9611UX_Version(): fw version=0x03-0x12\n"
        "LT9611UX_Firmware_Upgrade(): LT9611UX firmware current version=1.2.3, it is the latest already!\n");
    for (SimLontiumChip* chip : {&m_Board.lt8668sx, &m_Board.lt86121ex, &m_Board.lt9611uxc})
        EXPECT_TRUE(chip->Flash().Operations().empty()) << chip->Name();
}

// A worn flash cell shows in the read-back: the first differing byte is reported.
TEST_F(LtFlashProgrammerTest, ReadBackMismatchFails)
{
    auto image = RandomFlashBytes(100, 3);
    // The stuck bit reads as 0, so the byte needs bit 0 set for the fault to show: 0xA5 comes back
    // as 0xA4. A random byte with bit 0 clear would pass the check.
    image[5] = 0xA5;
    const std::string path = m_Folder.Write("fw.bin", image);
    // Matches none of the chips' versions, so the upgrade goes ahead. The receiver and the output
    // chip compare two bytes, the transmitter three.
    const char version[3] = {9, 9, 9};
    m_Board.lt8668sx.Flash().SetStuckBits(5, 0x01);
    m_Board.lt86121ex.Flash().SetStuckBits(5, 0x01);
    m_Board.lt9611uxc.Flash().SetStuckBits(5, 0x01);

    EXPECT_EQ(Run([&] { return lt8668sx_firmware_upgrade(LT8668SX_REGION_FIRMWARE, path.c_str(), version); }),
              1);
    EXPECT_NE(m_Output.find("lt8668sx_flash_write(): lt8668sx firmware check failed i=5, fw_datas[i]=a4, "
                            "lt8668sx_fw[i]=a5!!!\n"),
              std::string::npos)
        << m_Output;
    EXPECT_EQ(Run([&] { return lt86121ex_firmware_upgrade(path.c_str(), version); }), 1);
    EXPECT_NE(m_Output.find("lt86121ex_firmware_upgrade(): lt86121ex firmware check failed i=5, "
                            "lt86121ex_fw_datas[i]=a4, lt86121ex_fw[i]=a5!!!\n"),
              std::string::npos)
        << m_Output;
    EXPECT_EQ(Run([&] { return LT9611UX_Firmware_Upgrade(path.c_str(), version); }), 1);
    EXPECT_NE(m_Output.find("LT9611UX_Firmware_Upgrade(): Firmware Upgrade Fail!\n"), std::string::npos)
        << m_Output;
}

TEST_F(LtFlashProgrammerTest, TransmitterProgramsUpToItsLimit)
{
    const auto image = RandomFlashBytes(LT9611UXC_FW_MAX, 11);
    const std::string path = m_Folder.Write("fw.bin", image);
    const char version[3] = {1, 0, 0};
    EXPECT_EQ(Run([&] { return LT9611UX_Firmware_Upgrade(path.c_str(), version); }), 0) << m_Output;
    EXPECT_NE(m_Output.find("LT9611UX_ChipID(): LT9611UXC Chip ID:17, 4, 93\n"), std::string::npos)
        << m_Output;
    EXPECT_NE(m_Output.find("LT9611UX_WriteData(): page = 768, filesize = 24576\n"), std::string::npos)
        << m_Output;
    EXPECT_NE(m_Output.find("LT9611UX_Firmware_Upgrade(): Firmware Upgrade Successful!\n"), std::string::npos)
        << m_Output;

    const auto operations = m_Board.lt9611uxc.Flash().Operations();
    // One erase and 24576 / 32 = 768 pages. This chip gets no checksum byte, and its whole image
    // fits into the one 32 KB block that is erased.
    ASSERT_EQ(operations.size(), 769u);
    EXPECT_EQ(operations[0], (Operation{Operation::BLOCK_ERASE, 0, 32768}));
    EXPECT_EQ(operations[768], (Operation{Operation::PROGRAM, 24576 - 32, 32}));
    EXPECT_EQ(m_Board.lt9611uxc.Flash().Read(0, image.size()), image);
    // The flash bank is selected again and the other banks closed.
    EXPECT_EQ(m_Board.lt9611uxc.Bank(), 0x80);
    EXPECT_FALSE(m_Board.lt9611uxc.BanksOpen());
}

// Images beyond what a region, its checksum or the read-back buffer can hold are refused
// before the erase, so a wrong file never leaves a chip blank.
TEST_F(LtFlashProgrammerTest, OversizedImagesAreRefusedBeforeAnyErase)
{
    const char version[3] = {9, 9, 9};
    // Each size is one byte over its limit. Firmware for the receiver and the output chip ends at
    // 65535 bytes because 0xFFFF holds the checksum, EDID and colour table at one 4 KB sector, the
    // font at one 32 KB block.
    const struct
    {
        const char* name;
        size_t size;
        std::function<int(const char*)> program;
        SimLontiumChip& chip;
    } cases[] = {
        {"transmitter firmware", LT9611UXC_FW_MAX + 1,
         [&](const char* path) { return LT9611UX_Firmware_Upgrade(path, version); }, m_Board.lt9611uxc},
        {"receiver firmware", 65536,
         [&](const char* path) { return lt8668sx_firmware_upgrade(LT8668SX_REGION_FIRMWARE, path, version); },
         m_Board.lt8668sx},
        {"output chip firmware", 65536,
         [&](const char* path) { return lt86121ex_firmware_upgrade(path, version); }, m_Board.lt86121ex},
        {"EDID", 4097, [](const char* path) { return lt8668sx_edid_update(path); }, m_Board.lt8668sx},
        {"OSD colour table", 4097,
         [](const char* path) { return lt8668sx_osd_update(LT8668SX_REGION_OSD_COLOR, path); },
         m_Board.lt8668sx},
        {"OSD font", 32769,
         [](const char* path) { return lt8668sx_osd_update(LT8668SX_REGION_OSD_FONT, path); },
         m_Board.lt8668sx},
    };
    for (const auto& c : cases)
    {
        // Keeps the whole flash, not just the target region, so a stray write to a neighbouring
        // region would show as well.
        const auto before = c.chip.Flash().Read(0, c.chip.Flash().Size());
        const std::string path = m_Folder.Write("big.bin", RandomFlashBytes(c.size, 4));
        EXPECT_EQ(Run([&] { return c.program(path.c_str()); }), 1) << c.name;
        EXPECT_NE(m_Output.find("out of range"), std::string::npos) << c.name << ": " << m_Output;
        EXPECT_TRUE(c.chip.Flash().Operations().empty()) << c.name;
        EXPECT_EQ(c.chip.Flash().Read(0, c.chip.Flash().Size()), before) << c.name;
    }

    const std::string missing = m_Folder.System("missing.bin");
    EXPECT_EQ(Run([&] { return lt8668sx_edid_update(missing.c_str()); }), 1);
    // The message names the unit path the driver was given, not the host path behind it.
    EXPECT_EQ(m_Output, "LoadFile(): Error: Open file fail! (" + missing + ")\n");
}

// The read-back file lands in the unit's "/tmp", under the board root.
TEST_F(LtFlashProgrammerTest, FirmwareReadBackWritesTheWholeRegion)
{
    TestBoardRoot board(TestBoardRoot::Tree_e::Empty, "qvl-lt-root");
    // The new root starts out empty, and the driver expects "/tmp" to exist when it creates its
    // file.
    std::filesystem::create_directories(board.Host("/tmp"));
    const int result = Run([] { return lt8668sx_get_driver_address_table()->firmware_readback(); });

    EXPECT_EQ(result, 0) << m_Output;
    std::ifstream in(board.Host("/tmp/lt8668_fw_readback.bin"), std::ios::binary);
    const std::vector<uint8_t> file{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // Nothing was programmed in this test, so the file must hold the random bytes from SetUp.
    // Comparing whole vectors also pins its length to 65536.
    EXPECT_EQ(file, m_Board.lt8668sx.Flash().Read(0, 65536));
}

TEST_F(LtFlashProgrammerTest, TablesRunToTheirEndRecord)
{
    // The first record has chip 0 and so ends the table at once, even though a valid write
    // follows. Register 0x11 must therefore stay 0.
    const LtRegRecord empty[] = {
        {0, 0x10, 0x55, LT_CMD_WRITE}, {0x86, 0x11, 0x66, LT_CMD_WRITE}, {0, 0, 0, 0}};
    // The command 0x33 is unknown and must be skipped without ending the table. The wait record
    // after it counts in steps of 10 ms, so 25 means 250 ms.
    const LtRegRecord mixed[] = {{0x86, 0x10, 0x55, LT_CMD_WRITE},
                                 {0x86, 0x11, 0x66, 0x33},
                                 {0x86, 0x00, 25, LT_CMD_WAIT},
                                 {0, 0, 0, 0}};
    const int64_t start = XP::CClock::NowMs();
    Run(
        [&]
        {
            lt8668sx_run_reg_table(empty);
            return 0;
        });
    EXPECT_EQ(m_Board.lt8668sx.Peek(0xE011), 0);
    Run(
        [&]
        {
            lt8668sx_run_reg_table(mixed);
            return 0;
        });
    EXPECT_EQ(m_Board.lt8668sx.Peek(0xE010), 0x55);
    EXPECT_EQ(m_Board.lt8668sx.Peek(0xE011), 0);
    EXPECT_GE(XP::CClock::NowMs() - start, 250);
}

TEST_F(LtFlashProgrammerTest, RegisterAccessReportsAMissingChip)
{
    // Closing the communicator takes index 1 away from the drivers, which then see fd = -1.
    // TearDown may reset the empty pointer again without effect.
    m_Bus1.reset();
    unsigned char value = 0x42;
    LogCapture log(kDriversLog);
    // Both calls fail with the same 0xffffffff in the bus layer, but the read hands it on as 0xFF
    // and the write as -1, so a caller can't test both alike. The output value is left as it was.
    EXPECT_EQ(lt8668sx_read_reg(0x00, &value), 0xFF);
    EXPECT_EQ(lt8668sx_write_reg(0x00, 1), -1);
    EXPECT_EQ(value, 0x42);
    EXPECT_EQ(log.Lines(),
              (std::vector<std::string>{
                  "i2c_read(): Params Error, index = 1 fd = -1",
                  "ReadReg(): index[1] i2c_read: read register 0x0 error, ret = 0xffffffff.",
                  "i2c_write(): Params Error, index = 1 fd = -1",
                  "WriteReg(): index[1] i2c_write: write register 0x0 error, ret = 0xffffffff."}));
}

}  // namespace
