/*
 * Loads an image file into memory, erases the matching flash region of the chip over I2C, programs
 * it and compares a read-back with the image. The update functions chain lt8668sx_load_file and
 * lt8668sx_flash_write, passing the image through the shared vector and count, not as arguments.
 * The read functions fill the same read-back buffer that the comparison uses. Lt8668sxChipLock
 * guards this state, and since locked functions call one another, the mutex has to be recursive.
 */
#include "drivers/Lt8668sxFlash.h"

#include <cstring>
#include <vector>

#include <log4cpp/Category.hh>

#include "xp/CFile.h"

namespace
{

log4cpp::Category& Lt8668sxFlashLog()
{
    static log4cpp::Category& log = log4cpp::Category::getInstance("qvl.drivers.Lt8668sxFlash");
    return log;
}

constexpr unsigned char kLt8668sxChip = 0x86;  // 8-bit form of 0x43, the tables' record marker
const LtFlash::Target kLt8668sxTarget{"/dev/i2c-1", 0x43};

constexpr LtFlash::E0Tables kLt8668sxTables = LtFlash::MakeE0Tables(kLt8668sxChip);
constexpr auto kFwErase = LtFlash::FirmwareEraseTable(kLt8668sxChip);
constexpr auto kEdidErase = LtFlash::EraseTable(kLt8668sxChip, 0x070000, LtFlash::LT_ERASE_SECTOR, 7);
constexpr auto kOsdColorErase = LtFlash::EraseTable(kLt8668sxChip, 0x054000, LtFlash::LT_ERASE_SECTOR, 7);
constexpr auto kOsdCmdErase = LtFlash::EraseTable(kLt8668sxChip, 0x060000, LtFlash::LT_ERASE_SECTOR, 7);
constexpr auto kOsdFontErase = LtFlash::EraseTable(kLt8668sxChip, 0x068000, LtFlash::LT_ERASE_BLOCK, 60);

constexpr size_t kReadBackSize = 65536;
constexpr char kReadBackPath[] = "/tmp/lt8668_fw_readback.bin";
constexpr int kFlashEdidSize = 256;

// Process-wide, as the receiver driver and its callers share one programmer.
std::vector<unsigned char> lt8668sx_fw;
// Bytes that the next write programs and compares. The EDID and firmware reads overwrite it too,
// so a load and its write must sit under one hold of the lock.
size_t lt8668sx_fw_count = 0;
// Shared by the reads and the write check: its contents last only until the next read, so copy
// them out before releasing the lock.
unsigned char s_lt8668sxReadBack[kReadBackSize];

struct Region
{
    int number;
    uint32_t start;
    const LtRegRecord* erase;
    // What the erase clears and the read-back can hold: a larger image is refused before
    // the erase, so a bad file never leaves the region blank.
    size_t limit;
};

// Each start must equal the address built into its erase table; otherwise one area is erased and
// another programmed. No limit may exceed kReadBackSize, because lt8668sx_flash_read stops there
// while the comparison runs over the full image size.
const Region kRegions[] = {
    {LT8668SX_REGION_FIRMWARE, 0x000000, kFwErase.data(), LT_FW_CRC_SPAN},
    {LT8668SX_REGION_EDID, 0x070000, kEdidErase.data(), LT_FLASH_SECTOR},
    {LT8668SX_REGION_OSD_COLOR, 0x054000, kOsdColorErase.data(), LT_FLASH_SECTOR},
    {LT8668SX_REGION_OSD_CMD, 0x060000, kOsdCmdErase.data(), LT_FLASH_SECTOR},
    {LT8668SX_REGION_OSD_FONT, 0x068000, kOsdFontErase.data(), LT_FLASH_BLOCK},
};

// Returns a pointer into the static table, or null for a number it does not hold; both callers
// test for null before touching the chip.
const Region* FindRegion(int number)
{
    for (const Region& region : kRegions)
    {
        if (region.number == number)
        {
            return &region;
        }
    }
    return nullptr;
}

const LtFlash::E0Chip kLt8668sxE0Chip = kLt8668sxTables.Chip(
    lt8668sx_write_reg, lt8668sx_read_reg, lt8668sx_write_reg_block, lt8668sx_read_reg_block);

// clear() alone keeps the capacity, so shrink_to_fit() asks for the memory back between updates.
void FreeLt8668sxImage()
{
    lt8668sx_fw.clear();
    lt8668sx_fw.shrink_to_fit();
}

int Lt8668sxNothing()
{
    return 0;
}

// Filled by position, so the order must follow the struct's members. Slots without work get the
// stub, which reports 0 as success.
const lt8668sx_driver_table kLt8668sxDriverTable{
    Lt8668sxNothing,   Lt8668sxNothing,           Lt8668sxNothing,     lt8668sx_firmware_readback,
    Lt8668sxNothing,   lt8668sx_firmware_upgrade, lt8668sx_osd_update, lt8668sx_edid_update,
    lt8668sx_edid_read};

}  // namespace

// Built on first use, so it is ready even for a caller that runs during another file's static
// initialisation.
XP::CMutex& Lt8668sxChipLock()
{
    static XP::CMutex mutex("LT8668SX");
    return mutex;
}

// C linkage comes from the declarations in the header.

int lt8668sx_load_file(const char* path)
{
    XP::CMutex::CLock lock(Lt8668sxChipLock());
    const bool loaded = LtFlash::LoadFile(path, lt8668sx_fw);
    lt8668sx_fw_count = lt8668sx_fw.size();
    return loaded ? 0 : 1;
}

// Reads from the start of the region, at most 65536 bytes: a count of 70000 is cut to 65536. An
// unknown region or a count of zero or less leaves the buffer as it was, and nothing is reported
// to the caller.
void lt8668sx_flash_read(int count, int region)
{
    XP::CMutex::CLock lock(Lt8668sxChipLock());
    const Region* found = FindRegion(region);
    if (found == nullptr || count <= 0)
    {
        return;
    }
    const size_t bytes =
        static_cast<size_t>(count) > kReadBackSize ? kReadBackSize : static_cast<size_t>(count);
    // Clears the earlier read's bytes, which could otherwise pass for fresh data wherever a page
    // does not arrive.
    memset(s_lt8668sxReadBack, 0, bytes);
    LtFlash::ReadPages(kLt8668sxE0Chip, found->start, s_lt8668sxReadBack, bytes);
}

// Needs a fresh lt8668sx_load_file before each call, as the image is dropped on success and
// failure alike. Returns 0 when the read-back matches, else 1.
int lt8668sx_flash_write(int number)
{
    XP::CMutex::CLock lock(Lt8668sxChipLock());
    const Region* region = FindRegion(number);
    if (region == nullptr)
    {
        Lt8668sxFlashLog().error("%s(): Error: unknown flash region %d!", __func__, number);
        FreeLt8668sxImage();
        return 1;
    }
    if (lt8668sx_fw_count > region->limit)
    {
        Lt8668sxFlashLog().error("%s(): Error: File size %d is out of range (at most %d bytes)!", __func__,
                                 static_cast<int>(lt8668sx_fw_count), static_cast<int>(region->limit));
        FreeLt8668sxImage();
        return 1;
    }

    // From here on the old contents are gone. Only the firmware region passes the CRC variable;
    // the EDID and OSD regions pass null.
    LtFlash::EraseAndProgram(kLt8668sxE0Chip, region->erase, region->start, lt8668sx_fw.data(),
                             lt8668sx_fw_count,
                             number == LT8668SX_REGION_FIRMWARE ? &lt8668sx_fw_crc : nullptr);

    lt8668sx_flash_read(static_cast<int>(lt8668sx_fw_count), number);
    const long mismatch = LtFlash::FindMismatch(s_lt8668sxReadBack, lt8668sx_fw.data(), lt8668sx_fw_count);
    if (mismatch >= 0)
    {
        const size_t i = static_cast<size_t>(mismatch);
        Lt8668sxFlashLog().error(
            "%s(): lt8668sx firmware check failed i=%d, fw_datas[i]=%x, lt8668sx_fw[i]=%x!!!", __func__,
            static_cast<int>(i), s_lt8668sxReadBack[i], lt8668sx_fw[i]);
        // Must stay after the log call, which still indexes the image.
        FreeLt8668sxImage();
        return 1;
    }
    FreeLt8668sxImage();
    Lt8668sxFlashLog().info("%s(): fw check ok", __func__);
    return 0;
}

const LtRegRecord* const lt8668sx_ConfigureParaTable = kLt8668sxTables.configure.data();
const LtRegRecord* const lt8668sx_WrenTable = kLt8668sxTables.wren.data();
const LtRegRecord* const lt8668sx_WrdiTable = kLt8668sxTables.wrdi.data();
const LtRegRecord* const lt8668sx_I2cData2FifoTable = kLt8668sxTables.i2cData2Fifo.data();
const LtRegRecord* const lt8668sx_Flash2FifoTable_1 = kLt8668sxTables.flash2Fifo1.data();
const LtRegRecord* const lt8668sx_Flash2FifoTable_2 = kLt8668sxTables.flash2Fifo2.data();
const LtRegRecord* const lt8668sx_Fw_BlockEraseTable = kFwErase.data();
const LtRegRecord* const lt8668sx_Edid_SectorEraseTable = kEdidErase.data();
const LtRegRecord* const lt8668sx_OsdColor_SectorEraseTable = kOsdColorErase.data();
const LtRegRecord* const lt8668sx_OsdCmd_SectorEraseTable = kOsdCmdErase.data();
const LtRegRecord* const lt8668sx_OsdFont_BlockEraseTable = kOsdFontErase.data();

unsigned char lt8668sx_fw_crc = 0;

// Folds any failure into 0xFF, while the write functions pass on the LtFlash result. None of these
// register functions takes the chip lock, so a sequence of accesses needs it held by the caller.
int lt8668sx_read_reg(unsigned char reg, unsigned char* value)
{
    return LtFlash::ReadReg(kLt8668sxTarget, reg, value) == 0 ? 0 : 0xFF;
}

int lt8668sx_write_reg(unsigned char reg, unsigned char value)
{
    return LtFlash::WriteReg(kLt8668sxTarget, reg, value);
}

int lt8668sx_read_reg_block(unsigned char reg, unsigned int length, unsigned char* buffer)
{
    return LtFlash::ReadRegBlock(kLt8668sxTarget, reg, length, buffer);
}

int lt8668sx_write_reg_block(unsigned char reg, unsigned int length, unsigned char* buffer)
{
    return LtFlash::WriteRegBlock(kLt8668sxTarget, reg, length, buffer);
}

// Holds the lock over the whole table so no other locked sequence lands between its records. No
// length is passed, so the table itself must mark its end.
void lt8668sx_run_reg_table(const LtRegRecord* table)
{
    XP::CMutex::CLock lock(Lt8668sxChipLock());
    LtFlash::RunTable(table, lt8668sx_write_reg);
}

const lt8668sx_driver_table* lt8668sx_get_driver_address_table()
{
    return &kLt8668sxDriverTable;
}

// Returns 2 when the chip already has this version, before any file is loaded or flash erased, so
// a nonzero result is not always a failure.
int lt8668sx_firmware_upgrade(int region, const char* path, const char* version)
{
    XP::CMutex::CLock lock(Lt8668sxChipLock());
    if (LtFlash::IsCurrentVersion(kLt8668sxE0Chip, 0x82, __func__, "LT8668SX", version))
    {
        return 2;
    }
    if (lt8668sx_load_file(path) != 0)
    {
        return 1;
    }
    return lt8668sx_flash_write(region);
}

int lt8668sx_osd_update(int region, const char* path)
{
    XP::CMutex::CLock lock(Lt8668sxChipLock());
    // Serves the log line only. Another region number is not stopped here: the EDID region, for
    // instance, would be written, and an unknown one is refused by lt8668sx_flash_write.
    const char* name = region == LT8668SX_REGION_OSD_COLOR  ? "color"
                       : region == LT8668SX_REGION_OSD_CMD  ? "cmd"
                       : region == LT8668SX_REGION_OSD_FONT ? "font"
                                                            : nullptr;
    if (name != nullptr)
    {
        Lt8668sxFlashLog().info("%s(): update osd %s using bin file.", __func__, name);
    }
    if (lt8668sx_load_file(path) != 0)
    {
        return 1;
    }
    return lt8668sx_flash_write(region);
}

int lt8668sx_edid_update(const char* path)
{
    // Held across load and write: an EDID read by another thread in between would set the count to
    // 256 and cut the image short.
    XP::CMutex::CLock lock(Lt8668sxChipLock());
    if (lt8668sx_load_file(path) != 0)
    {
        return 1;
    }
    return lt8668sx_flash_write(LT8668SX_REGION_EDID);
}

int lt8668sx_edid_read(void* destination, int length)
{
    // Only the 256 bytes read are the EDID; a longer request would hand out stale bytes.
    if (destination == nullptr || length < 0 || length > kFlashEdidSize)
    {
        Lt8668sxFlashLog().error("%s(): Error: EDID read length %d is out of range!", __func__, length);
        return 1;
    }
    XP::CMutex::CLock lock(Lt8668sxChipLock());
    lt8668sx_fw_count = kFlashEdidSize;
    // Reads all 256 bytes whatever the length; a length of 128 then copies only the first half.
    lt8668sx_flash_read(kFlashEdidSize, LT8668SX_REGION_EDID);
    memcpy(destination, s_lt8668sxReadBack, static_cast<size_t>(length));
    return 0;
}

int lt8668sx_firmware_readback()
{
    XP::CMutex::CLock lock(Lt8668sxChipLock());
    lt8668sx_fw_count = kReadBackSize;
    lt8668sx_flash_read(static_cast<int>(kReadBackSize), LT8668SX_REGION_FIRMWARE);
    XP::CFile file(kReadBackPath, XP::CFile::MODE_READ_WRITE, XP::CFile::ACCESS_CREATE_ALWAYS);
    if (!file.IsValid())
    {
        Lt8668sxFlashLog().error("%s(): Error: Open file fail! (%s)", __func__, kReadBackPath);
        return 1;
    }
    // A short write counts as a failure too, though the partial file stays on disk.
    if (file.Write(s_lt8668sxReadBack, kReadBackSize) != static_cast<ssize_t>(kReadBackSize))
    {
        Lt8668sxFlashLog().error("%s(): Error: Write file fail! (%s)", __func__, kReadBackPath);
        return 1;
    }
    return 0;
}
