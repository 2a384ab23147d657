/*
 * Controls the HDBaseT port's mode, power-sourcing and RS-232 pins through two I2C I/O expanders,
 * plus two GPIO lines for the expander gate and the chip reset. Pin changes by expander or by
 * board-wide id end in UpdateBit, which rewrites one bit of a register pair; the id variants first
 * go through Locate to find bus, address and pin. InitIo has to run before the mode and switch
 * methods, because it makes their pins outputs. Bus failures on this path are logged, not
 * returned.
 */
#include "drivers/Nca9555ControlHal.h"

#include <log4cpp/Category.hh>

#include "drivers/GpioController.h"
#include "drivers/i2c/I2cCommunicator.h"
#include "xp/CThread.h"

namespace
{
// The class's GPIO lines are board constants inside the controller; SetValue refuses (and
// logs) only a line beyond it, so its results are acted on only where a result is returned.
// Held high around the expander writes of a mode change.
constexpr unsigned EXPANDER_GATE_EMIO = 18;
constexpr unsigned HDBT_RESET_MIO = 24;
constexpr uint32_t HDBT_RESET_STEP_MS = 100;

constexpr unsigned PIN_HDBT_MODE_0 = 5;  // expander 0x20, port 0
constexpr unsigned PIN_HDBT_MODE_1 = 6;
constexpr unsigned PIN_HDBT_MODE_2 = 7;
constexpr unsigned PIN_UNUSED_OUT = 12;   // expander 0x20, port 1 bit 4
constexpr unsigned PIN_HDBT_MODE_3 = 0;   // expander 0x21, port 0
constexpr unsigned PIN_RS232_ENABLE = 2;  // expander 0x21, port 0
constexpr unsigned PIN_PSE_SWITCH = 5;    // expander 0x21, port 0
constexpr unsigned PIN_PSE_MODE = 6;      // expander 0x21, port 0
constexpr unsigned PINS_PER_EXPANDER = 16;
}  // namespace

Nca9555ControlHal::Nca9555ControlHal(I2cCommunicator& first, I2cCommunicator& second, GpioController& gpio)
    : m_Log(log4cpp::Category::getInstance("qvl.Nca9555ControlHal")),
      m_First(first),
      m_Second(second),
      m_Gpio(gpio)
{
}

Nca9555ControlHal::~Nca9555ControlHal() = default;

int Nca9555ControlHal::Nca9555WriteRegister(I2cCommunicator& i2c, uint8_t address, uint8_t reg, uint8_t value)
{
    return i2c.I2cWriteRegister(address, reg, value);
}

int Nca9555ControlHal::Nca9555ReadRegister(I2cCommunicator& i2c, uint8_t address, uint8_t reg,
                                           unsigned char* value)
{
    return i2c.I2cReadRegister(address, reg, value);
}

// The pin picks the register and the bit: pin 12 with REG_CONFIG_PORT0 gives register 6 + 1 = 7
// and mask 0x10. When toggle is true, set is ignored.
void Nca9555ControlHal::UpdateBit(I2cCommunicator& i2c, uint8_t address, uint8_t reg0, unsigned pin, bool set,
                                  bool toggle)
{
    if (pin >= PINS_PER_EXPANDER)
    {
        m_Log.error("UpdateBit(): pin %u of expander 0x%02x does not exist", pin, address);
        return;
    }
    const auto reg = static_cast<uint8_t>(reg0 + pin / 8);
    const auto mask = static_cast<uint8_t>(1U << (pin % 8));
    // Without the register's present value the write would change the other seven pins too.
    unsigned char value = 0;
    if (Nca9555ReadRegister(i2c, address, reg, &value) != 0)
    {
        m_Log.error("UpdateBit(): cannot read register %u of expander 0x%02x, pin %u left as it was", reg,
                    address, pin);
        return;
    }
    if (toggle)
    {
        value ^= mask;
    }
    else if (set)
    {
        value |= mask;
    }
    else
    {
        value &= static_cast<uint8_t>(~mask);
    }
    // The bus layer logs a failed write; the pin change is then simply not made.
    static_cast<void>(Nca9555WriteRegister(i2c, address, reg, value));
}

void Nca9555ControlHal::Nca9555SetIo(I2cCommunicator& i2c, uint8_t address, unsigned pin,
                                     PortInOut_e direction)
{
    // A set configuration bit means input, so any direction other than PORT_OUTPUT leaves the pin
    // undriven.
    UpdateBit(i2c, address, REG_CONFIG_PORT0, pin, direction != PORT_OUTPUT, false);
}

void Nca9555ControlHal::Nca9555WriteIo(I2cCommunicator& i2c, uint8_t address, unsigned pin,
                                       unsigned char value)
{
    // Only bit 0 of value counts: 1 and 3 drive the pin high, 0 and 2 drive it low.
    UpdateBit(i2c, address, REG_OUTPUT_PORT0, pin, (value & 1U) != 0, false);
}

// Reads the input register, so the result is the level at the pin after any polarity inversion,
// not the value last written. Pin 10 is bit 2 of register 1. A result of 0 can therefore mean low,
// a failed read or a bad pin.
unsigned char Nca9555ControlHal::Nca9555ReadIo(I2cCommunicator& i2c, uint8_t address, unsigned pin)
{
    if (pin >= PINS_PER_EXPANDER)
    {
        m_Log.error("Nca9555ReadIo(): pin %u of expander 0x%02x does not exist", pin, address);
        return 0;
    }
    // A failed read (logged by the bus layer) leaves 0: the pin reads low.
    unsigned char value = 0;
    static_cast<void>(
        Nca9555ReadRegister(i2c, address, static_cast<uint8_t>(REG_INPUT_PORT0 + pin / 8), &value));
    return static_cast<unsigned char>((value >> (pin % 8)) & 1U);
}

// Flips the polarity bit, so a second call undoes the first. It changes what Nca9555ReadIo
// returns, not what an output pin drives.
void Nca9555ControlHal::Nca9555InvertIo(I2cCommunicator& i2c, uint8_t address, unsigned pin)
{
    UpdateBit(i2c, address, REG_POLARITY_PORT0, pin, false, true);
}

// Splits the id range at 16: id 18 becomes pin 2 of expander 0x21 on the first communicator, the
// RS-232 enable. On failure the outputs are left untouched, so callers must not dereference i2c
// unless this returns true. The unsigned cast makes negative ids fail the same test.
bool Nca9555ControlHal::Locate(Nca9555PortId_e id, I2cCommunicator*& i2c, uint8_t& address, unsigned& pin)
{
    const auto number = static_cast<unsigned>(id);
    if (number > NCA9555_PORT_ID_LAST)
    {
        m_Log.error("Locate(): port id %d does not exist", static_cast<int>(id));
        return false;
    }
    if (number < PINS_PER_EXPANDER)
    {
        i2c = &m_Second;
        address = NCA9555_ADDR_0;
        pin = number;
    }
    else
    {
        i2c = &m_First;
        address = NCA9555_ADDR_1;
        pin = number - PINS_PER_EXPANDER;
    }
    return true;
}

void Nca9555ControlHal::SetPortIo(Nca9555PortId_e id, PortInOut_e direction)
{
    I2cCommunicator* i2c = nullptr;
    uint8_t address = 0;
    unsigned pin = 0;
    if (Locate(id, i2c, address, pin))
    {
        Nca9555SetIo(*i2c, address, pin, direction);
    }
}

void Nca9555ControlHal::SetPortValue(Nca9555PortId_e id, unsigned char value)
{
    I2cCommunicator* i2c = nullptr;
    uint8_t address = 0;
    unsigned pin = 0;
    if (Locate(id, i2c, address, pin))
    {
        Nca9555WriteIo(*i2c, address, pin, value);
    }
}

unsigned char Nca9555ControlHal::GetPortValue(Nca9555PortId_e id)
{
    I2cCommunicator* i2c = nullptr;
    uint8_t address = 0;
    unsigned pin = 0;
    // An id that does not exist gives 0, the same as a low pin; only the log tells them apart.
    return Locate(id, i2c, address, pin) ? Nca9555ReadIo(*i2c, address, pin) : 0;
}

bool Nca9555ControlHal::InitIo()
{
    m_Log.debug("InitIo()");

    Nca9555SetIo(m_Second, NCA9555_ADDR_0, PIN_HDBT_MODE_2, PORT_OUTPUT);
    Nca9555SetIo(m_Second, NCA9555_ADDR_0, PIN_HDBT_MODE_1, PORT_OUTPUT);
    Nca9555SetIo(m_Second, NCA9555_ADDR_0, PIN_UNUSED_OUT, PORT_OUTPUT);
    Nca9555SetIo(m_Second, NCA9555_ADDR_0, PIN_HDBT_MODE_0, PORT_OUTPUT);

    Nca9555SetIo(m_First, NCA9555_ADDR_1, PIN_HDBT_MODE_3, PORT_OUTPUT);
    Nca9555SetIo(m_First, NCA9555_ADDR_1, PIN_RS232_ENABLE, PORT_OUTPUT);
    Nca9555SetIo(m_First, NCA9555_ADDR_1, PIN_PSE_SWITCH, PORT_OUTPUT);
    // PSE power stays off until asked for.
    Nca9555WriteIo(m_First, NCA9555_ADDR_1, PIN_PSE_SWITCH, 0);
    // Only the direction is set here. The level stays whatever the output register holds until
    // PseModeSelect writes it.
    Nca9555SetIo(m_First, NCA9555_ADDR_1, PIN_PSE_MODE, PORT_OUTPUT);

    static_cast<void>(m_Gpio.SetValue(EXPANDER_GATE_EMIO, GpioController::GPIO_PIN_TYPE_EMIO, true));
    // Ids 7, 6, 5 and 16 are the four mode pins, and 1, 0, 0, 0 is the pattern SetHdbtRxMode
    // writes, so the port starts as a receiver. Id 18 keeps RS-232 off until EnableRs232.
    SetPortValue(static_cast<Nca9555PortId_e>(7), 1);
    SetPortValue(static_cast<Nca9555PortId_e>(6), 0);
    SetPortValue(static_cast<Nca9555PortId_e>(12), 0);
    SetPortValue(static_cast<Nca9555PortId_e>(5), 0);
    SetPortValue(static_cast<Nca9555PortId_e>(16), 0);
    SetPortValue(static_cast<Nca9555PortId_e>(18), 0);
    static_cast<void>(m_Gpio.SetValue(EXPANDER_GATE_EMIO, GpioController::GPIO_PIN_TYPE_EMIO, false));

    // Low, high, low with 100 ms after each of the first two levels, blocking the caller. The
    // pulse comes after the mode writes, so the pins already carry the receive pattern when the
    // chip is reset.
    static_cast<void>(m_Gpio.SetValue(HDBT_RESET_MIO, GpioController::GPIO_PIN_TYPE_MIO, false));
    XP::CThread::Sleep(HDBT_RESET_STEP_MS);
    static_cast<void>(m_Gpio.SetValue(HDBT_RESET_MIO, GpioController::GPIO_PIN_TYPE_MIO, true));
    XP::CThread::Sleep(HDBT_RESET_STEP_MS);
    static_cast<void>(m_Gpio.SetValue(HDBT_RESET_MIO, GpioController::GPIO_PIN_TYPE_MIO, false));
    return true;
}

// Four separate bus writes, so the mode pins pass through mixed patterns while the gate is high;
// the gate drops only after the last one. The result covers that final GPIO write alone: a failed
// expander write still returns true. No chip reset is pulsed here.
bool Nca9555ControlHal::SetHdbtRxMode()
{
    static_cast<void>(m_Gpio.SetValue(EXPANDER_GATE_EMIO, GpioController::GPIO_PIN_TYPE_EMIO, true));
    Nca9555WriteIo(m_Second, NCA9555_ADDR_0, PIN_HDBT_MODE_2, 1);
    Nca9555WriteIo(m_Second, NCA9555_ADDR_0, PIN_HDBT_MODE_1, 0);
    Nca9555WriteIo(m_Second, NCA9555_ADDR_0, PIN_HDBT_MODE_0, 0);
    Nca9555WriteIo(m_First, NCA9555_ADDR_1, PIN_HDBT_MODE_3, 0);
    return m_Gpio.SetValue(EXPANDER_GATE_EMIO, GpioController::GPIO_PIN_TYPE_EMIO, false) == 0;
}

// Writes the exact complement of the receive pattern, 0, 1, 1, 1, in the same pin order. All four
// pins differ between the modes, so one skipped write leaves a pattern belonging to neither.
bool Nca9555ControlHal::SetHdbtTxMode()
{
    static_cast<void>(m_Gpio.SetValue(EXPANDER_GATE_EMIO, GpioController::GPIO_PIN_TYPE_EMIO, true));
    Nca9555WriteIo(m_Second, NCA9555_ADDR_0, PIN_HDBT_MODE_2, 0);
    Nca9555WriteIo(m_Second, NCA9555_ADDR_0, PIN_HDBT_MODE_1, 1);
    Nca9555WriteIo(m_Second, NCA9555_ADDR_0, PIN_HDBT_MODE_0, 1);
    Nca9555WriteIo(m_First, NCA9555_ADDR_1, PIN_HDBT_MODE_3, 1);
    return m_Gpio.SetValue(EXPANDER_GATE_EMIO, GpioController::GPIO_PIN_TYPE_EMIO, false) == 0;
}

void Nca9555ControlHal::PseModeSelect(PseMode_e mode)
{
    Nca9555WriteIo(m_First, NCA9555_ADDR_1, PIN_PSE_MODE, mode != PSE_MODE_0 ? 1 : 0);
}

// Power goes on for ENABLE_ENABLED alone; any other value switches it off.
void Nca9555ControlHal::PseSwitch(Enable_e enable)
{
    Nca9555WriteIo(m_First, NCA9555_ADDR_1, PIN_PSE_SWITCH, enable == ENABLE_ENABLED ? 1 : 0);
}

// There is no matching disable method; SetPortValue with id 18 and value 0 turns it off again, as
// does another InitIo.
void Nca9555ControlHal::EnableRs232()
{
    Nca9555WriteIo(m_First, NCA9555_ADDR_1, PIN_RS232_ENABLE, 1);
}
