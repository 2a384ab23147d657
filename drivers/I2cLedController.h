#pragma once
// The four LED driver chips of the port indicators (IR input, IR output, the two USB ports)
// on "/dev/i2c-1". Each chip has nine brightness registers, three per colour.

#include <cstdint>

class I2cCommunicator;

namespace log4cpp
{
class Category;
}

class I2cLedController
{
public:
    enum LedIndex_e : int32_t
    {
        LED_INDEX_IR_IN = 0,
        LED_INDEX_IR_OUT = 1,
        LED_INDEX_USB1 = 2,
        LED_INDEX_USB2 = 3,  // and every other value
    };

    // k selects the brightness registers 0x16 + k, 0x19 + k and 0x1C + k; values above 1 are 2.
    enum LedColor_e : int32_t
    {
        LED_COLOR_0 = 0,
        LED_COLOR_1 = 1,
        LED_COLOR_2 = 2,
    };

    static constexpr uint8_t LED_IR_IN_IIC_ADDR = 0x35;
    static constexpr uint8_t LED_IR_OUT_IIC_ADDR = 0x33;
    static constexpr uint8_t LED_USB1_IIC_ADDR = 0x34;
    static constexpr uint8_t LED_USB2_IIC_ADDR = 0x32;

    explicit I2cLedController(I2cCommunicator& i2c);
    ~I2cLedController();

    static uint8_t GetLedI2cAddr(LedIndex_e index);

    // brightness is a percentage, clamped to 0..100. Returns the result of the last register
    // write (0 or -1); the earlier writes are not checked.
    [[nodiscard]] int TurnLedOn(LedIndex_e index, LedColor_e color, int brightness);
    [[nodiscard]] int TurnLedOff(LedIndex_e index);

private:
    I2cCommunicator& m_I2c;
    log4cpp::Category& m_Log;
};
