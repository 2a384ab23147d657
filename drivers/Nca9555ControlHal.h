#pragma once
// The two NCA9555 16-bit I2C I/O expanders of the HDBaseT port: receive/transmit mode
// select, the PoE power-sourcing (PSE) mode and switch, and the RS-232 transceiver.
//
// Every pin change is one read-modify-write of one expander register, without a lock: two
// concurrent changes of pins in the same register can lose one of them. A change whose
// register cannot be read is skipped with one error line, since writing back a guess would
// change the register's other pins; the other bus results are not reported.

#include <cstdint>

#include "formats/UnitTypes.h"

class GpioController;
class I2cCommunicator;

namespace log4cpp
{
class Category;
}

class Nca9555ControlHal
{
public:
    static constexpr uint8_t NCA9555_ADDR_0 = 0x20;  // on the second communicator
    static constexpr uint8_t NCA9555_ADDR_1 = 0x21;  // on the first communicator

    // Registers of one expander; port 1 is the port 0 register + 1.
    static constexpr uint8_t REG_INPUT_PORT0 = 0;
    static constexpr uint8_t REG_OUTPUT_PORT0 = 2;
    static constexpr uint8_t REG_POLARITY_PORT0 = 4;
    static constexpr uint8_t REG_CONFIG_PORT0 = 6;

    // 0-7: expander 0x20 port 0 bits 0-7; 8-15: 0x20 port 1; 16-23: 0x21 port 0; 24-31: 0x21 port 1.
    enum Nca9555PortId_e : int32_t
    {
        NCA9555_PORT_ID_FIRST = 0,
        NCA9555_PORT_ID_LAST = 31,
    };

    // The configuration bit itself.
    enum PortInOut_e : int32_t
    {
        PORT_OUTPUT = 0,
        PORT_INPUT = 1,
    };

    // 0 clears the PSE mode pin, any other value sets it.
    enum PseMode_e : int32_t
    {
        PSE_MODE_0 = 0,
        PSE_MODE_1 = 1,
    };

    Nca9555ControlHal(I2cCommunicator& first, I2cCommunicator& second, GpioController& gpio);
    virtual ~Nca9555ControlHal();

    [[nodiscard]] int Nca9555WriteRegister(I2cCommunicator& i2c, uint8_t address, uint8_t reg, uint8_t value);
    [[nodiscard]] int Nca9555ReadRegister(I2cCommunicator& i2c, uint8_t address, uint8_t reg,
                                          unsigned char* value);

    // pin 0-15 of one expander: port 0 bit pin for 0-7, port 1 bit pin - 8 for 8-15. A pin
    // above 15 touches nothing (and reads 0).
    void Nca9555SetIo(I2cCommunicator& i2c, uint8_t address, unsigned pin, PortInOut_e direction);
    void Nca9555WriteIo(I2cCommunicator& i2c, uint8_t address, unsigned pin, unsigned char value);
    unsigned char Nca9555ReadIo(I2cCommunicator& i2c, uint8_t address, unsigned pin);
    void Nca9555InvertIo(I2cCommunicator& i2c, uint8_t address, unsigned pin);

    // By board-wide pin id; an id above 31 touches nothing (and reads 0).
    void SetPortIo(Nca9555PortId_e id, PortInOut_e direction);
    void SetPortValue(Nca9555PortId_e id, unsigned char value);
    unsigned char GetPortValue(Nca9555PortId_e id);

    // Directions and default levels of the pins in use, then the HDBaseT chip reset pulse
    // (about 200 ms on the XP clock). Always true.
    [[nodiscard]] bool InitIo();
    // True when the final GPIO write succeeded.
    [[nodiscard]] bool SetHdbtRxMode();
    [[nodiscard]] bool SetHdbtTxMode();
    void PseModeSelect(PseMode_e mode);
    void PseSwitch(Enable_e enable);
    void EnableRs232();

private:
    // The bus, expander and pin 0-15 of a board-wide id; false above 31.
    [[nodiscard]] bool Locate(Nca9555PortId_e id, I2cCommunicator*& i2c, uint8_t& address, unsigned& pin);
    // One read-modify-write of the pin's bit in the register pair starting at reg0.
    void UpdateBit(I2cCommunicator& i2c, uint8_t address, uint8_t reg0, unsigned pin, bool set, bool toggle);

    log4cpp::Category& m_Log;
    I2cCommunicator& m_First;
    I2cCommunicator& m_Second;
    GpioController& m_Gpio;
};
