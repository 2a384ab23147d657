#pragma once
// The digital audio paths of the FPGA: the I2S input, the HDMI audio receiver, the digital
// output, source selection and the measured PCM rate; and, through the HDMI output chip,
// its audio mode, sample rate and audio InfoFrame. Holds no state and no lock. A command
// the output chip does not take is one error line; nothing is retried.

#include <cstdint>

#include "drivers/IMemAdapter.h"
#include "formats/IpmxCommon.h"
#include "formats/MediaTypes.h"
#include "formats/UnitTypes.h"

class Lt86121exControlHal;

namespace log4cpp
{
class Category;
}

class DigitalAudioHal
{
public:
    // Written unchanged to the mode registers.
    enum DigitalAudioMode_e : int32_t
    {
        DIGITAL_AUDIO_MODE_PCM = 0,
        DIGITAL_AUDIO_MODE_HBR = 1,
        DIGITAL_AUDIO_MODE_RAW = 3,
        DIGITAL_AUDIO_MODE_IP_STREAM = 4,
    };

    DigitalAudioHal(IMemAdapter& adapter, Lt86121exControlHal& outputChip);

    void OpenI2sInput();
    void CloseI2sInput();
    // Pulses the I2S input closed, then open.
    void SetInput();
    void OpenAudioRx();
    void CloseAudioRx();
    void SetAudioInputMode(DigitalAudioMode_e mode);
    void SetAudioOutputMode(DigitalAudioMode_e mode);
    void SetOutput(unsigned selection);
    void SetOutputVolume(unsigned char volume);
    // A transmitter routes the source to both transmit paths; any other mode to the
    // receiver's digital output, with the HDMI audio flag.
    void SetAudioSource(UnitMode_e mode, InputAudioSource_e source, AudioCodecType_e codec);

    // The measured rate snapped to the standard rate whose 2000 Hz band holds it; 0 outside
    // every band.
    unsigned GetNonStandardPcmSampleRate();
    static unsigned SnapPcmSampleRate(unsigned measured);

    void SetLontiumAudioMode(AudioMode_e mode);
    void SetLontiumAudioSampleRate(AudioSampleRate_e rate);
    // CTA-861 audio InfoFrame data bytes 1 to 4 (coding type, channel count - 1, sample
    // frequency code, sample size code, channel allocation).
    void SetOutputAudioInfoFrame(unsigned char codingType, unsigned char channelCount,
                                 unsigned char sampleFrequency, unsigned char sampleSize,
                                 unsigned char channelAllocation);

private:
    log4cpp::Category& m_Log;
    IMemAdapter& m_Adapter;
    Lt86121exControlHal& m_OutputChip;
};
