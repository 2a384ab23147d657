#pragma once
// One I2C bus for the driver classes: opens the bus record in its constructor and closes
// it in its destructor. The record itself is process-wide (the flash programmers use it
// directly), so this object only borrows it.

#include <log4cpp/Category.hh>

#include "drivers/i2c/I2cBusAccess.h"

class I2cCommunicator
{
public:
    // device: "/dev/i2c-0" or "/dev/i2c-1"; any other path is a programming error and stops
    // the process after a fatal log line. A bus that cannot be opened logs one error and
    // carries on: every later operation on it then fails with -1.
    explicit I2cCommunicator(const char* device);
    ~I2cCommunicator();

    I2cCommunicator(const I2cCommunicator&) = delete;
    I2cCommunicator& operator=(const I2cCommunicator&) = delete;

    // Each returns 0, or -1 when the bus operation failed.
    [[nodiscard]] int I2cReadRegister(unsigned short address, unsigned char reg, unsigned char* value);
    [[nodiscard]] int I2cWriteRegister(unsigned short address, unsigned char reg, unsigned char value);
    [[nodiscard]] int I2cSmbusReg8bitRead(unsigned short address, unsigned char reg, unsigned char* value);
    [[nodiscard]] int I2cSmbusReg8bitWrite(unsigned short address, unsigned char reg, unsigned char value);
    [[nodiscard]] int I2cReg8bitRead(unsigned short address, unsigned char* buffer, unsigned int length);
    [[nodiscard]] int I2cReg8bitWrite(unsigned short address, unsigned char* buffer, int length);

private:
    int m_Index = I2C_FAILURE;
    I2cHandle* m_pI2cHandle = nullptr;
    log4cpp::Category& m_Log;
};
