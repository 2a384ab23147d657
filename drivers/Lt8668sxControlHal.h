#pragma once
// The LT8668SX: receives the HDMI and USB-C (DisplayPort alternate mode) inputs and hands
// the picture on as MIPI DSI. Reads the input's format, hot plug, InfoFrames and
// colorimetry, selects the input, sets the audio interface, programs EDID, firmware and
// the on-screen-display tables through the flash programmer, and drives the reset line.
//
// No thread: every call runs on its caller's thread, under the chip's lock (see
// LtChipControl), which the flash programmer shares. A status read of the main schedule
// therefore waits for an EDID or OSD programming of another thread to end (seconds for a
// firmware image), and never lands between its bank selects.

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "drivers/DataConvertor.h"
#include "drivers/LtChipControl.h"
#include "drivers/LtCommon.h"
#include "formats/IpmxCommon.h"
#include "formats/MediaTypes.h"
#include "xp/CSlice.h"

namespace log4cpp
{
class Category;
}

class GpioController;
class I2cCommunicator;

class Lt8668sxControlHal : public LtChipControl
{
public:
    static constexpr unsigned short I2C_ADDRESS = 0x43;
    static constexpr unsigned RESET_MIO = 0;

    enum Lt8668sxInputSource_e : int32_t
    {
        LT8668SX_INPUT_HDMI = 1,
        LT8668SX_INPUT_USBC = 2,
    };

    // Only 4 and 9 change the chip's setting.
    enum Lt8668sxColorSpace_e : int32_t
    {
        LT8668SX_COLOR_SPACE_4 = 4,
        LT8668SX_COLOR_SPACE_9 = 9,
    };

    // The OSD tables in the chip's flash.
    enum UpdateType_e : int32_t
    {
        UPDATE_TYPE_OSD_COLOR = 2,
        UPDATE_TYPE_OSD_CMD = 3,
        UPDATE_TYPE_OSD_FONT = 4,
    };

    // The input as the chip measures it; all zero (layout 32) while it has no picture.
    struct Status_t
    {
        uint32_t width = 0;
        uint32_t height = 0;
        uint32_t hTotal = 0;
        uint32_t vTotal = 0;
        uint32_t frameRate = 0;        // VideoFrameRate_e
        uint32_t scanType = 0;         // VideoScanType_e
        uint32_t chromaFormat = 0;     // VideoChromaFormat_e
        uint32_t colorDepth = 0;       // VideoColorDepth_e
        uint32_t audioSourceType = 0;  // 2 compressed, 3 PCM, 4 HBR, 5 multichannel PCM
        uint32_t audioChannels = 0;
        uint32_t audioLayoutChannels = 0;
        uint32_t audioChannelLayout = 0;  // AudioChannelLayout_e
        uint32_t audioSampleRate = 0;     // AudioSampleRate_e (CTA-861 code)
        uint32_t audioBitDepth = 0;       // AudioBitDepth_e (CTA-861 code)

        bool operator==(const Status_t& other) const;
        bool operator!=(const Status_t& other) const { return !(*this == other); }
    };

    // In hundredths of a hertz, both bounds inclusive.
    struct FrameRateRange_t
    {
        uint64_t minRate;
        uint64_t maxRate;
    };
    static const std::map<VideoFrameRate_e, FrameRateRange_t> m_FrameRateTable;

    // Pulses the reset, checks the chip id and updates the firmware from "/srv/lontium/".
    // Logs and carries on: a chip that does not answer, a firmware file that does not
    // convert or a programming that fails is logged, and the object is built all the same.
    Lt8668sxControlHal(I2cCommunicator& i2c, GpioController& gpio);
    ~Lt8668sxControlHal();

    [[nodiscard]] int Enable();
    [[nodiscard]] bool VerifyChipId();

    Status_t GetStatus();
    VideoFrameRate_e GetTranslateFrameRate(unsigned long rate);
    bool GetHdmiHotPlugState();
    bool GetUsbcHotPlugState();
    Lt8668sxInputSource_e GetInputSelection();
    [[nodiscard]] bool SetInputSelection(Lt8668sxInputSource_e source);
    [[nodiscard]] int SetColorSpace(Lt8668sxColorSpace_e space);
    [[nodiscard]] int SetAudioMode(AudioMode_e mode);
    // True when the input's HDR state changed since the last report (state 2 always).
    bool GetHdrChangedStatus();
    LtCommon::HdrMetaData_t GetHdrMetaData();
    LtCommon::AudioInfoFrame_u GetAudioInfoFrame();
    Colorimetry_e GetHdmiInputColorimetry();
    Colorimetry_e GetUsbcInputColorimetry();
    void ResetMipiTx();

    [[nodiscard]] bool UpdateEdid(const std::string& path);
    XP::CSlice<unsigned char> ReadEdid();
    void UpdateFirmware();

    // On-screen display.
    [[nodiscard]] int EnableOsdDisplay(bool enable);
    // Writes nothing for a text that is not a dotted quad of 0..255.
    void SetOsdOverlayIpAddr(const std::string& address);
    // version must hold at least two elements.
    [[nodiscard]] int GetOsdVersionNum(std::vector<unsigned char>& version);
    void UpdateOsdConfigFile(UpdateType_e type, const std::string& path);
    void UpdateOsd();

private:
    // Register 0xFF = bank; the home bank 0xE0 needs no bracket.
    void SelectBank(unsigned char bank);
    // 0xEE = 1 in bank 0xE0, then the other bank; CloseBank returns to 0xE0 and closes.
    void OpenBank(unsigned char bank);
    [[nodiscard]] int CloseBank();
    // Zero before the read, so a failed read reads 0.
    unsigned char Read(unsigned char reg);
    unsigned ReadWord(unsigned char high);

    DataConvertor m_Convertor;
    log4cpp::Category& m_Log;
};
