#pragma once
// The analog audio codec, which works either as an input or as an output: direction, mute
// and reset are MIO lines, routing and volume FPGA registers. Holds no state and no lock.

#include "drivers/IMemAdapter.h"
#include "formats/IpmxCommon.h"
#include "formats/UnitTypes.h"

class GpioController;

class AnalogAudioHal
{
public:
    static constexpr unsigned MUTE_MIO = 13;       // 1 muted, 0 sound
    static constexpr unsigned DIRECTION_MIO = 21;  // 1 input, 0 output
    static constexpr unsigned RESET_MIO = 25;      // active low

    AnalogAudioHal(IMemAdapter& adapter, GpioController& gpio);

    // Mute, switch the codec's direction, unmute, reset the codec, then open (output with
    // `open` 1) or close the output. Blocks about 200 ms on the XP clock.
    void SetDirectionAsInput();
    void SetDirectionAsOutput(Enable_e open);
    // The low phase lasts only as long as the two line writes.
    void ResetChip();

    void SetOutputChipRegisters(Enable_e open);
    void OpenAudioOutput();
    void CloseAudioOutput();
    void SetDirectionByGpio(bool input);
    void SetAudioMuteByGpio(bool mute);

    // 1 when the status word is non-zero, 2 when it is 0.
    unsigned GetInputStatus();
    unsigned GetOutputStatus();

    void SetAudioSource(InputAudioSource_e source, AudioCodecType_e codec);
    void SetOutputVolume(unsigned char volume);

private:
    void SwitchDirection(bool input);

    IMemAdapter& m_Adapter;
    GpioController& m_Gpio;
};
