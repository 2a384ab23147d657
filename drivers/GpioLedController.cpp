/*
 * Switches two status LEDs by handing fixed MIO pin numbers to the shared GpioController, where on
 * becomes level 1 and off level 0.
 */
#include "drivers/GpioLedController.h"

#include "drivers/GpioController.h"

GpioLedController::GpioLedController(GpioController& gpio) : m_Gpio(gpio) {}

GpioLedController::~GpioLedController() = default;

int GpioLedController::TurnGreenLedOnOff(bool on)
{
    return m_Gpio.SetValue(LED_GREEN_MIO_NUM, GpioController::GPIO_PIN_TYPE_MIO, on);
}

int GpioLedController::TurnAmberLedOnOff(bool on)
{
    return m_Gpio.SetValue(LED_AMBER_MIO_NUM, GpioController::GPIO_PIN_TYPE_MIO, on);
}
