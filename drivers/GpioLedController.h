#pragma once
// The two front-panel status LEDs, green and amber, on MIO lines.

#include <cstdint>

class GpioController;

class GpioLedController
{
public:
    static constexpr uint8_t LED_GREEN_MIO_NUM = 3;
    static constexpr uint8_t LED_AMBER_MIO_NUM = 4;

    explicit GpioLedController(GpioController& gpio);
    ~GpioLedController();

    // The result of GpioController::SetValue: 0, or -1 when the line was refused.
    [[nodiscard]] int TurnGreenLedOnOff(bool on);
    [[nodiscard]] int TurnAmberLedOnOff(bool on);

private:
    GpioController& m_Gpio;
};
