#pragma once
// The LT86121EX behind the HDMI output connector. Most settings go through a command
// mailbox in its registers, guarded by a two-step handshake with the chip's processor
// (0xDE request, 0xAE acknowledge); the audio InfoFrame and the hot plug are plain register
// accesses. Also switches the connector's 5 V, loads firmware through the flash programmer
// and drives the reset line.
//
// Every operation runs on its caller's thread under the chip's lock (see LtChipControl),
// which the flash programmer shares: a mailbox exchange, the audio InfoFrame's bank bracket,
// a building block and a firmware update never interleave. A mailbox exchange holds it for
// up to about a second (two handshakes of up to 51 polls).

#include <cstdint>
#include <vector>

#include "drivers/DataConvertor.h"
#include "drivers/LtChipControl.h"
#include "drivers/LtCommon.h"
#include "formats/UnitTypes.h"

namespace log4cpp
{
class Category;
}

class GpioController;
class I2cCommunicator;

class Lt86121exControlHal : public LtChipControl
{
public:
    static constexpr unsigned short I2C_ADDRESS = 0x4D;
    static constexpr unsigned RESET_MIO = 23;
    static constexpr unsigned POWER_5V_MIO = 22;
    // Registers 0xB4-0xD1.
    static constexpr size_t PAYLOAD_MAX = 30;
    // Acknowledge readings before a handshake step gives up, 10 ms apart.
    static constexpr unsigned HANDSHAKE_READS = 51;

    // The command code is the ASCII character of the mailbox header "W F <code> :".
    enum Lt86121exCommand_e : int32_t
    {
        LT86121EX_COMMAND_AUDIO_SAMPLE_RATE = 51,  // '3'
        LT86121EX_COMMAND_AVI_INFOFRAME = 52,      // '4', a std::vector<unsigned char>
        LT86121EX_COMMAND_HDR_ON = 55,             // '7', an LtCommon::HdrMetaData_t
        LT86121EX_COMMAND_HDR_OFF = 56,            // '8', no payload
        LT86121EX_COMMAND_AUDIO_MODE = 57,         // '9'
        LT86121EX_COMMAND_COLOR_FORMAT = 59,       // ';'
    };

    enum Lt86121exWriteFlag_e : int32_t
    {
        LT86121EX_WRITE_FLAG_TAKE = 1,     // the driver takes the mailbox
        LT86121EX_WRITE_FLAG_PROCESS = 2,  // the chip may process it
    };

    enum Lt86121exAudioMode_e : int32_t
    {
        LT86121EX_AUDIO_MODE_SPDIF = 0,  // compressed
        LT86121EX_AUDIO_MODE_I2S_PCM = 1,
        LT86121EX_AUDIO_MODE_I2S_HBR = 2,
        LT86121EX_AUDIO_MODE_I2S_MULTI_PCM = 3,
    };

    // IEC 60958 sample-frequency code in bits 7-4, 0x0B in bits 3-0.
    enum Lt86121exAudioSampleRate_e : int32_t
    {
        LT86121EX_AUDIO_SAMPLE_RATE_44100 = 0x0B,
        LT86121EX_AUDIO_SAMPLE_RATE_48000 = 0x2B,
        LT86121EX_AUDIO_SAMPLE_RATE_32000 = 0x3B,
        LT86121EX_AUDIO_SAMPLE_RATE_88200 = 0x8B,
        LT86121EX_AUDIO_SAMPLE_RATE_96000 = 0xAB,
        LT86121EX_AUDIO_SAMPLE_RATE_176400 = 0xCB,
        LT86121EX_AUDIO_SAMPLE_RATE_192000 = 0xEB,
    };

    // The colour-format conversion code the HDMI output sends (0, 1 or 3).
    enum ColorFormatConvert_e : int32_t
    {
        COLOR_FORMAT_CONVERT_0 = 0,
        COLOR_FORMAT_CONVERT_1 = 1,
        COLOR_FORMAT_CONVERT_3 = 3,
    };

    // Pulses the reset, switches the 5 V on, checks the chip id and updates the firmware.
    // Logs and carries on: a chip that does not answer, a firmware file that does not
    // convert or a programming that fails is logged, and the object is built all the same.
    Lt86121exControlHal(I2cCommunicator& i2c, GpioController& gpio);
    ~Lt86121exControlHal();

    void Enable();
    // On for ENABLE_ENABLED (1), off for any other value.
    void SetHdmi5vPower(Enable_e enable);
    [[nodiscard]] bool VerifyChipId();
    bool GetHotPlugStatus();

    // One mailbox command with its payload (see Lt86121exCommand_e). False when the chip
    // does not follow a handshake step, or the payload does not fit the mailbox (nothing is
    // written then).
    [[nodiscard]] bool Config(Lt86121exCommand_e command, const void* data);
    [[nodiscard]] int WriteAudioInfoFrame(LtCommon::AudioInfoFrame_u frame);

    // Building blocks of the mailbox exchange.
    [[nodiscard]] bool SetI2cCommunication(Lt86121exWriteFlag_e flag);
    [[nodiscard]] int WriteCommand(Lt86121exCommand_e command);
    [[nodiscard]] int WipeData();
    // Refuses (-1, nothing written) a packet longer than the 30-byte payload area.
    [[nodiscard]] int ConfigAviPacket(const std::vector<unsigned char>* packet);
    [[nodiscard]] int WriteHdrData(const LtCommon::HdrMetaData_t* record);
    [[nodiscard]] int SwitchAudioMode(const Lt86121exAudioMode_e* mode);
    [[nodiscard]] int ConfigAudioSampleRate(const Lt86121exAudioSampleRate_e* rate);
    [[nodiscard]] int ColorFormatConvert(const ColorFormatConvert_e* format);
    void ReadResponseData();

    void UpdateFirmware();

private:
    void SelectHomeBank();
    [[nodiscard]] int WritePayloadByte(const void* value);

    DataConvertor m_Convertor;
    log4cpp::Category& m_Log;
};
