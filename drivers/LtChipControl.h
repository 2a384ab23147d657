#pragma once
// What the bridge-chip drivers do the same way: one register transfer at the chip's I2C
// address, and the chip's reset line on a MIO pin (low 100 ms, high, 100 ms to come up).

#include "xp/CUncopyable.h"

class GpioController;
class I2cCommunicator;

class LtChipControl : private XP::CUncopyable
{
public:
    // One transfer at the chip's address, no bank handling. 0, or -1.
    [[nodiscard]] int WriteRegister(unsigned char reg, unsigned char value);
    [[nodiscard]] int ReadRegister(unsigned char reg, unsigned char* value);

    // Pulses the reset line.
    void Reset();
    // Holds the chip in reset.
    [[nodiscard]] int Disable();

protected:
    // Every chip selects its register bank at 0xFF and opens its other banks with 0xEE = 1.
    static constexpr unsigned char kBankRegister = 0xFF;
    static constexpr unsigned char kAccessRegister = 0xEE;

    LtChipControl(I2cCommunicator& i2c, GpioController& gpio, unsigned short address, unsigned resetPin);
    ~LtChipControl() = default;

    // One step of a register sequence that goes on whatever the step's result: the bus layer
    // has logged a failed transfer, and the sequence's own result, the chip's answer or a
    // read that then reads 0 shows it to the caller. A read leaves *value as it was.
    void WriteStep(unsigned char reg, unsigned char value);
    void ReadStep(unsigned char reg, unsigned char* value);

    void PulseReset();

    I2cCommunicator& m_I2c;
    GpioController& m_Gpio;

private:
    const unsigned short m_Address;
    const unsigned m_ResetPin;
};
