#pragma once
// Flash programmer of the LT86121EX output chip ("/dev/i2c-0", address 0x4D): firmware
// only. C-style, with process-wide state: every sequence below holds the chip's lock
// (Lt86121exChipLock), so one programming runs at a time. Relies on the bus's
// I2cCommunicator having opened the bus. Messages go to the category
// "qvl.drivers.Lt86121exFlash" (register transfers and shared steps: LtFlashCore's).

#include "drivers/LtFlashCore.h"
#include "xp/CMutex.h"

// The operations the output-chip driver reaches by slot (0-4 do nothing). Results:
// 0 success, 1 failure, 2 the chip already runs the file's version.
struct lt86121ex_driver_table
{
    int (*slot0)();
    int (*slot1)();
    int (*slot2)();
    int (*slot3)();
    int (*slot4)();
    int (*firmware_upgrade)(const char* path, const char* version);
};

extern "C"
{
    extern const LtRegRecord* const lt86121ex_ConfigureParaTable;
    extern const LtRegRecord* const lt86121ex_WrenTable;
    extern const LtRegRecord* const lt86121ex_WrdiTable;
    extern const LtRegRecord* const lt86121ex_I2cData2FifoTable;
    extern const LtRegRecord* const lt86121ex_Flash2FifoTable_1;
    extern const LtRegRecord* const lt86121ex_Flash2FifoTable_2;
    extern const LtRegRecord* const lt86121ex_BlockEraseTable;

    // The last firmware checksum written.
    extern unsigned char lt86121ex_fw_crc;

    // 0, or 0xFF on failure.
    [[nodiscard]] int lt86121ex_read_reg(unsigned char reg, unsigned char* value);
    // 0, or -1 on failure.
    [[nodiscard]] int lt86121ex_write_reg(unsigned char reg, unsigned char value);
    [[nodiscard]] int lt86121ex_read_reg_block(unsigned char reg, unsigned int length, unsigned char* buffer);
    [[nodiscard]] int lt86121ex_write_reg_block(unsigned char reg, unsigned int length,
                                                unsigned char* buffer);

    void lt86121ex_run_reg_table(const LtRegRecord* table);

    const lt86121ex_driver_table* lt86121ex_get_driver_address_table();

    // version: two bytes, major and minor.
    [[nodiscard]] int lt86121ex_firmware_upgrade(const char* path, const char* version);
}

// The LT86121EX's lock, for the life of the process: every programming run here holds it,
// and so does the chip's driver for each of its register sequences, so no step of one
// caller lands inside another's. Re-entrant: the driver holds it around its calls into
// the programmer.
XP::CMutex& Lt86121exChipLock();
