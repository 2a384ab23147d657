/*
 * Carries out single register transfers and reset pulses for one bridge chip, each under the
 * chip's lock. Transfers go to the bus with the chip's address, resets to its MIO pin. Because the
 * lock is re-entrant, a derived driver can hold it around a whole sequence of these calls.
 */
#include "drivers/LtChipControl.h"

#include "drivers/GpioController.h"
#include "drivers/i2c/I2cCommunicator.h"
#include "xp/CThread.h"

LtChipControl::LtChipControl(I2cCommunicator& i2c, GpioController& gpio, unsigned short address,
                             unsigned resetPin, XP::CMutex& chipLock)
    : m_I2c(i2c), m_Gpio(gpio), m_ChipLock(chipLock), m_Address(address), m_ResetPin(resetPin)
{
}

int LtChipControl::WriteRegister(unsigned char reg, unsigned char value)
{
    XP::CMutex::CLock lock(m_ChipLock);
    return m_I2c.I2cWriteRegister(m_Address, reg, value);
}

int LtChipControl::ReadRegister(unsigned char reg, unsigned char* value)
{
    XP::CMutex::CLock lock(m_ChipLock);
    return m_I2c.I2cReadRegister(m_Address, reg, value);
}

void LtChipControl::WriteStep(unsigned char reg, unsigned char value)
{
    static_cast<void>(WriteRegister(reg, value));
}

void LtChipControl::ReadStep(unsigned char reg, unsigned char* value)
{
    static_cast<void>(ReadRegister(reg, value));
}

void LtChipControl::Reset()
{
    PulseReset();
}

// The pin stays low after the lock is released, until a later pulse raises it.
int LtChipControl::Disable()
{
    XP::CMutex::CLock lock(m_ChipLock);
    return m_Gpio.SetValue(m_ResetPin, GpioController::GPIO_PIN_TYPE_MIO, false);
}

void LtChipControl::PulseResetLine(uint32_t holdMs)
{
    XP::CMutex::CLock lock(m_ChipLock);
    // SetValue refuses only a line number beyond the controller; the reset pins are MIO
    // constants of the board well inside it.
    static_cast<void>(m_Gpio.SetValue(m_ResetPin, GpioController::GPIO_PIN_TYPE_MIO, false));
    XP::CThread::Sleep(holdMs);
    static_cast<void>(m_Gpio.SetValue(m_ResetPin, GpioController::GPIO_PIN_TYPE_MIO, true));
}

// Holds the lock over the start-up wait too, so the next sequence meets a chip that has had its
// 100 ms; the nested call takes the lock again.
void LtChipControl::PulseReset()
{
    XP::CMutex::CLock lock(m_ChipLock);
    PulseResetLine(100);
    XP::CThread::Sleep(100);  // the chip comes up
}
