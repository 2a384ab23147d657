/*
 * Programs a firmware image into the LT9611UXC over I2C and checks it by reading it back.
 * LT9611UX_Firmware_Upgrade drives the run: it compares versions, loads the image into a
 * process-wide vector, then configures, erases, writes and verifies. The programming steps report
 * no transfer errors, so comparing the read-back buffer with the loaded image decides the result.
 * Register access opened by LT9611UX_Config stays open through the erase and the writes and is
 * closed by the verification, so the order matters.
 */
#include "drivers/Lt9611uxcFlash.h"

#include <cstring>
#include <vector>

#include <log4cpp/Category.hh>

#include "drivers/LtCommon.h"
#include "drivers/LtFlashCore.h"

namespace
{

log4cpp::Category& Lt9611uxcFlashLog()
{
    static log4cpp::Category& log = log4cpp::Category::getInstance("qvl.drivers.Lt9611uxcFlash");
    return log;
}

const LtFlash::Target kLt9611uxcTarget{"/dev/i2c-0", 0x2B};

constexpr unsigned char kFlashBank = 0x80;

// Process-wide, as the transmitter driver calls the programmer.
std::vector<unsigned char> lt9611uxc_fw;
size_t lt9611uxc_fw_count = 0;
// Indexed by flash address, so the verification can compare it with the image in one memcmp.
unsigned char s_lt9611uxcReadBack[LT9611UXC_FW_MAX];

// A step of a programming sequence: a failed write is logged by the write itself and the
// sequence goes on; the read-back after programming decides whether it worked.
void WriteStep(unsigned char reg, unsigned char value)
{
    static_cast<void>(LT9611UX_WriteReg(reg, value));
}

void Bank(unsigned char bank)
{
    WriteStep(0xFF, bank);
}

// Splits a 24-bit flash address, high byte first: 0x001220 goes out as 0x00, 0x12, 0x20.
void SetAddress(unsigned address)
{
    WriteStep(0x5B, static_cast<unsigned char>(address >> 16));
    WriteStep(0x5C, static_cast<unsigned char>(address >> 8));
    WriteStep(0x5D, static_cast<unsigned char>(address));
}

// Writes the command, then 0, as a pulse; the erase and the page transfers set their address
// before the strobe that uses it.
void Strobe(unsigned char command)
{
    WriteStep(0x5A, command);
    WriteStep(0x5A, 0x00);
}

// clear() alone keeps the capacity, and the vector lives as long as the process.
void FreeLt9611uxcImage()
{
    lt9611uxc_fw.clear();
    lt9611uxc_fw.shrink_to_fit();
}

}  // namespace

XP::CMutex& Lt9611uxcChipLock()
{
    static XP::CMutex mutex("LT9611UXC");
    return mutex;
}

// C linkage comes from the declarations in the header.

void LT9611UX_ReadReg(unsigned char reg, unsigned char* value)
{
    // Logged by the read itself; *value keeps what the caller put there (see the header).
    static_cast<void>(LtFlash::ReadReg(kLt9611uxcTarget, reg, value));
}

int LT9611UX_WriteReg(unsigned char reg, unsigned char value)
{
    return LtFlash::WriteReg(kLt9611uxcTarget, reg, value);
}

void LT9611UX_Version(char* version)
{
    XP::CMutex::CLock lock(Lt9611uxcChipLock());
    LtFlash::SleepMs(200);
    WriteStep(0xEE, 0x01);
    Bank(0xB0);
    // Start at 0 because a failed read leaves the variable alone; that part of the version then
    // shows as 0.
    unsigned char patch = 0;
    unsigned char majorMinor = 0;
    LT9611UX_ReadReg(0x20, &patch);
    LT9611UX_ReadReg(0x21, &majorMinor);
    Lt9611uxcFlashLog().info("%s(): fw version=0x%02x-0x%02x", __func__, patch, majorMinor);
    if (version != nullptr)
    {
        version[0] = static_cast<char>(patch);
        version[1] = static_cast<char>(majorMinor);
        version[2] = 0;
    }
    // The bank goes back before access closes, as LT9611UX_Config starts without selecting one.
    Bank(kFlashBank);
    WriteStep(0xEE, 0x00);
}

void LT9611UX_ChipID()
{
    XP::CMutex::CLock lock(Lt9611uxcChipLock());
    WriteStep(0xEE, 0x01);
    Bank(0x81);
    unsigned char id[3] = {0, 0, 0};
    LT9611UX_ReadReg(0x00, &id[0]);
    LT9611UX_ReadReg(0x01, &id[1]);
    LT9611UX_ReadReg(0x02, &id[2]);
    Lt9611uxcFlashLog().info("%s(): LT9611UXC Chip ID:%x, %x, %x", __func__, id[0], id[1], id[2]);
    Bank(kFlashBank);
    WriteStep(0xEE, 0x00);
}

// Leaves register access open (0xEE = 1) for the erase and the page writes, which do not open it
// themselves.
void LT9611UX_Config()
{
    XP::CMutex::CLock lock(Lt9611uxcChipLock());
    WriteStep(0xEE, 0x01);
    WriteStep(0x5E, 0xDF);
    WriteStep(0x58, 0x00);
    WriteStep(0x59, 0x50);
    Strobe(0x10);
    LtFlash::SleepMs(200);
}

void LT9611UX_BlockErase()
{
    XP::CMutex::CLock lock(Lt9611uxcChipLock());
    Strobe(0x04);
    SetAddress(0x000000);
    Strobe(0x01);
    // A fixed wait, as nothing here polls for the end of the erase; writing sooner could hit a
    // busy flash.
    LtFlash::SleepMs(200);
}

// Takes bit 6 of register 0x08 low and high again (0xBF, 0xFF), then returns to the flash bank,
// where the strobe has to land.
void LT9611UX_WriteEnable()
{
    XP::CMutex::CLock lock(Lt9611uxcChipLock());
    Bank(0x81);
    WriteStep(0x08, 0xBF);
    LtFlash::SleepMs(10);
    WriteStep(0x08, 0xFF);
    LtFlash::SleepMs(10);
    Bank(kFlashBank);
    Strobe(0x04);
}

void LT9611UX_WriteData(const void* data, unsigned size)
{
    XP::CMutex::CLock lock(Lt9611uxcChipLock());
    if (size > LT9611UXC_FW_MAX)
    {
        Lt9611uxcFlashLog().error("%s(): File size is out of range! (%u bytes, at most %d)", __func__, size,
                                  LT9611UXC_FW_MAX);
        return;
    }
    // Rounds up: with a 32-byte page, 100 bytes take 4 pages, the last holding 4 image bytes and
    // 28 of 0xFF.
    const unsigned pages = (size + LT_FLASH_PAGE - 1) / LT_FLASH_PAGE;
    Lt9611uxcFlashLog().debug("%s(): page = %u, filesize = %u", __func__, pages, size);
    if (size == 0 || data == nullptr)
    {
        return;
    }
    const unsigned char* image = static_cast<const unsigned char*>(data);
    for (unsigned address = 0; address < pages * LT_FLASH_PAGE; address += LT_FLASH_PAGE)
    {
        LT9611UX_WriteEnable();
        Bank(kFlashBank);
        WriteStep(0x5E, 0xDF);
        Strobe(0x20);
        WriteStep(0x58, 0x21);
        for (unsigned i = 0; i < LT_FLASH_PAGE; ++i)
        {
            // 0xFF leaves erased flash cells unchanged, and the bound keeps the read inside the
            // image on the last page.
            WriteStep(0x59, address + i < size ? image[address + i] : 0xFF);
        }
        SetAddress(address);
        Strobe(0x10);
    }
}

// Reads back the whole pages that cover size bytes, but compares only the first size bytes with
// the loaded image, so the 0xFF padding is not checked. The image must still be loaded: once it is
// freed, a non-zero size returns false.
bool LT9611UX_IsUpgradeSuccess(unsigned size)
{
    XP::CMutex::CLock lock(Lt9611uxcChipLock());
    if (size > LT9611UXC_FW_MAX)
    {
        Lt9611uxcFlashLog().error("%s(): Read size is out of range! (%u bytes, at most %d)", __func__, size,
                                  LT9611UXC_FW_MAX);
        return false;
    }
    WriteStep(0xEE, 0x01);
    const unsigned pages = (size + LT_FLASH_PAGE - 1) / LT_FLASH_PAGE;
    for (unsigned address = 0; address < pages * LT_FLASH_PAGE; address += LT_FLASH_PAGE)
    {
        WriteStep(0x58, 0x21);
        Bank(0x81);
        WriteStep(0x08, 0xBF);
        WriteStep(0x08, 0xFF);
        Bank(kFlashBank);
        WriteStep(0x5E, 0x5F);
        Strobe(0x20);
        // The top address byte can stay 0: the largest image, 24576 bytes (0x6000), fits in 16
        // bits.
        WriteStep(0x5B, 0x00);
        WriteStep(0x5C, static_cast<unsigned char>(address >> 8));
        WriteStep(0x5D, static_cast<unsigned char>(address));
        Strobe(0x10);
        for (unsigned i = 0; i < LT_FLASH_PAGE; ++i)
        {
            LT9611UX_ReadReg(0x5F, &s_lt9611uxcReadBack[address + i]);
        }
    }
    WriteStep(0xEE, 0x00);
    if (size > lt9611uxc_fw.size())
    {
        return false;
    }
    return size == 0 || memcmp(s_lt9611uxcReadBack, lt9611uxc_fw.data(), size) == 0;
}

// Dumps the first flash page to the debug log, overwriting the start of the read-back buffer.
void LT9611UX_ReadData()
{
    XP::CMutex::CLock lock(Lt9611uxcChipLock());
    WriteStep(0xEE, 0x01);
    WriteStep(0x5E, 0x5F);
    Strobe(0x20);
    SetAddress(0x000000);
    Strobe(0x10);
    WriteStep(0x58, 0x21);
    for (unsigned i = 0; i < LT_FLASH_PAGE; ++i)
    {
        LT9611UX_ReadReg(0x5F, &s_lt9611uxcReadBack[i]);
    }
    Lt9611uxcFlashLog().debug("%s(): Read 32bytes from flash: %s", __func__,
                              LtCommon::FormatArrayToString(s_lt9611uxcReadBack, LT_FLASH_PAGE).c_str());
}

int LT9611UX_Firmware_Upgrade(const char* path, const char* version)
{
    XP::CMutex::CLock lock(Lt9611uxcChipLock());
    char chip[3] = {0, 0, 0};
    LT9611UX_Version(chip);
    const unsigned char patch = static_cast<unsigned char>(chip[0]);
    // Register 0x21 packs two numbers: a value of 0x32 is major 3, minor 2.
    const unsigned char chipMajor = static_cast<unsigned char>(chip[1]) >> 4;
    const unsigned char chipMinor = static_cast<unsigned char>(chip[1]) & 0x0F;
    // The file's order is major, minor, patch, while the chip's bytes start with the patch: file
    // {3, 2, 5} matches chip bytes 0x05, 0x32. A null version never matches, so the update goes
    // ahead.
    if (version != nullptr && static_cast<unsigned char>(version[2]) == patch &&
        static_cast<unsigned char>(version[1]) == chipMinor &&
        static_cast<unsigned char>(version[0]) == chipMajor)
    {
        Lt9611uxcFlashLog().info(
            "%s(): LT9611UX firmware current version=%d.%d.%d, it is the latest already!", __func__,
            version[0], version[1], version[2]);
        return 2;
    }
    Lt9611uxcFlashLog().info(
        "%s(): LT9611UX firmware current version=%d.%d.%d, try to update the new firmware!", __func__,
        chipMajor, chipMinor, patch);

    // Loaded before the erase, so an unreadable file leaves the chip's firmware in place.
    if (!LtFlash::LoadFile(path, lt9611uxc_fw))
    {
        return 1;
    }
    lt9611uxc_fw_count = lt9611uxc_fw.size();
    // Refused before the erase: the write step would refuse it anyway, after the erase had
    // already left the chip without firmware.
    if (lt9611uxc_fw_count > LT9611UXC_FW_MAX)
    {
        Lt9611uxcFlashLog().error("%s(): File size is out of range! (%zu bytes, at most %d)", __func__,
                                  lt9611uxc_fw_count, LT9611UXC_FW_MAX);
        FreeLt9611uxcImage();
        return 1;
    }

    LT9611UX_ChipID();
    LT9611UX_Config();
    LT9611UX_BlockErase();
    LT9611UX_WriteData(lt9611uxc_fw.data(), static_cast<unsigned>(lt9611uxc_fw_count));
    LtFlash::SleepMs(200);

    const bool success = LT9611UX_IsUpgradeSuccess(static_cast<unsigned>(lt9611uxc_fw_count));
    if (success)
    {
        Lt9611uxcFlashLog().info("%s(): Firmware Upgrade Successful!", __func__);
    }
    else
    {
        Lt9611uxcFlashLog().error("%s(): Firmware Upgrade Fail!", __func__);
    }
    // Freed only now, since the verification compares against it.
    FreeLt9611uxcImage();
    return success ? 0 : 1;
}
