/*
 * Programs a firmware image into the LT86121EX's flash and verifies it by reading it back. The
 * register functions bind the shared LtFlash routines to this chip's bus address, and the E0 chip
 * description hands those functions and the command tables to the shared erase, program and read
 * steps. The image and its read-back copy live in process-wide buffers, so an upgrade must hold
 * the chip lock from start to end.
 */
#include "drivers/Lt86121exFlash.h"

#include <vector>

#include <log4cpp/Category.hh>

namespace
{

log4cpp::Category& Lt86121exFlashLog()
{
    static log4cpp::Category& log = log4cpp::Category::getInstance("qvl.drivers.Lt86121exFlash");
    return log;
}

constexpr unsigned char kLt86121exChip = 0x9A;  // 8-bit form of 0x4D, the tables' record marker
const LtFlash::Target kLt86121exTarget{"/dev/i2c-0", 0x4D};

// Built at compile time with static storage, so the exported table pointers below stay valid for
// the life of the process.
constexpr LtFlash::E0Tables kLt86121exTables = LtFlash::MakeE0Tables(kLt86121exChip);
constexpr auto kBlockErase = LtFlash::FirmwareEraseTable(kLt86121exChip);

// Process-wide, as the output-chip driver calls the programmer.
std::vector<unsigned char> lt86121ex_fw;
size_t lt86121ex_fw_count = 0;
std::vector<unsigned char> lt86121ex_fw_datas;

const LtFlash::E0Chip kLt86121exE0Chip = kLt86121exTables.Chip(
    lt86121ex_write_reg, lt86121ex_read_reg, lt86121ex_write_reg_block, lt86121ex_read_reg_block);

// clear() alone would keep the capacity, so shrink_to_fit() asks for the memory back. The byte
// count and the checksum are left as they are.
void FreeBuffers()
{
    lt86121ex_fw.clear();
    lt86121ex_fw.shrink_to_fit();
    lt86121ex_fw_datas.clear();
    lt86121ex_fw_datas.shrink_to_fit();
}

// Fills the unused slots, so a call through one of them returns 0 instead of jumping through a
// null pointer.
int Lt86121exNothing()
{
    return 0;
}

// Filled by position: the upgrade function has to stay sixth to match the struct.
const lt86121ex_driver_table kLt86121exDriverTable{Lt86121exNothing, Lt86121exNothing,
                                                   Lt86121exNothing, Lt86121exNothing,
                                                   Lt86121exNothing, lt86121ex_firmware_upgrade};

}  // namespace

XP::CMutex& Lt86121exChipLock()
{
    // Created on first use, so it is ready for a caller that runs during static initialisation as
    // well.
    static XP::CMutex mutex("LT86121EX");
    return mutex;
}

// C linkage comes from the declarations in the header.

const LtRegRecord* const lt86121ex_ConfigureParaTable = kLt86121exTables.configure.data();
const LtRegRecord* const lt86121ex_WrenTable = kLt86121exTables.wren.data();
const LtRegRecord* const lt86121ex_WrdiTable = kLt86121exTables.wrdi.data();
const LtRegRecord* const lt86121ex_I2cData2FifoTable = kLt86121exTables.i2cData2Fifo.data();
const LtRegRecord* const lt86121ex_Flash2FifoTable_1 = kLt86121exTables.flash2Fifo1.data();
const LtRegRecord* const lt86121ex_Flash2FifoTable_2 = kLt86121exTables.flash2Fifo2.data();
const LtRegRecord* const lt86121ex_BlockEraseTable = kBlockErase.data();

unsigned char lt86121ex_fw_crc = 0;

// Folds each failure of the shared read into 0xFF, while the write functions pass the shared
// result through.
int lt86121ex_read_reg(unsigned char reg, unsigned char* value)
{
    return LtFlash::ReadReg(kLt86121exTarget, reg, value) == 0 ? 0 : 0xFF;
}

int lt86121ex_write_reg(unsigned char reg, unsigned char value)
{
    return LtFlash::WriteReg(kLt86121exTarget, reg, value);
}

int lt86121ex_read_reg_block(unsigned char reg, unsigned int length, unsigned char* buffer)
{
    return LtFlash::ReadRegBlock(kLt86121exTarget, reg, length, buffer);
}

int lt86121ex_write_reg_block(unsigned char reg, unsigned int length, unsigned char* buffer)
{
    return LtFlash::WriteRegBlock(kLt86121exTarget, reg, length, buffer);
}

void lt86121ex_run_reg_table(const LtRegRecord* table)
{
    // Held over the whole table, so its records reach the chip without another caller's writes
    // between them.
    XP::CMutex::CLock lock(Lt86121exChipLock());
    LtFlash::RunTable(table, lt86121ex_write_reg);
}

const lt86121ex_driver_table* lt86121ex_get_driver_address_table()
{
    return &kLt86121exDriverTable;
}

// Checks version, file and size before touching the flash, then erases, programs, reads back and
// compares. The driver's UpdateFirmware calls it through the table with the lock already held.
int lt86121ex_firmware_upgrade(const char* path, const char* version)
{
    XP::CMutex::CLock lock(Lt86121exChipLock());
    // Decided before the file is opened: a chip that already runs this version is not erased, and
    // the buffers stay empty.
    if (LtFlash::IsCurrentVersion(kLt86121exE0Chip, 0x83, __func__, "lt86121ex", version))
    {
        return 2;
    }
    // A null pointer must not reach %s, so it is logged as an empty string.
    Lt86121exFlashLog().info("%s(): open file: %s", __func__, path != nullptr ? path : "");
    if (!LtFlash::LoadFile(path, lt86121ex_fw))
    {
        return 1;
    }
    lt86121ex_fw_count = lt86121ex_fw.size();
    // Refused before the erase, so a file too large for the checksummed firmware area
    // never leaves the chip blank.
    if (lt86121ex_fw_count > LT_FW_CRC_SPAN)
    {
        Lt86121exFlashLog().error("%s(): Error: File size %d is out of range (at most %d bytes)!", __func__,
                                  static_cast<int>(lt86121ex_fw_count), static_cast<int>(LT_FW_CRC_SPAN));
        FreeBuffers();
        return 1;
    }

    // Past this point the previous firmware is gone, so a later failure cannot fall back to it.
    // The checksum is stored in lt86121ex_fw_crc.
    LtFlash::EraseAndProgram(kLt86121exE0Chip, lt86121ex_BlockEraseTable, 0x000000, lt86121ex_fw.data(),
                             lt86121ex_fw_count, &lt86121ex_fw_crc);
    Lt86121exFlashLog().debug("%s(): lt86121ex_fw_count=%d", __func__, static_cast<int>(lt86121ex_fw_count));

    // Rounds up to whole pages: one byte gives one page, an exact page stays one, and one byte
    // more gives two. The buffer then has room for a full last page.
    const size_t pages = (lt86121ex_fw_count + LT_FLASH_PAGE - 1) / LT_FLASH_PAGE;
    lt86121ex_fw_datas.assign(pages * LT_FLASH_PAGE, 0);
    LtFlash::ReadPages(kLt86121exE0Chip, 0x000000, lt86121ex_fw_datas.data(), lt86121ex_fw_count);
    // Compares just the image's own length, so the padding of the last page does not count. A
    // negative result means no difference; otherwise it is the index of a differing byte.
    const long mismatch =
        LtFlash::FindMismatch(lt86121ex_fw_datas.data(), lt86121ex_fw.data(), lt86121ex_fw_count);
    if (mismatch >= 0)
    {
        // The message reads both buffers, so it has to come before they are freed.
        const size_t i = static_cast<size_t>(mismatch);
        Lt86121exFlashLog().error(
            "%s(): lt86121ex firmware check failed i=%d, lt86121ex_fw_datas[i]=%x, lt86121ex_fw[i]=%x!!!",
            __func__, static_cast<int>(i), lt86121ex_fw_datas[i], lt86121ex_fw[i]);
        FreeBuffers();
        return 1;
    }
    FreeBuffers();
    Lt86121exFlashLog().info("%s(): fw check ok", __func__);
    return 0;
}
