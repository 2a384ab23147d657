#include "drivers/i2c/I2cCommunicator.h"

#include <cstdlib>

I2cCommunicator::I2cCommunicator(const char* device)
    : m_Log(log4cpp::Category::getInstance("qvl.i2ccommunicator"))
{
    m_Index = i2c_get_index(device);
    // A bus path other than the two of the board is a programming error; stop here rather
    // than run every chip driver on a missing bus. Not an assert: it must hold in release.
    if (m_Index == I2C_FAILURE)
    {
        m_Log.fatal(
            "I2cCommunicator(): %s is not a bus of the board: Assertion `m_Index != I2C_FAILURE' failed",
            device != nullptr ? device : "(null)");
        abort();
    }
    // Refuses only an index other than the two that i2c_get_index has just returned.
    static_cast<void>(i2c_init_handle(m_Index));
    m_pI2cHandle = i2c_get_handle(m_Index);
    if (m_pI2cHandle->open_bus(m_pI2cHandle) == 0)
    {
        m_Log.debug("I2cCommunicator(): i2c_open_bus i2c-%d open successfully", m_Index);
    }
    else
    {
        m_Log.error("I2cCommunicator(): i2c_open_bus i2c-%d fail to open", m_Index);
    }
}

I2cCommunicator::~I2cCommunicator()
{
    // A bus whose open failed refuses the close with its own message; nothing else is
    // left to release either way.
    static_cast<void>(m_pI2cHandle->close_bus(m_pI2cHandle));
}

int I2cCommunicator::I2cReadRegister(unsigned short address, unsigned char reg, unsigned char* value)
{
    return m_pI2cHandle->read(m_pI2cHandle, address, reg, value, I2C_FORCE_ADDRESS) == 0 ? 0 : -1;
}

int I2cCommunicator::I2cWriteRegister(unsigned short address, unsigned char reg, unsigned char value)
{
    return m_pI2cHandle->write(m_pI2cHandle, address, reg, value, I2C_FORCE_ADDRESS) == 0 ? 0 : -1;
}

int I2cCommunicator::I2cSmbusReg8bitRead(unsigned short address, unsigned char reg, unsigned char* value)
{
    return I2cReadRegister(address, reg, value);
}

int I2cCommunicator::I2cSmbusReg8bitWrite(unsigned short address, unsigned char reg, unsigned char value)
{
    return I2cWriteRegister(address, reg, value);
}

int I2cCommunicator::I2cReg8bitRead(unsigned short address, unsigned char* buffer, unsigned int length)
{
    return m_pI2cHandle->receive_msg(m_pI2cHandle, address, buffer, static_cast<int>(length)) == 0 ? 0 : -1;
}

int I2cCommunicator::I2cReg8bitWrite(unsigned short address, unsigned char* buffer, int length)
{
    return m_pI2cHandle->write_msg(m_pI2cHandle, address, buffer, length) == 0 ? 0 : -1;
}
