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
    int WriteRegister(unsigned char reg, unsigned char value);
    int ReadRegister(unsigned char reg, unsigned char* value);

    // Pulses the reset line.
    void Reset();
    // Holds the chip in reset.
    int Disable();

protected:
    // Every chip selects its register bank at 0xFF and opens its other banks with 0xEE = 1.
    static constexpr unsigned char kBankRegister = 0xFF;
    static constexpr unsigned char kAccessRegister = 0xEE;

    LtChipControl(I2cCommunicator& i2c, GpioController& gpio, unsigned short address, unsigned resetPin);
    ~LtChipControl() = default;

    void PulseReset();

    I2cCommunicator& m_I2c;
    GpioController& m_Gpio;

private:
    const unsigned short m_Address;
    const unsigned m_ResetPin;
};
