#pragma once
// What the three bridge-chip flash programmers share: register access through the I2C
// bus records with the programmers' messages, register tables and their runner, the
// firmware CRC, file loading, and the page program and read-back sequences of the flash
// controller that the LT8668SX and LT86121EX expose in bank 0xE0.
//
// Messages go to the category "qvl.drivers.LtFlashCore", each beginning with the name of
// the function it reports for. A register transfer that fails inside a programming
// sequence is logged where it happens and the sequence goes on: the read-back comparison
// after programming is what decides whether the flash holds the image.

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

// One record of a register table; a record whose `chip` is 0 ends the table.
struct LtRegRecord
{
    unsigned char chip;  // the chip's 8-bit I2C address; any non-zero value marks a record
    unsigned char reg;
    unsigned char value;
    unsigned char command;
};

constexpr unsigned char LT_CMD_WRITE = 0x00;
constexpr unsigned char LT_CMD_WAIT = 0xD0;  // waits value x 10 ms

// Bytes of one FIFO transfer between I2C and flash.
constexpr size_t LT_FLASH_PAGE = 32;
// The erase units of the chips' flash.
constexpr size_t LT_FLASH_SECTOR = 4096;
constexpr size_t LT_FLASH_BLOCK = 32768;
// The firmware CRC covers flash addresses 0x0000-0xFFFE and sits at 0xFFFF, so a firmware
// image may fill at most the bytes before it.
constexpr size_t LT_FW_CRC_SPAN = 65535;
constexpr uint32_t LT_FW_CRC_ADDRESS = 0x00FFFF;

extern "C"
{
    // Table-free CRC of `width` bits (1 to 32) over length bytes.
    unsigned int lt_crc_calc(const unsigned char* data, unsigned long length, unsigned int width,
                             unsigned int poly, unsigned int init, unsigned int xorout, bool refin,
                             bool refout);
}

namespace LtFlash
{

// The firmware checksum: CRC-8 (polynomial 0x31, init 0) over the image followed by 0xFF
// up to LT_FW_CRC_SPAN bytes, as the chip's boot code checks its flash.
unsigned char FirmwareCrc(const unsigned char* image, size_t size);

// Where a programmer finds its chip.
struct Target
{
    const char* busPath;
    unsigned short address;  // 7-bit
};

// The programmers' register access through the bus record; each failure is logged with
// the bus index. Results: 0, else -1.
[[nodiscard]] int ReadReg(const Target& target, unsigned char reg, unsigned char* value);
[[nodiscard]] int WriteReg(const Target& target, unsigned char reg, unsigned char value);
[[nodiscard]] int ReadRegBlock(const Target& target, unsigned char reg, unsigned int length,
                               unsigned char* buffer);
[[nodiscard]] int WriteRegBlock(const Target& target, unsigned char reg, unsigned int length,
                                const unsigned char* buffer);

// Runs a table up to its end record with the chip's register write; a failed write is
// logged by the write itself and the table goes on.
void RunTable(const LtRegRecord* table, int (*writeReg)(unsigned char reg, unsigned char value));

// Waits on the process clock (the manual clock in tests).
void SleepMs(unsigned ms);

// Reads the whole file (a unit path) into image. Logs "Error: Open file fail!" and
// "Error: Read file fail!" with the path; false on failure (image emptied).
[[nodiscard]] bool LoadFile(const char* path, std::vector<unsigned char>& image);

// A chip whose flash controller sits in bank 0xE0: its tables and register access.
struct E0Chip
{
    const LtRegRecord* configure;
    const LtRegRecord* wren;
    const LtRegRecord* wrdi;
    const LtRegRecord* i2cData2Fifo;
    const LtRegRecord* flash2Fifo1;
    const LtRegRecord* flash2Fifo2;
    int (*writeReg)(unsigned char reg, unsigned char value);
    int (*readReg)(unsigned char reg, unsigned char* value);
    int (*writeRegBlock)(unsigned char reg, unsigned int length, unsigned char* buffer);
    int (*readRegBlock)(unsigned char reg, unsigned int length, unsigned char* buffer);
};

// Programs the image page by page from start on, the last page filled up with 0xFF.
void ProgramPages(const E0Chip& chip, uint32_t start, const unsigned char* image, size_t size);
// Writes the firmware checksum byte to LT_FW_CRC_ADDRESS.
void ProgramCrc(const E0Chip& chip, unsigned char crc);
// Reads ceil(count / 32) pages from start into out, which holds count rounded up to 32.
void ReadPages(const E0Chip& chip, uint32_t start, unsigned char* out, size_t count);

// Whether the firmware running on the chip is already `version` (its first two bytes, major
// and minor), read from bank 0xE0 at majorReg and majorReg + 1 half a second after
// selecting the bank. Logs the version and which way it goes ("<name> firmware current
// version=...") under the calling programmer's `function` name.
bool IsCurrentVersion(const E0Chip& chip, unsigned char majorReg, const char* function, const char* name,
                      const char* version);

// Erases with the erase table, programs the image from start and, for the firmware
// (crc not null), its checksum, which *crc receives; then write-disables. Logs "erase ok"
// and "fw write ok".
void EraseAndProgram(const E0Chip& chip, const LtRegRecord* erase, uint32_t start, const unsigned char* image,
                     size_t size, unsigned char* crc);

// The index of the first byte where readBack differs from image; -1 when the count bytes
// agree. The caller reports the mismatch in its own words.
long FindMismatch(const unsigned char* readBack, const unsigned char* image, size_t count);

// The register sequences of the E0 chips' tables; `chip` is the chip's 8-bit address.
constexpr std::array<LtRegRecord, 10> ConfigureParaTable(unsigned char c)
{
    return {{{c, 0xFF, 0xE0, LT_CMD_WRITE},
             {c, 0xEE, 0x01, LT_CMD_WRITE},
             {c, 0x5E, 0xC1, LT_CMD_WRITE},
             {c, 0x58, 0x00, LT_CMD_WRITE},
             {c, 0x59, 0x50, LT_CMD_WRITE},
             {c, 0x5A, 0x10, LT_CMD_WRITE},
             {c, 0x5A, 0x00, LT_CMD_WRITE},
             {c, 0x58, 0x21, LT_CMD_WRITE},
             {c, 0x00, 50, LT_CMD_WAIT},
             {0, 0, 0, 0}}};
}

constexpr std::array<LtRegRecord, 7> WrenTable(unsigned char c)
{
    return {{{c, 0xFF, 0xE1, LT_CMD_WRITE},
             {c, 0x03, 0x2E, LT_CMD_WRITE},
             {c, 0x03, 0xEE, LT_CMD_WRITE},
             {c, 0xFF, 0xE0, LT_CMD_WRITE},
             {c, 0x5A, 0x04, LT_CMD_WRITE},
             {c, 0x5A, 0x00, LT_CMD_WRITE},
             {0, 0, 0, 0}}};
}

constexpr std::array<LtRegRecord, 3> WrdiTable(unsigned char c)
{
    return {{{c, 0x5A, 0x08, LT_CMD_WRITE}, {c, 0x5A, 0x00, LT_CMD_WRITE}, {0, 0, 0, 0}}};
}

constexpr std::array<LtRegRecord, 5> I2cData2FifoTable(unsigned char c)
{
    return {{{c, 0x5E, 0xDF, LT_CMD_WRITE},
             {c, 0x5A, 0x20, LT_CMD_WRITE},
             {c, 0x5A, 0x00, LT_CMD_WRITE},
             {c, 0x58, 0x21, LT_CMD_WRITE},
             {0, 0, 0, 0}}};
}

constexpr std::array<LtRegRecord, 4> Flash2FifoTable1(unsigned char c)
{
    return {{{c, 0x5E, 0x5F, LT_CMD_WRITE},
             {c, 0x5A, 0x20, LT_CMD_WRITE},
             {c, 0x5A, 0x00, LT_CMD_WRITE},
             {0, 0, 0, 0}}};
}

constexpr std::array<LtRegRecord, 3> Flash2FifoTable2(unsigned char c)
{
    return {{{c, 0x5A, 0x10, LT_CMD_WRITE}, {c, 0x5A, 0x00, LT_CMD_WRITE}, {0, 0, 0, 0}}};
}

// The six tables of one E0 chip, built for its 8-bit address.
struct E0Tables
{
    std::array<LtRegRecord, 10> configure;
    std::array<LtRegRecord, 7> wren;
    std::array<LtRegRecord, 3> wrdi;
    std::array<LtRegRecord, 5> i2cData2Fifo;
    std::array<LtRegRecord, 4> flash2Fifo1;
    std::array<LtRegRecord, 3> flash2Fifo2;

    // The chip as the sequences above use it: these tables and its register access.
    constexpr E0Chip Chip(int (*writeReg)(unsigned char reg, unsigned char value),
                          int (*readReg)(unsigned char reg, unsigned char* value),
                          int (*writeRegBlock)(unsigned char reg, unsigned int length, unsigned char* buffer),
                          int (*readRegBlock)(unsigned char reg, unsigned int length,
                                              unsigned char* buffer)) const
    {
        return {configure.data(),   wren.data(), wrdi.data(), i2cData2Fifo.data(), flash2Fifo1.data(),
                flash2Fifo2.data(), writeReg,    readReg,     writeRegBlock,       readRegBlock};
    }
};

constexpr E0Tables MakeE0Tables(unsigned char c)
{
    return {ConfigureParaTable(c), WrenTable(c),        WrdiTable(c),
            I2cData2FifoTable(c),  Flash2FifoTable1(c), Flash2FifoTable2(c)};
}

// One erase at a flash address: command 0x01 erases a block, 0x02 a sector.
constexpr std::array<LtRegRecord, 10> EraseRecords(unsigned char c, uint32_t address, unsigned char command,
                                                   unsigned char waitTens)
{
    return {{{c, 0xFF, 0xE0, LT_CMD_WRITE},
             {c, 0xEE, 0x01, LT_CMD_WRITE},
             {c, 0x5A, 0x04, LT_CMD_WRITE},
             {c, 0x5A, 0x00, LT_CMD_WRITE},
             {c, 0x5B, static_cast<unsigned char>(address >> 16), LT_CMD_WRITE},
             {c, 0x5C, static_cast<unsigned char>(address >> 8), LT_CMD_WRITE},
             {c, 0x5D, static_cast<unsigned char>(address), LT_CMD_WRITE},
             {c, 0x5A, command, LT_CMD_WRITE},
             {c, 0x5A, 0x00, LT_CMD_WRITE},
             {c, 0x00, waitTens, LT_CMD_WAIT}}};
}

constexpr unsigned char LT_ERASE_BLOCK = 0x01;
constexpr unsigned char LT_ERASE_SECTOR = 0x02;

// Erase of one sector or block, with its end record.
constexpr std::array<LtRegRecord, 11> EraseTable(unsigned char c, uint32_t address, unsigned char command,
                                                 unsigned char waitTens)
{
    std::array<LtRegRecord, 11> table{};
    const auto records = EraseRecords(c, address, command, waitTens);
    for (size_t i = 0; i < records.size(); ++i)
    {
        table[i] = records[i];
    }
    return table;
}

// The firmware erase: the two 32 KiB blocks at 0x000000 and 0x008000, 600 ms each.
constexpr std::array<LtRegRecord, 21> FirmwareEraseTable(unsigned char c)
{
    std::array<LtRegRecord, 21> table{};
    const auto first = EraseRecords(c, 0x000000, LT_ERASE_BLOCK, 60);
    const auto second = EraseRecords(c, 0x008000, LT_ERASE_BLOCK, 60);
    for (size_t i = 0; i < first.size(); ++i)
    {
        table[i] = first[i];
        table[first.size() + i] = second[i];
    }
    return table;
}

}  // namespace LtFlash
