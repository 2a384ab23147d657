#pragma once
// Flash programmer of the LT9611UXC transmitter ("/dev/i2c-0", address 0x2B): firmware
// only, through the flash controller in bank 0x80. C-style, with process-wide state: every
// sequence below holds the chip's lock (Lt9611uxcChipLock), so one programming runs at a
// time. Relies on the bus's I2cCommunicator having opened the bus.
// Messages go to the category "qvl.drivers.Lt9611uxcFlash" (register transfers:
// LtFlashCore's).

#include "xp/CMutex.h"

// The largest image the chip's firmware area (and the read-back buffer) holds.
#define LT9611UXC_FW_MAX 24576

extern "C"
{
    // A failed read is logged and leaves *value as it was.
    void LT9611UX_ReadReg(unsigned char reg, unsigned char* value);
    // 0, non-zero on failure.
    [[nodiscard]] int LT9611UX_WriteReg(unsigned char reg, unsigned char value);

    // The chip's version: {register 0x20 (patch), register 0x21 (major << 4 | minor), 0}.
    void LT9611UX_Version(char* version);
    void LT9611UX_ChipID();
    void LT9611UX_Config();
    void LT9611UX_BlockErase();
    void LT9611UX_WriteEnable();
    void LT9611UX_WriteData(const void* data, unsigned size);
    void LT9611UX_ReadData();
    [[nodiscard]] bool LT9611UX_IsUpgradeSuccess(unsigned size);
    // version: three bytes, major, minor and patch. 0 success, 1 failure, 2 already running it.
    [[nodiscard]] int LT9611UX_Firmware_Upgrade(const char* path, const char* version);
}

// The LT9611UXC's lock, for the life of the process: every programming run here holds it,
// and so does the chip's driver for each of its register sequences, so no step of one
// caller lands inside another's. Re-entrant: the driver holds it around its calls into
// the programmer.
XP::CMutex& Lt9611uxcChipLock();
