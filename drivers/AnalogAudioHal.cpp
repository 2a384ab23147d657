/*
 * Drives the analog audio codec over two paths: GPIO lines for mute, direction and reset, and
 * memory-mapped registers for output enable, source, volume and status. A full direction change
 * goes through SwitchDirection, which mutes, flips the line, unmutes and resets the chip, and only
 * then is the output register written. The single-line and single-register setters skip that
 * sequence. The class keeps no copy of the hardware state and takes no lock, so callers on several
 * threads must serialise their calls themselves.
 */
#include "drivers/AnalogAudioHal.h"

#include "drivers/GpioController.h"
#include "xp/CThread.h"

namespace
{
constexpr unsigned REG_INPUT_STATUS = 0x90630;
constexpr unsigned REG_OUTPUT_ENABLE = 0x90644;
constexpr unsigned ANALOG_REG_OUTPUT_SOURCE = 0x90648;
constexpr unsigned ANALOG_REG_OUTPUT_VOLUME = 0x90650;
constexpr unsigned REG_OUTPUT_STATUS = 0x90678;

// The two values differ only in bit 0 (binary 1001 and 1000). They are written whole, with no read
// first, so any other bits in the register are overwritten.
constexpr unsigned OUTPUT_OPEN = 9;
constexpr unsigned OUTPUT_CLOSED = 8;

// The codec must be quiet across a direction change, or the switch pops on the line.
constexpr uint32_t DIRECTION_SETTLE_MS = 50;
constexpr uint32_t ANALOG_RESET_HOLD_MS = 100;

constexpr auto MIO = GpioController::GPIO_PIN_TYPE_MIO;
}  // namespace

// The codec's lines are MIO constants well inside the controller, and SetValue refuses
// (and logs) only a line beyond it: its results are not acted on in this class.

AnalogAudioHal::AnalogAudioHal(IMemAdapter& adapter, GpioController& gpio) : m_Adapter(adapter), m_Gpio(gpio)
{
}

// Blocks the caller for at least 200 ms: 50 before the line moves, 50 after it, and 100 in
// ResetChip. It ends unmuted even if the codec was muted before, so a caller that wants silence
// must mute again afterwards.
void AnalogAudioHal::SwitchDirection(bool input)
{
    static_cast<void>(m_Gpio.SetValue(MUTE_MIO, MIO, true));
    XP::CThread::Sleep(DIRECTION_SETTLE_MS);
    static_cast<void>(m_Gpio.SetValue(DIRECTION_MIO, MIO, input));
    XP::CThread::Sleep(DIRECTION_SETTLE_MS);
    static_cast<void>(m_Gpio.SetValue(MUTE_MIO, MIO, false));
    ResetChip();
}

void AnalogAudioHal::SetDirectionAsInput()
{
    SwitchDirection(true);
    // Closes the output stage, which an earlier switch to output may have left open.
    m_Adapter.Write(REG_OUTPUT_ENABLE, OUTPUT_CLOSED);
}

void AnalogAudioHal::SetDirectionAsOutput(Enable_e open)
{
    SwitchDirection(false);
    SetOutputChipRegisters(open);
}

void AnalogAudioHal::ResetChip()
{
    static_cast<void>(m_Gpio.SetValue(RESET_MIO, MIO, true));
    XP::CThread::Sleep(ANALOG_RESET_HOLD_MS);
    static_cast<void>(m_Gpio.SetValue(RESET_MIO, MIO, false));
    static_cast<void>(m_Gpio.SetValue(RESET_MIO, MIO, true));
}

// Any value other than ENABLE_ENABLED closes the output.
void AnalogAudioHal::SetOutputChipRegisters(Enable_e open)
{
    m_Adapter.Write(REG_OUTPUT_ENABLE, open == ENABLE_ENABLED ? OUTPUT_OPEN : OUTPUT_CLOSED);
}

void AnalogAudioHal::OpenAudioOutput()
{
    m_Adapter.Write(REG_OUTPUT_ENABLE, OUTPUT_OPEN);
}

void AnalogAudioHal::CloseAudioOutput()
{
    m_Adapter.Write(REG_OUTPUT_ENABLE, OUTPUT_CLOSED);
}

// Moves the direction line alone, with no mute, settling time or reset, and leaves the output
// register as it was.
void AnalogAudioHal::SetDirectionByGpio(bool input)
{
    static_cast<void>(m_Gpio.SetValue(DIRECTION_MIO, MIO, input));
}

void AnalogAudioHal::SetAudioMuteByGpio(bool mute)
{
    static_cast<void>(m_Gpio.SetValue(MUTE_MIO, MIO, mute));
}

// Yields 1 for any nonzero register value and 2 for zero, so a reading of 0x10 gives 1. The result
// is never 0 and must not be tested as a boolean.
unsigned AnalogAudioHal::GetInputStatus()
{
    return m_Adapter.Read(REG_INPUT_STATUS) != 0 ? 1 : 2;
}

unsigned AnalogAudioHal::GetOutputStatus()
{
    return m_Adapter.Read(REG_OUTPUT_STATUS) != 0 ? 1 : 2;
}

void AnalogAudioHal::SetAudioSource(InputAudioSource_e source, AudioCodecType_e codec)
{
    m_Adapter.Write(ANALOG_REG_OUTPUT_SOURCE, IpmxCommon::GetTranslateAudioSourceValue(source, codec));
}

// The volume goes to the register unscaled, over the full range 0 to 255.
void AnalogAudioHal::SetOutputVolume(unsigned char volume)
{
    m_Adapter.Write(ANALOG_REG_OUTPUT_VOLUME, volume);
}
