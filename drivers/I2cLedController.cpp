#include "drivers/I2cLedController.h"

#include <algorithm>

#include <log4cpp/Category.hh>

#include "drivers/i2c/I2cCommunicator.h"

namespace
{
constexpr uint8_t LED_REG_CONTROL = 0x00;
constexpr uint8_t CONTROL_ENABLE = 0x40;
constexpr uint8_t REG_RESET = 0x3F;
constexpr uint8_t RESET_ALL = 0xFF;
constexpr uint8_t REG_BRIGHTNESS = 0x16;
constexpr uint8_t BRIGHTNESS_STRIDE = 3;
}  // namespace

I2cLedController::I2cLedController(I2cCommunicator& i2c)
    : m_I2c(i2c), m_Log(log4cpp::Category::getInstance("qvl.ledcontroller"))
{
}

I2cLedController::~I2cLedController() = default;

uint8_t I2cLedController::GetLedI2cAddr(LedIndex_e index)
{
    switch (index)
    {
        case LED_INDEX_IR_IN:
            return LED_IR_IN_IIC_ADDR;
        case LED_INDEX_IR_OUT:
            return LED_IR_OUT_IIC_ADDR;
        case LED_INDEX_USB1:
            return LED_USB1_IIC_ADDR;
        default:
            return LED_USB2_IIC_ADDR;
    }
}

int I2cLedController::TurnLedOn(LedIndex_e index, LedColor_e color, int brightness)
{
    const uint8_t address = GetLedI2cAddr(index);
    // Reset first so that only the new colour is lit afterwards. The steps go on whatever
    // their result (the bus layer logs a failure); the last write's result is returned.
    static_cast<void>(m_I2c.I2cWriteRegister(address, REG_RESET, RESET_ALL));
    static_cast<void>(m_I2c.I2cWriteRegister(address, LED_REG_CONTROL, CONTROL_ENABLE));

    const int percent = std::clamp(brightness, 0, 100);
    // The percentage of 255, rounded up: 12 % gives 31, not 30.
    const auto duty = static_cast<uint8_t>((percent * 255 + 99) / 100);
    const uint8_t k = color == LED_COLOR_0 ? 0 : color == LED_COLOR_1 ? 1 : 2;
    int result = 0;
    for (uint8_t channel = 0; channel < 3; ++channel)
    {
        result = m_I2c.I2cWriteRegister(
            address, static_cast<uint8_t>(REG_BRIGHTNESS + k + channel * BRIGHTNESS_STRIDE), duty);
    }
    return result;
}

int I2cLedController::TurnLedOff(LedIndex_e index)
{
    return m_I2c.I2cWriteRegister(GetLedI2cAddr(index), REG_RESET, RESET_ALL);
}
