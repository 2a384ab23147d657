#pragma once
// What the bridge-chip drivers do the same way: one register transfer at the chip's I2C
// address, the chip's reset line on a MIO pin (low 100 ms, high, 100 ms to come up), and
// the chip's lock.
//
// Thread rules: one lock per chip, shared with the chip's flash programmer, serialises
// every register sequence on the chip: a bank select and the accesses behind it, a mailbox
// exchange, a programming run, a reset. The drivers are called from several threads (the
// main schedule, the EDID work, the audio drivers), and a select or a reset of one caller
// landing inside another's sequence reads the wrong bank or breaks a flash programming.
// The lock is re-entrant, so an operation that holds it may call another that takes it.
// Single transfers are atomic through the bus lock, but the single-register accessors take
// the chip lock too: they rely on the bank that every sequence leaves selected.

#include <cstdint>

#include "xp/CMutex.h"
#include "xp/CUncopyable.h"

class GpioController;
class I2cCommunicator;

class LtChipControl : private XP::CUncopyable
{
public:
    // One transfer at the chip's address, no bank handling, between two sequences. 0, or -1.
    [[nodiscard]] int WriteRegister(unsigned char reg, unsigned char value);
    [[nodiscard]] int ReadRegister(unsigned char reg, unsigned char* value);

    // Pulses the reset line.
    void Reset();
    // Holds the reset line low for holdMs and releases it, with no wait after the release,
    // for a caller that resets the chip as part of its own sequence (the MIPI path reset).
    // Between two of the chip's sequences: it never cuts a bank bracket or a programming.
    void PulseResetLine(uint32_t holdMs);
    // Holds the chip in reset.
    [[nodiscard]] int Disable();

protected:
    // Every chip selects its register bank at 0xFF and opens its other banks with 0xEE = 1.
    static constexpr unsigned char kBankRegister = 0xFF;
    static constexpr unsigned char kAccessRegister = 0xEE;

    // chipLock: the chip's process-wide lock, which its flash programmer takes as well.
    LtChipControl(I2cCommunicator& i2c, GpioController& gpio, unsigned short address, unsigned resetPin,
                  XP::CMutex& chipLock);
    ~LtChipControl() = default;

    // One step of a register sequence that goes on whatever the step's result: the bus layer
    // has logged a failed transfer, and the sequence's own result, the chip's answer or a
    // read that then reads 0 shows it to the caller. A read leaves *value as it was.
    void WriteStep(unsigned char reg, unsigned char value);
    void ReadStep(unsigned char reg, unsigned char* value);

    void PulseReset();

    I2cCommunicator& m_I2c;
    GpioController& m_Gpio;
    // Held for every register sequence, programming run and reset of the chip.
    XP::CMutex& m_ChipLock;

private:
    const unsigned short m_Address;
    const unsigned m_ResetPin;
};
