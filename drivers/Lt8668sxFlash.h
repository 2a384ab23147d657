#pragma once
// Flash programmer of the LT8668SX receiver ("/dev/i2c-1", address 0x43): firmware, EDID
// and the three on-screen-display regions. C-style, with process-wide state: every
// sequence below holds the chip's lock (Lt8668sxChipLock), so one programming runs at a
// time and no driver access lands inside it. Relies on the bus's I2cCommunicator having
// opened the bus.
// Messages go to the category "qvl.drivers.Lt8668sxFlash" (register transfers and shared
// steps: LtFlashCore's).

#include "drivers/LtFlashCore.h"
#include "xp/CMutex.h"

// Flash regions by number.
enum _rtems_update_type
{
    LT8668SX_REGION_FIRMWARE = 0,
    LT8668SX_REGION_EDID = 2,
    LT8668SX_REGION_OSD_COLOR = 3,
    LT8668SX_REGION_OSD_CMD = 4,
    LT8668SX_REGION_OSD_FONT = 5,
};

// The operations the receiver driver reaches by slot. Results: 0 success, 1 failure,
// 2 (upgrades) the chip already runs the file's version.
struct lt8668sx_driver_table
{
    int (*slot0)();
    int (*slot1)();
    int (*slot2)();
    int (*firmware_readback)();
    int (*slot4)();
    int (*firmware_upgrade)(int region, const char* path, const char* version);
    int (*osd_update)(int region, const char* path);
    int (*edid_update)(const char* path);
    int (*edid_read)(void* destination, int length);
};

extern "C"
{
    extern const LtRegRecord* const lt8668sx_ConfigureParaTable;
    extern const LtRegRecord* const lt8668sx_WrenTable;
    extern const LtRegRecord* const lt8668sx_WrdiTable;
    extern const LtRegRecord* const lt8668sx_I2cData2FifoTable;
    extern const LtRegRecord* const lt8668sx_Flash2FifoTable_1;
    extern const LtRegRecord* const lt8668sx_Flash2FifoTable_2;
    extern const LtRegRecord* const lt8668sx_Fw_BlockEraseTable;
    extern const LtRegRecord* const lt8668sx_Edid_SectorEraseTable;
    extern const LtRegRecord* const lt8668sx_OsdColor_SectorEraseTable;
    extern const LtRegRecord* const lt8668sx_OsdCmd_SectorEraseTable;
    extern const LtRegRecord* const lt8668sx_OsdFont_BlockEraseTable;

    // The last firmware checksum written.
    extern unsigned char lt8668sx_fw_crc;

    // 0, or 0xFF on failure.
    [[nodiscard]] int lt8668sx_read_reg(unsigned char reg, unsigned char* value);
    // 0, or -1 on failure.
    [[nodiscard]] int lt8668sx_write_reg(unsigned char reg, unsigned char value);
    [[nodiscard]] int lt8668sx_read_reg_block(unsigned char reg, unsigned int length, unsigned char* buffer);
    [[nodiscard]] int lt8668sx_write_reg_block(unsigned char reg, unsigned int length, unsigned char* buffer);

    void lt8668sx_run_reg_table(const LtRegRecord* table);

    // Loads the file into the process-wide image: 0, or 1 after one message.
    [[nodiscard]] int lt8668sx_load_file(const char* path);
    // Reads count bytes of the region into the read-back buffer.
    void lt8668sx_flash_read(int count, int region);
    // Erases the region, programs the loaded image (and the checksum for the firmware) and
    // verifies it: 0, or 1. An image larger than the region is refused before the erase.
    [[nodiscard]] int lt8668sx_flash_write(int region);

    const lt8668sx_driver_table* lt8668sx_get_driver_address_table();

    // version: two bytes, major and minor.
    [[nodiscard]] int lt8668sx_firmware_upgrade(int region, const char* path, const char* version);
    [[nodiscard]] int lt8668sx_osd_update(int region, const char* path);
    [[nodiscard]] int lt8668sx_edid_update(const char* path);
    // Copies the first `length` (at most 256) bytes of the EDID region to destination.
    [[nodiscard]] int lt8668sx_edid_read(void* destination, int length);
    // Writes the whole 64 KiB firmware region to "/tmp/lt8668_fw_readback.bin".
    [[nodiscard]] int lt8668sx_firmware_readback();
}

// The LT8668SX's lock, for the life of the process: every programming run here holds it,
// and so does the chip's driver for each of its register sequences, so no step of one
// caller lands inside another's. Re-entrant: the driver holds it around its calls into
// the programmer.
XP::CMutex& Lt8668sxChipLock();
