/*
 * Turns audio settings into FPGA register writes and into commands for the HDMI output chip. The
 * FPGA setters write their registers and return without reading back, so they report nothing. The
 * chip setters first translate the program's enums or bytes into the chip's form, then send them
 * and log a refusal, which the caller does not see. The measured PCM rate is the one value read
 * from the hardware, and it is snapped to a standard rate before it is returned.
 */
#include "drivers/DigitalAudioHal.h"

#include <log4cpp/Category.hh>

#include "drivers/Lt86121exControlHal.h"

namespace
{
constexpr unsigned REG_TX_IP_SOURCE = 0x90608;
constexpr unsigned REG_INPUT_MODE = 0x90680;
constexpr unsigned REG_AUDIO_RX_ENABLE = 0x90688;
constexpr unsigned REG_I2S_INPUT_CLOSED = 0x9068C;
constexpr unsigned REG_PCM_RATE = 0x906B4;
constexpr unsigned REG_OUTPUT_MODE = 0x906C0;
constexpr unsigned DIGITAL_REG_HDMI_AUDIO_FLAG = 0x906C4;
constexpr unsigned REG_RX_OUTPUT_SOURCE = 0x906C8;
constexpr unsigned REG_OUTPUT_SELECT = 0x906CC;
constexpr unsigned DIGITAL_REG_OUTPUT_VOLUME = 0x906D4;
constexpr unsigned REG_TX_DIGITAL_SOURCE = 0x908A0;

constexpr unsigned PCM_BAND_WIDTH = 2000;
struct PcmBand_t
{
    unsigned start;
    unsigned rate;
};
// Each band starts 1000 Hz below its rate and, both ends included, stops 1000 Hz above it. The
// bands do not overlap, so their order does not matter; a new band must keep it that way.
constexpr PcmBand_t PCM_BANDS[] = {
    {31000, 32000}, {43100, 44100},   {47000, 48000},   {87200, 88200},
    {95000, 96000}, {175400, 176400}, {191000, 192000},
};

constexpr uint8_t AUDIO_INFOFRAME_TYPE = 0x84;
constexpr uint8_t AUDIO_INFOFRAME_VERSION = 0x01;
constexpr uint8_t AUDIO_INFOFRAME_LENGTH = 10;
}  // namespace

DigitalAudioHal::DigitalAudioHal(IMemAdapter& adapter, Lt86121exControlHal& outputChip)
    : m_Log(log4cpp::Category::getInstance("quorvale.digitalAudioHal")),
      m_Adapter(adapter),
      m_OutputChip(outputChip)
{
}

// This register has the opposite sense to the audio receiver's enable: 0 opens the input and 1
// closes it.
void DigitalAudioHal::OpenI2sInput()
{
    m_Adapter.Write(REG_I2S_INPUT_CLOSED, 0);
}

void DigitalAudioHal::CloseI2sInput()
{
    m_Adapter.Write(REG_I2S_INPUT_CLOSED, 1);
}

// Leaves the input open whatever its state was before, so calling it on a closed input also opens
// it.
void DigitalAudioHal::SetInput()
{
    m_Adapter.Write(REG_I2S_INPUT_CLOSED, 1);
    m_Adapter.Write(REG_I2S_INPUT_CLOSED, 0);
}

void DigitalAudioHal::OpenAudioRx()
{
    m_Adapter.Write(REG_AUDIO_RX_ENABLE, 1);
}

void DigitalAudioHal::CloseAudioRx()
{
    m_Adapter.Write(REG_AUDIO_RX_ENABLE, 0);
}

// The enumerator's number is the register value, so renumbering DigitalAudioMode_e would change
// what the hardware gets.
void DigitalAudioHal::SetAudioInputMode(DigitalAudioMode_e mode)
{
    m_Adapter.Write(REG_INPUT_MODE, static_cast<unsigned>(mode));
}

void DigitalAudioHal::SetAudioOutputMode(DigitalAudioMode_e mode)
{
    m_Adapter.Write(REG_OUTPUT_MODE, static_cast<unsigned>(mode));
}

void DigitalAudioHal::SetOutput(unsigned selection)
{
    m_Adapter.Write(REG_OUTPUT_SELECT, selection);
}

void DigitalAudioHal::SetOutputVolume(unsigned char volume)
{
    m_Adapter.Write(DIGITAL_REG_OUTPUT_VOLUME, volume);
}

// The code depends on both source and codec, so a codec change needs a new call even if the source
// stays. The transmitter branch returns early and leaves the receiver registers alone. In the
// other branch the HDMI flag is written as 1 or 0 each time, so switching to another source clears
// it.
void DigitalAudioHal::SetAudioSource(UnitMode_e mode, InputAudioSource_e source, AudioCodecType_e codec)
{
    const unsigned code = IpmxCommon::GetTranslateAudioSourceValue(source, codec);
    if (mode == UNIT_MODE_TRANSMITTER)
    {
        m_Adapter.Write(REG_TX_DIGITAL_SOURCE, code);
        m_Adapter.Write(REG_TX_IP_SOURCE, code);
        return;
    }
    m_Adapter.Write(DIGITAL_REG_HDMI_AUDIO_FLAG, source == INPUT_AUDIO_SOURCE_HDMI ? 1 : 0);
    m_Adapter.Write(REG_RX_OUTPUT_SOURCE, code);
}

// 44056 lies between 43100 and 45100 and gives 44100; 46000 falls between two bands and gives 0.
// Callers must treat 0 as no standard rate.
unsigned DigitalAudioHal::SnapPcmSampleRate(unsigned measured)
{
    for (const PcmBand_t& band : PCM_BANDS)
    {
        if (measured >= band.start && measured <= band.start + PCM_BAND_WIDTH)
        {
            return band.rate;
        }
    }
    return 0;
}

unsigned DigitalAudioHal::GetNonStandardPcmSampleRate()
{
    return SnapPcmSampleRate(m_Adapter.Read(REG_PCM_RATE));
}

// Maps the mode to the chip's own enum. NONE and AUTO return before any command is sent; modes
// without a case of their own keep the I2S PCM value set at the start.
void DigitalAudioHal::SetLontiumAudioMode(AudioMode_e mode)
{
    Lt86121exControlHal::Lt86121exAudioMode_e chipMode = Lt86121exControlHal::LT86121EX_AUDIO_MODE_I2S_PCM;
    switch (mode)
    {
        case AUDIO_MODE_NONE:
        case AUDIO_MODE_AUTO:
            // The chip follows the stream by itself.
            m_Log.debug("%s() audio mode: auto", "SetLontiumAudioMode");
            return;
        case AUDIO_MODE_PCM_MULTI:
            m_Log.debug("%s() audio mode: iis pcm multichannel", "SetLontiumAudioMode");
            chipMode = Lt86121exControlHal::LT86121EX_AUDIO_MODE_I2S_MULTI_PCM;
            break;
        case AUDIO_MODE_HBR:
            m_Log.debug("%s() audio mode: iis raw hbr", "SetLontiumAudioMode");
            chipMode = Lt86121exControlHal::LT86121EX_AUDIO_MODE_I2S_HBR;
            break;
        case AUDIO_MODE_RAW:
            m_Log.debug("%s() audio mode: spdif raw", "SetLontiumAudioMode");
            chipMode = Lt86121exControlHal::LT86121EX_AUDIO_MODE_SPDIF;
            break;
        default:
            m_Log.debug("%s() audio mode: iis pcm", "SetLontiumAudioMode");
            break;
    }
    // Command and pointed-to type belong together: the audio mode command goes with
    // Lt86121exAudioMode_e, the sample rate command with Lt86121exAudioSampleRate_e.
    if (!m_OutputChip.Config(Lt86121exControlHal::LT86121EX_COMMAND_AUDIO_MODE, &chipMode))
    {
        m_Log.error("SetLontiumAudioMode(): the output chip did not take audio mode %d",
                    static_cast<int>(chipMode));
    }
}

// Rates without a case, 48 kHz among them, are sent as 48000, so an unknown rate is neither
// refused nor logged.
void DigitalAudioHal::SetLontiumAudioSampleRate(AudioSampleRate_e rate)
{
    Lt86121exControlHal::Lt86121exAudioSampleRate_e value =
        Lt86121exControlHal::LT86121EX_AUDIO_SAMPLE_RATE_48000;
    switch (rate)
    {
        case AUDIO_SAMPLE_RATE_32000:
            value = Lt86121exControlHal::LT86121EX_AUDIO_SAMPLE_RATE_32000;
            break;
        case AUDIO_SAMPLE_RATE_44100:
            value = Lt86121exControlHal::LT86121EX_AUDIO_SAMPLE_RATE_44100;
            break;
        case AUDIO_SAMPLE_RATE_88200:
            value = Lt86121exControlHal::LT86121EX_AUDIO_SAMPLE_RATE_88200;
            break;
        case AUDIO_SAMPLE_RATE_96000:
            value = Lt86121exControlHal::LT86121EX_AUDIO_SAMPLE_RATE_96000;
            break;
        case AUDIO_SAMPLE_RATE_176400:
            value = Lt86121exControlHal::LT86121EX_AUDIO_SAMPLE_RATE_176400;
            break;
        case AUDIO_SAMPLE_RATE_192000:
            value = Lt86121exControlHal::LT86121EX_AUDIO_SAMPLE_RATE_192000;
            break;
        default:
            break;
    }
    if (!m_OutputChip.Config(Lt86121exControlHal::LT86121EX_COMMAND_AUDIO_SAMPLE_RATE, &value))
    {
        m_Log.error("SetLontiumAudioSampleRate(): the output chip did not take sample rate code 0x%02x",
                    static_cast<unsigned>(value));
    }
}

// Packs the arguments without masking them, so each must fit its field: a sampleSize above 3 would
// run into the frequency bits, and a channelCount above 15 into the coding type.
void DigitalAudioHal::SetOutputAudioInfoFrame(unsigned char codingType, unsigned char channelCount,
                                              unsigned char sampleFrequency, unsigned char sampleSize,
                                              unsigned char channelAllocation)
{
    LtCommon::AudioInfoFrame_u frame{};
    frame.fields.type = AUDIO_INFOFRAME_TYPE;
    frame.fields.version = AUDIO_INFOFRAME_VERSION;
    frame.fields.length = AUDIO_INFOFRAME_LENGTH;
    // pb[0] is data byte 1. A codingType of 1 with a channelCount of 1 gives 0x11.
    frame.fields.pb[0] = static_cast<uint8_t>(codingType << 4 | channelCount);
    // A sampleFrequency of 3 with a sampleSize of 1 gives 3 * 4 + 1 = 0x0D.
    frame.fields.pb[1] = static_cast<uint8_t>(sampleFrequency << 2 | sampleSize);
    frame.fields.pb[3] = channelAllocation;
    // Must come after the other fields are set, because the checksum covers them; a later change
    // to the frame would make it wrong.
    frame.fields.checksum = LtCommon::CalculateAudioInfoFrameCheckSum(frame);
    // Here 0 means success, whereas Config() above returns true for it.
    if (m_OutputChip.WriteAudioInfoFrame(frame) != 0)
    {
        m_Log.error(
            "SetOutputAudioInfoFrame(): the audio InfoFrame (PB1 0x%02x) did not reach the output chip",
            frame.fields.pb[0]);
    }
}
