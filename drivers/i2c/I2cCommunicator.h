#pragma once
// One I2C bus for the driver classes: opens the bus record in its constructor and closes
// it in its destructor. The record itself is process-wide (the flash programmers use it
// directly), so this object only borrows it.

#include <log4cpp/Category.hh>

#include "drivers/i2c/I2cBusAccess.h"

class I2cCommunicator
{
public:
    // device: "/dev/i2c-0" or "/dev/i2c-1"; any other path stops the process.
    explicit I2cCommunicator(const char* device);
    ~I2cCommunicator();

    I2cCommunicator(const I2cCommunicator&) = delete;
    I2cCommunicator& operator=(const I2cCommunicator&) = delete;

    // Each returns 0, or -1 when the bus operation failed.
    int I2cReadRegister(unsigned short address, unsigned char reg, unsigned char* value);
    int I2cWriteRegister(unsigned short address, unsigned char reg, unsigned char value);
    int I2cSmbusReg8bitRead(unsigned short address, unsigned char reg, unsigned char* value);
    int I2cSmbusReg8bitWrite(unsigned short address, unsigned char reg, unsigned char value);
    int I2cReg8bitRead(unsigned short address, unsigned char* buffer, unsigned int length);
    int I2cReg8bitWrite(unsigned short address, unsigned char* buffer, int length);

private:
    int m_Index = I2C_FAILURE;
    I2cHandle* m_pI2cHandle = nullptr;
    log4cpp::Category& m_Log;
};
