/*
 * Wires the board's drivers to the buses, GPIO lines, register window and sibling drivers they
 * work through.
 */
#include "server/BoardDrivers.h"

#include "drivers/FpgaMemAdapter.h"

// m_Gpio is not listed, yet it is default-constructed before the others because it is declared
// first.
BoardDrivers::BoardDrivers()
    : m_I2cBus0("/dev/i2c-0"),
      m_I2cBus1("/dev/i2c-1"),
      m_Lt8668sx(m_I2cBus1, m_Gpio),
      m_Lt9611uxc(m_I2cBus0, m_Gpio),
      m_Lt86121ex(m_I2cBus0, m_Gpio),
      m_Mipi(FpgaMemAdapter::Instance(), m_Gpio, m_Lt8668sx),
      m_IpmxFpga(FpgaMemAdapter::Instance()),
      m_IpFpga(FpgaMemAdapter::Instance()),
      m_St20227Fpga(FpgaMemAdapter::Instance()),
      m_VideoInputFpga(FpgaMemAdapter::Instance()),
      m_ClockRecovery(FpgaMemAdapter::Instance(), m_VideoInputFpga),
      m_DigitalAudio(FpgaMemAdapter::Instance(), m_Lt86121ex),
      m_AnalogAudio(FpgaMemAdapter::Instance(), m_Gpio),
      m_DanteAudio(FpgaMemAdapter::Instance())
{
}

BoardDrivers::~BoardDrivers() = default;
