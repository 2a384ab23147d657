#include "drivers/Lt9611uxcFlash.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "drivers/LtFlashCore.h"

namespace
{

const LtFlash::Target kTarget{"/dev/i2c-0", 0x2B, "\n"};

constexpr unsigned char kFlashBank = 0x80;

// Process-wide, as the transmitter driver calls the programmer.
std::vector<unsigned char> lt9611uxc_fw;
size_t lt9611uxc_fw_count = 0;
unsigned char s_readBack[LT9611UXC_FW_MAX];

void Bank(unsigned char bank)
{
    LT9611UX_WriteReg(0xFF, bank);
}

void SetAddress(unsigned address)
{
    LT9611UX_WriteReg(0x5B, static_cast<unsigned char>(address >> 16));
    LT9611UX_WriteReg(0x5C, static_cast<unsigned char>(address >> 8));
    LT9611UX_WriteReg(0x5D, static_cast<unsigned char>(address));
}

void Strobe(unsigned char command)
{
    LT9611UX_WriteReg(0x5A, command);
    LT9611UX_WriteReg(0x5A, 0x00);
}

void FreeImage()
{
    lt9611uxc_fw.clear();
    lt9611uxc_fw.shrink_to_fit();
}

}  // namespace

// C linkage comes from the declarations in the header.

void LT9611UX_ReadReg(unsigned char reg, unsigned char* value)
{
    LtFlash::ReadReg(kTarget, reg, value);
}

int LT9611UX_WriteReg(unsigned char reg, unsigned char value)
{
    return LtFlash::WriteReg(kTarget, reg, value);
}

void LT9611UX_Version(char* version)
{
    LtFlash::SleepMs(200);
    LT9611UX_WriteReg(0xEE, 0x01);
    Bank(0xB0);
    unsigned char patch = 0;
    unsigned char majorMinor = 0;
    LT9611UX_ReadReg(0x20, &patch);
    LT9611UX_ReadReg(0x21, &majorMinor);
    printf("%s:%d: fw version=0x%02x-0x%02x\n", "LT9611UX_Version", 133, patch, majorMinor);
    if (version != nullptr)
    {
        version[0] = static_cast<char>(patch);
        version[1] = static_cast<char>(majorMinor);
        version[2] = 0;
    }
    Bank(kFlashBank);
    LT9611UX_WriteReg(0xEE, 0x00);
}

void LT9611UX_ChipID()
{
    LT9611UX_WriteReg(0xEE, 0x01);
    Bank(0x81);
    unsigned char id[3] = {0, 0, 0};
    LT9611UX_ReadReg(0x00, &id[0]);
    LT9611UX_ReadReg(0x01, &id[1]);
    LT9611UX_ReadReg(0x02, &id[2]);
    printf("\r\nLT9611UXC Chip ID:%x, ", id[0]);
    printf("%x, ", id[1]);
    printf("%x\n", id[2]);
    Bank(kFlashBank);
    LT9611UX_WriteReg(0xEE, 0x00);
}

void LT9611UX_Config()
{
    LT9611UX_WriteReg(0xEE, 0x01);
    LT9611UX_WriteReg(0x5E, 0xDF);
    LT9611UX_WriteReg(0x58, 0x00);
    LT9611UX_WriteReg(0x59, 0x50);
    Strobe(0x10);
    LtFlash::SleepMs(200);
}

void LT9611UX_BlockErase()
{
    Strobe(0x04);
    SetAddress(0x000000);
    Strobe(0x01);
    LtFlash::SleepMs(200);
}

void LT9611UX_WriteEnable()
{
    Bank(0x81);
    LT9611UX_WriteReg(0x08, 0xBF);
    LtFlash::SleepMs(10);
    LT9611UX_WriteReg(0x08, 0xFF);
    LtFlash::SleepMs(10);
    Bank(kFlashBank);
    Strobe(0x04);
}

void LT9611UX_WriteData(const void* data, unsigned size)
{
    if (size > LT9611UXC_FW_MAX)
    {
        puts("\nFile size is out of range!");
        return;
    }
    const unsigned pages = (size + LT_FLASH_PAGE - 1) / LT_FLASH_PAGE;
    printf("page = ");
    printf("%d\n", pages);
    printf("filesize = ");
    printf("%d\n", size);
    if (size == 0 || data == nullptr)
    {
        return;
    }
    const unsigned char* image = static_cast<const unsigned char*>(data);
    for (unsigned address = 0; address < pages * LT_FLASH_PAGE; address += LT_FLASH_PAGE)
    {
        LT9611UX_WriteEnable();
        Bank(kFlashBank);
        LT9611UX_WriteReg(0x5E, 0xDF);
        Strobe(0x20);
        LT9611UX_WriteReg(0x58, 0x21);
        for (unsigned i = 0; i < LT_FLASH_PAGE; ++i)
        {
            LT9611UX_WriteReg(0x59, address + i < size ? image[address + i] : 0xFF);
        }
        SetAddress(address);
        Strobe(0x10);
    }
}

bool LT9611UX_IsUpgradeSuccess(unsigned size)
{
    if (size > LT9611UXC_FW_MAX)
    {
        puts("\nRead size is out of range!");
        return false;
    }
    LT9611UX_WriteReg(0xEE, 0x01);
    const unsigned pages = (size + LT_FLASH_PAGE - 1) / LT_FLASH_PAGE;
    for (unsigned address = 0; address < pages * LT_FLASH_PAGE; address += LT_FLASH_PAGE)
    {
        LT9611UX_WriteReg(0x58, 0x21);
        Bank(0x81);
        LT9611UX_WriteReg(0x08, 0xBF);
        LT9611UX_WriteReg(0x08, 0xFF);
        Bank(kFlashBank);
        LT9611UX_WriteReg(0x5E, 0x5F);
        Strobe(0x20);
        LT9611UX_WriteReg(0x5B, 0x00);
        LT9611UX_WriteReg(0x5C, static_cast<unsigned char>(address >> 8));
        LT9611UX_WriteReg(0x5D, static_cast<unsigned char>(address));
        Strobe(0x10);
        for (unsigned i = 0; i < LT_FLASH_PAGE; ++i)
        {
            LT9611UX_ReadReg(0x5F, &s_readBack[address + i]);
        }
    }
    LT9611UX_WriteReg(0xEE, 0x00);
    if (size > lt9611uxc_fw.size())
    {
        return false;
    }
    return size == 0 || memcmp(s_readBack, lt9611uxc_fw.data(), size) == 0;
}

void LT9611UX_ReadData()
{
    LT9611UX_WriteReg(0xEE, 0x01);
    LT9611UX_WriteReg(0x5E, 0x5F);
    Strobe(0x20);
    SetAddress(0x000000);
    Strobe(0x10);
    LT9611UX_WriteReg(0x58, 0x21);
    for (unsigned i = 0; i < LT_FLASH_PAGE; ++i)
    {
        LT9611UX_ReadReg(0x5F, &s_readBack[i]);
    }
    printf("\nRead 32bytes from flash:");
    for (unsigned i = 0; i < LT_FLASH_PAGE; ++i)
    {
        if (i % 8 == 0)
        {
            printf("\n");
        }
        printf("%x  ", s_readBack[i]);
    }
}

int LT9611UX_Firmware_Upgrade(const char* path, const char* version)
{
    char chip[3] = {0, 0, 0};
    LT9611UX_Version(chip);
    const unsigned char patch = static_cast<unsigned char>(chip[0]);
    const unsigned char chipMajor = static_cast<unsigned char>(chip[1]) >> 4;
    const unsigned char chipMinor = static_cast<unsigned char>(chip[1]) & 0x0F;
    if (version != nullptr && static_cast<unsigned char>(version[2]) == patch &&
        static_cast<unsigned char>(version[1]) == chipMinor &&
        static_cast<unsigned char>(version[0]) == chipMajor)
    {
        printf("LT9611UX firmware current version=%d.%d.%d, it is the latest already!\n", version[0],
               version[1], version[2]);
        return 2;
    }
    printf("LT9611UX firmware current version=%d.%d.%d, try to update the new firmware!\n", chipMajor,
           chipMinor, patch);

    if (!LtFlash::LoadFile(path, lt9611uxc_fw))
    {
        return 1;
    }
    lt9611uxc_fw_count = lt9611uxc_fw.size();
    // Refused before the erase: the write step would refuse it anyway, after the erase had
    // already left the chip without firmware.
    if (lt9611uxc_fw_count > LT9611UXC_FW_MAX)
    {
        puts("\nFile size is out of range!");
        FreeImage();
        return 1;
    }

    LT9611UX_ChipID();
    LT9611UX_Config();
    LT9611UX_BlockErase();
    LT9611UX_WriteData(lt9611uxc_fw.data(), static_cast<unsigned>(lt9611uxc_fw_count));
    LtFlash::SleepMs(200);

    const bool success = LT9611UX_IsUpgradeSuccess(static_cast<unsigned>(lt9611uxc_fw_count));
    puts(success ? "\nFirmware Upgrade Successful!" : "\nFirmware Upgrade Fail!");
    FreeImage();
    return success ? 0 : 1;
}
