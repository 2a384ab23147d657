/*
 * Carries register transfers to the bridge chips and builds the flash sequences on top of them.
 * ReadReg, WriteReg and the block calls go through Transfer, which looks the bus record up anew
 * for each call. The page sequences instead reach the chip through the function pointers of E0Chip
 * and play its register tables with RunTable. EraseAndProgram sets the order: configure, erase,
 * pages, checksum, write-disable. These sequences return no status, so ReadPages and FindMismatch
 * supply the evidence of what the flash holds.
 */
#include "drivers/LtFlashCore.h"

#include <algorithm>
#include <cstring>

#include <log4cpp/Category.hh>

#include "drivers/i2c/I2cBusAccess.h"
#include "xp/CFile.h"
#include "xp/CThread.h"

namespace
{

log4cpp::Category& FlashCoreLog()
{
    static log4cpp::Category& log = log4cpp::Category::getInstance("qvl.drivers.LtFlashCore");
    return log;
}

// Mirrors the low `bits` bits and drops those above: with bits = 8, 0x31 (0011 0001) becomes 0x8C
// (1000 1100). bits may not exceed 32, or the shifts leave the width of an unsigned int;
// lt_crc_calc passes 8 or a width it has checked.
unsigned int Reflect(unsigned int value, unsigned int bits)
{
    unsigned int result = 0;
    for (unsigned int i = 0; i < bits; ++i)
    {
        if (value & (1u << i))
        {
            result |= 1u << (bits - 1 - i);
        }
    }
    return result;
}

// The record of the target's bus, or nullptr after logging why not under `function`.
I2cHandle* FindBus(const char* function, const LtFlash::Target& target, int& index)
{
    index = i2c_get_index(target.busPath);
    if (index == I2C_FAILURE)
    {
        FlashCoreLog().error("%s(): index[%d] i2c_get_index Error", function, index);
        return nullptr;
    }
    I2cHandle* handle = i2c_get_handle(index);
    if (handle == nullptr)
    {
        FlashCoreLog().error("%s(): index[%d] i2c_get_handle Error", function, index);
    }
    return handle;
}

// One transfer on the target's bus record through the record's `op` ("read" or "write")
// entry `entry`; each failure is logged with the bus index under `function`. 0, else -1.
template <typename Entry, typename Call>
int Transfer(const char* function, const LtFlash::Target& target, Entry I2cHandle::*entry, const char* op,
             unsigned char reg, Call call)
{
    int index = I2C_FAILURE;
    I2cHandle* handle = FindBus(function, target, index);
    if (handle == nullptr)
    {
        return -1;
    }
    // A bus record may lack an entry, so the member pointer is tested before `call` invokes the
    // function behind it.
    if (handle->*entry == nullptr)
    {
        FlashCoreLog().error("%s(): index[%d] i2c_get_handle i2c_%s Error", function, index, op);
        return -1;
    }
    const int ret = call(handle);
    // Any non-zero result becomes -1 for the caller; the original value survives only in the log
    // line.
    if (ret != 0)
    {
        FlashCoreLog().error("%s(): index[%d] i2c_%s: %s register 0x%x error, ret = 0x%x.", function, index,
                             op, op, reg, ret);
        return -1;
    }
    return 0;
}

// A step of a programming sequence: a failed write is logged by the write itself, and the
// read-back after programming decides (see the header).
void WriteStep(const LtFlash::E0Chip& chip, unsigned char reg, unsigned char value)
{
    static_cast<void>(chip.writeReg(reg, value));
}

// Splits a 24-bit flash address into high, middle and low byte: 0x00FFFF goes out as 0x00, 0xFF,
// 0xFF. The casts drop bits 24 to 31.
void WriteAddress(const LtFlash::E0Chip& chip, uint32_t address)
{
    WriteStep(chip, 0x5B, static_cast<unsigned char>(address >> 16));
    WriteStep(chip, 0x5C, static_cast<unsigned char>(address >> 8));
    WriteStep(chip, 0x5D, static_cast<unsigned char>(address));
}

}  // namespace

// Computes the CRC bit by bit, highest bit first; refin mirrors each input byte instead of
// reversing the register. For width 8, poly 0x31 and init 0, the byte 0x01 shifts up to 0x80 in
// seven steps, and the eighth carries out and leaves 0x31. Without refout and xorout the result
// can be passed as init to a further call, which continues the same CRC.
extern "C" unsigned int lt_crc_calc(const unsigned char* data, unsigned long length, unsigned int width,
                                    unsigned int poly, unsigned int init, unsigned int xorout, bool refin,
                                    bool refout)
{
    // An unsupported width returns 0, which a caller cannot tell from a genuine CRC of 0.
    if (width == 0 || width > 32)
    {
        return 0;
    }
    // The arithmetic is 64 bits wide so that width 32 can form its mask, and so that the bit
    // shifted out of the register has room until regMask cuts it off.
    const unsigned long long mask = (1ull << width) - 1;
    // Widths below 8 run shifted up to 8 bits, so each byte enters the register whole.
    const unsigned int shift = width < 8 ? 8 - width : 0;
    const unsigned int regWidth = width < 8 ? 8 : width;
    const unsigned long long regMask = (1ull << regWidth) - 1;
    const unsigned long long top = 1ull << (regWidth - 1);
    // Register and polynomial must be shifted alike: for width 5 the shift is 3, and a polynomial
    // of 0x05 runs as 0x28.
    unsigned long long crc = (static_cast<unsigned long long>(init) & mask) << shift;
    const unsigned long long polynomial = (static_cast<unsigned long long>(poly) & mask) << shift;
    for (unsigned long i = 0; i < length; ++i)
    {
        const unsigned int byte = refin ? Reflect(data[i], 8) : data[i];
        crc ^= static_cast<unsigned long long>(byte) << (regWidth - 8);
        for (int bit = 0; bit < 8; ++bit)
        {
            crc = (crc & top) ? ((crc << 1) ^ polynomial) : (crc << 1);
            crc &= regMask;
        }
    }
    // The shift is undone before the reflection, so that Reflect mirrors exactly `width` bits.
    crc >>= shift;
    if (refout)
    {
        crc = Reflect(static_cast<unsigned int>(crc), width);
    }
    return static_cast<unsigned int>((crc ^ xorout) & mask);
}

namespace LtFlash
{

// Chains two CRC runs, the first result being the init of the second. An image of 1000 bytes is
// followed by 64535 bytes of 0xFF. Bytes past the span are ignored, and with an empty fill the
// second run returns its init unchanged.
unsigned char FirmwareCrc(const unsigned char* image, size_t size)
{
    const size_t covered = size < LT_FW_CRC_SPAN ? size : LT_FW_CRC_SPAN;
    unsigned int crc = lt_crc_calc(image, covered, 8, 0x31, 0, 0, false, false);
    const std::vector<unsigned char> fill(LT_FW_CRC_SPAN - covered, 0xFF);
    crc = lt_crc_calc(fill.data(), fill.size(), 8, 0x31, crc, 0, false, false);
    return static_cast<unsigned char>(crc);
}

int ReadReg(const Target& target, unsigned char reg, unsigned char* value)
{
    // __func__ is evaluated here, outside the lambda, so the messages name the register function
    // and not Transfer.
    return Transfer(__func__, target, &I2cHandle::read, "read", reg,
                    [&](I2cHandle* handle)
                    { return handle->read(handle, target.address, reg, value, I2C_FORCE_ADDRESS); });
}

int WriteReg(const Target& target, unsigned char reg, unsigned char value)
{
    return Transfer(__func__, target, &I2cHandle::write, "write", reg,
                    [&](I2cHandle* handle)
                    { return handle->write(handle, target.address, reg, value, I2C_FORCE_ADDRESS); });
}

int ReadRegBlock(const Target& target, unsigned char reg, unsigned int length, unsigned char* buffer)
{
    return Transfer(
        __func__, target, &I2cHandle::read_block, "read", reg,
        [&](I2cHandle* handle)
        { return handle->read_block(handle, target.address, reg, length, buffer, I2C_FORCE_ADDRESS); });
}

int WriteRegBlock(const Target& target, unsigned char reg, unsigned int length, const unsigned char* buffer)
{
    return Transfer(
        __func__, target, &I2cHandle::write_block, "write", reg,
        [&](I2cHandle* handle)
        { return handle->write_block(handle, target.address, reg, length, buffer, I2C_FORCE_ADDRESS); });
}

// Plays the records strictly in order. A null table does nothing, and a record with an unknown
// command is skipped. The record's chip byte only marks the end: writeReg decides which device is
// addressed.
void RunTable(const LtRegRecord* table, int (*writeReg)(unsigned char reg, unsigned char value))
{
    for (const LtRegRecord* record = table; record != nullptr && record->chip != 0; ++record)
    {
        if (record->command == LT_CMD_WRITE)
        {
            // Logged by the write itself; the table goes on (see the header).
            static_cast<void>(writeReg(record->reg, record->value));
        }
        else if (record->command == LT_CMD_WAIT)
        {
            SleepMs(record->value * 10u);
        }
    }
}

void SleepMs(unsigned ms)
{
    XP::CThread::Sleep(ms);
}

bool LoadFile(const char* path, std::vector<unsigned char>& image)
{
    image.clear();
    XP::CFile file;
    if (path == nullptr || !file.Open(path, XP::CFile::MODE_READ, XP::CFile::ACCESS_OPEN_EXISTING))
    {
        FlashCoreLog().error("%s(): Error: Open file fail! (%s)", __func__, path != nullptr ? path : "");
        return false;
    }
    const int64_t size = file.GetSize();
    FlashCoreLog().debug("%s(): file size=%d", __func__, static_cast<int>(size));
    // A negative size gives an empty buffer, which skips the loop and is reported below. An empty
    // file loads successfully as an empty image.
    image.assign(size > 0 ? static_cast<size_t>(size) : 0, 0);
    size_t got = 0;
    while (got < image.size())
    {
        // A read may deliver fewer bytes than asked, so the loop goes on from `got`; an early end
        // or an error leaves `got` short and fails the load.
        const ssize_t n = file.Read(image.data() + got, image.size() - got);
        if (n <= 0)
        {
            break;
        }
        got += static_cast<size_t>(n);
    }
    if (size < 0 || got != image.size())
    {
        FlashCoreLog().error("%s(): Error: Read file fail! (%s)", __func__, path);
        image.clear();
        image.shrink_to_fit();
        return false;
    }
    return true;
}

// An image of 70 bytes makes 3 pages: 96 bytes are sent, the last 26 of them 0xFF, to start, start
// + 32 and start + 64. The filler 0xFF is the erased state of flash and also what FirmwareCrc
// assumes behind the image.
void ProgramPages(const E0Chip& chip, uint32_t start, const unsigned char* image, size_t size)
{
    const size_t pages = (size + LT_FLASH_PAGE - 1) / LT_FLASH_PAGE;
    std::vector<unsigned char> padded(pages * LT_FLASH_PAGE, 0xFF);
    // pages * LT_FLASH_PAGE wraps for a size near SIZE_MAX; never copy more than was allocated.
    std::copy_n(image, std::min(size, padded.size()), padded.begin());
    uint32_t address = start;
    for (size_t page = 0; page < pages; ++page)
    {
        // The wren table visits bank 0xE1 and ends in 0xE0, which the writes after it rely on
        // because they select no bank themselves.
        RunTable(chip.wren, chip.writeReg);
        RunTable(chip.i2cData2Fifo, chip.writeReg);
        // Like every step of the sequence: logged where it fails, judged by the read-back.
        static_cast<void>(chip.writeRegBlock(0x59, LT_FLASH_PAGE, padded.data() + page * LT_FLASH_PAGE));
        WriteAddress(chip, address);
        WriteStep(chip, 0x5A, 0x10);
        WriteStep(chip, 0x5A, 0x00);
        address += LT_FLASH_PAGE;
    }
}

// Follows the order of one page in ProgramPages with a single data byte. For an image of 65535
// bytes from address 0, the last page has already sent 0xFF to this address; programming flash
// only clears bits, so the checksum can still be written there.
void ProgramCrc(const E0Chip& chip, unsigned char crc)
{
    RunTable(chip.wren, chip.writeReg);
    RunTable(chip.i2cData2Fifo, chip.writeReg);
    WriteStep(chip, 0x59, crc);
    WriteAddress(chip, LT_FW_CRC_ADDRESS);
    WriteStep(chip, 0x5A, 0x10);
    WriteStep(chip, 0x5A, 0x00);
}

// Whole pages are read, so a count of 70 writes 96 bytes to out. The address is set between the
// two flash2Fifo tables, and both run again for each page.
void ReadPages(const E0Chip& chip, uint32_t start, unsigned char* out, size_t count)
{
    RunTable(chip.configure, chip.writeReg);
    const size_t pages = (count + LT_FLASH_PAGE - 1) / LT_FLASH_PAGE;
    uint32_t address = start;
    for (size_t page = 0; page < pages; ++page)
    {
        RunTable(chip.flash2Fifo1, chip.writeReg);
        WriteAddress(chip, address);
        RunTable(chip.flash2Fifo2, chip.writeReg);
        WriteStep(chip, 0x58, 0x21);
        // A failed read leaves the page as the caller cleared it; the comparison shows it.
        static_cast<void>(chip.readRegBlock(0x5F, LT_FLASH_PAGE, out + page * LT_FLASH_PAGE));
        address += LT_FLASH_PAGE;
    }
    RunTable(chip.wrdi, chip.writeReg);
}

bool IsCurrentVersion(const E0Chip& chip, unsigned char majorReg, const char* function, const char* name,
                      const char* version)
{
    WriteStep(chip, 0xFF, 0xE0);
    SleepMs(500);
    // A failed read is logged by the read itself and leaves its byte 0.
    unsigned char major = 0;
    unsigned char minor = 0;
    static_cast<void>(chip.readReg(majorReg, &major));
    static_cast<void>(chip.readReg(static_cast<unsigned char>(majorReg + 1), &minor));
    FlashCoreLog().info("%s(): fw version=0x%02x-0x%02x", function, major, minor);
    // The version bytes are compared as numbers, not as text, and for equality only: an older file
    // differs just as a newer one does. A null version counts as not current, otherwise two bytes
    // must be readable.
    if (version != nullptr && static_cast<unsigned char>(version[0]) == major &&
        static_cast<unsigned char>(version[1]) == minor)
    {
        FlashCoreLog().info("%s(): %s firmware current version=%d.%d, it is the latest already!", function,
                            name, major, minor);
        return true;
    }
    FlashCoreLog().info("%s(): %s firmware current version=%d.%d, try to update the new firmware!", function,
                        name, major, minor);
    return false;
}

// The erase table must cover the range being programmed and, with a checksum, LT_FW_CRC_ADDRESS
// too, since programming cannot set bits back to 1.
void EraseAndProgram(const E0Chip& chip, const LtRegRecord* erase, uint32_t start, const unsigned char* image,
                     size_t size, unsigned char* crc)
{
    RunTable(chip.configure, chip.writeReg);
    RunTable(erase, chip.writeReg);
    FlashCoreLog().info("%s(): erase ok", __func__);
    // 0xFE, not the bank register: part of the chip's programming sequence.
    WriteStep(chip, 0xFE, 0xE0);
    WriteStep(chip, 0xEE, 0x01);

    ProgramPages(chip, start, image, size);
    if (crc != nullptr)
    {
        *crc = FirmwareCrc(image, size);
        // The checksum is also left in *crc, so the caller can compare it with the byte read back.
        ProgramCrc(chip, *crc);
    }
    RunTable(chip.wrdi, chip.writeReg);
    FlashCoreLog().info("%s(): fw write ok", __func__);
}

// Stops at the first difference; a count of 0 yields -1. Passing the unrounded image size keeps
// the page filler out of the comparison.
long FindMismatch(const unsigned char* readBack, const unsigned char* image, size_t count)
{
    for (size_t i = 0; i < count; ++i)
    {
        if (readBack[i] != image[i])
        {
            return static_cast<long>(i);
        }
    }
    return -1;
}

}  // namespace LtFlash
