#include "drivers/Lt9611uxcControlHal.h"

#include <algorithm>

#include <log4cpp/Category.hh>

#include "drivers/Lt9611uxcFlash.h"
#include "drivers/LtFirmwareUpdate.h"
#include "drivers/i2c/I2cCommunicator.h"

namespace
{
constexpr unsigned char kAccessBank = 0x80;
constexpr unsigned char kLt9611uxcIdBank = 0x81;
constexpr unsigned char kControlBank = 0xB0;
constexpr unsigned char kMipiBank = 0xD0;

constexpr unsigned char kCecLength = 0x41;
constexpr unsigned char kCecBuffer = 0x42;
constexpr unsigned char kCecSend = 0x24;

// Initiator 4 (playback device 1) to the TV (0).
constexpr unsigned char kCecHeader = 0x40;
constexpr unsigned char kCecImageViewOn = 0x04;
constexpr unsigned char kCecStandby = 0x36;
constexpr unsigned char kCecUserControlPressed = 0x44;
constexpr unsigned char kCecMuteFunction = 0x65;
constexpr unsigned char kCecRestoreVolumeFunction = 0x66;
}  // namespace

Lt9611uxcControlHal::Lt9611uxcControlHal(I2cCommunicator& i2c, GpioController& gpio)
    : LtChipControl(i2c, gpio, I2C_ADDRESS, RESET_MIO, Lt9611uxcChipLock()),
      m_Convertor(),
      m_Log(log4cpp::Category::getInstance("qvl.lt9611uxccontrolhal"))
{
    PulseReset();
    // Only logged: a chip that does not answer must not stop the unit from starting.
    static_cast<void>(VerifyChipId());
    UpdateFirmware();
}

Lt9611uxcControlHal::~Lt9611uxcControlHal() = default;

void Lt9611uxcControlHal::Open(unsigned char bank)
{
    WriteStep(kBankRegister, kAccessBank);
    WriteStep(kAccessRegister, 1);
    WriteStep(kBankRegister, bank);
}

int Lt9611uxcControlHal::Close()
{
    WriteStep(kBankRegister, kAccessBank);
    return WriteRegister(kAccessRegister, 0);
}

void Lt9611uxcControlHal::Enable()
{
    XP::CMutex::CLock lock(m_ChipLock);
    PulseReset();
}

bool Lt9611uxcControlHal::VerifyChipId()
{
    XP::CMutex::CLock lock(m_ChipLock);
    unsigned char id[3] = {0, 0, 0};
    Open(kLt9611uxcIdBank);
    for (unsigned char i = 0; i < 3; ++i)
    {
        ReadStep(i, &id[i]);
    }
    static_cast<void>(Close());  // a step like the others: a failure is logged by the bus layer
    if (id[0] == 0x17 && id[1] == 0x04 && id[2] == 0x93)
    {
        m_Log.debug("VerifyChipId(): LT9611UX Chip ID = 0x%02x%02x%02x is correct", id[0], id[1], id[2]);
        return true;
    }
    m_Log.error(
        "VerifyChipId(): LT9611UX Chip ID = 0x%02x%02x%02x is incorrect, check with Reset timing or I2C "
        "communication",
        id[0], id[1], id[2]);
    return false;
}

void Lt9611uxcControlHal::SendCecFrame(const unsigned char* frame, size_t length)
{
    XP::CMutex::CLock lock(m_ChipLock);
    Open(kControlBank);
    WriteStep(kCecLength, static_cast<unsigned char>(length));
    for (size_t i = 0; i < length; ++i)
    {
        WriteStep(static_cast<unsigned char>(kCecBuffer + i), frame[i]);
    }
    WriteStep(kCecSend, 0x40);
    static_cast<void>(Close());  // a step like the others: a failure is logged by the bus layer
}

void Lt9611uxcControlHal::SetCecPower(Enable_e enable)
{
    const unsigned char frame[] = {kCecHeader, enable == ENABLE ? kCecImageViewOn : kCecStandby};
    SendCecFrame(frame, sizeof(frame));
}

void Lt9611uxcControlHal::SetCecAudioMute(Enable_e enable)
{
    const unsigned char frame[] = {kCecHeader, kCecUserControlPressed,
                                   enable == ENABLE ? kCecMuteFunction : kCecRestoreVolumeFunction};
    SendCecFrame(frame, sizeof(frame));
}

void Lt9611uxcControlHal::SetCecCustomCommand(const std::vector<unsigned char>& frame)
{
    // Beyond 16 bytes the writes would run past the chip's buffer into its other registers.
    if (frame.size() > CEC_FRAME_MAX)
    {
        m_Log.error(
            "SetCecCustomCommand(): a frame of %zu bytes does not fit the %zu-byte CEC buffer, not sent",
            frame.size(), CEC_FRAME_MAX);
        return;
    }
    SendCecFrame(frame.data(), frame.size());
}

unsigned char Lt9611uxcControlHal::GetMipiRxCrcFifoStatus()
{
    XP::CMutex::CLock lock(m_ChipLock);
    unsigned char status = 0;
    Open(kMipiBank);
    ReadStep(0x97, &status);
    static_cast<void>(Close());  // a step like the others: a failure is logged by the bus layer
    return status;
}

void Lt9611uxcControlHal::ClearMipiRxCrcFifoStatus()
{
    XP::CMutex::CLock lock(m_ChipLock);
    Open(kMipiBank);
    WriteStep(0x0A, 0x3F);
    WriteStep(0x0A, 0x03);
    static_cast<void>(Close());  // a step like the others: a failure is logged by the bus layer
}

int Lt9611uxcControlHal::PackageYuv444ToRgb888(Enable_e enable)
{
    XP::CMutex::CLock lock(m_ChipLock);
    Open(kControlBank);
    WriteStep(0x2B, enable == ENABLE ? 1 : 0);
    return Close();
}

XP::CSlice<unsigned char> Lt9611uxcControlHal::GetDownstreamEdid()
{
    XP::CMutex::CLock lock(m_ChipLock);
    XP::CSlice<unsigned char> edid(EDID_SIZE);
    Open(kControlBank);
    WriteStep(0x0B, 0x10);
    for (size_t i = 0; i < EDID_SIZE; ++i)
    {
        WriteStep(0x0A, static_cast<unsigned char>(i));
        ReadStep(0xB0, &edid[i]);
    }
    static_cast<void>(Close());  // a step like the others: a failure is logged by the bus layer
    if (std::equal(edid.begin(), edid.end(), DEFAULT_EDID))
    {
        return XP::CSlice<unsigned char>();
    }
    return edid;
}

std::vector<unsigned char> Lt9611uxcControlHal::TranslateTimingToRegData(const VideoTiming_t& t)
{
    auto high = [](uint16_t v) { return static_cast<unsigned char>(v >> 8); };
    auto low = [](uint16_t v) { return static_cast<unsigned char>(v & 0xFF); };
    auto high4 = [](uint16_t v) { return static_cast<unsigned char>((v >> 8) & 0x0F); };
    return {high(t.vtotal), low(t.vtotal), high(t.vact), low(t.vact),  high(t.htotal),
            low(t.htotal),  high(t.hact),  low(t.hact),  low(t.vs),    high4(t.hs),
            low(t.hs),      high4(t.vfp),  low(t.vfp),   high4(t.hfp), low(t.hfp)};
}

void Lt9611uxcControlHal::SetVideoTiming(const VideoTiming_t& timing)
{
    XP::CMutex::CLock lock(m_ChipLock);
    const auto bytes = TranslateTimingToRegData(timing);
    Open(kMipiBank);
    for (size_t i = 0; i < bytes.size(); ++i)
    {
        WriteStep(static_cast<unsigned char>(0x0D + i), bytes[i]);
    }
    static_cast<void>(Close());  // a step like the others: a failure is logged by the bus layer
    Open(kControlBank);
    WriteStep(0x28, 0x80);
    static_cast<void>(Close());  // a step like the others: a failure is logged by the bus layer
}

void Lt9611uxcControlHal::UpdateFirmware()
{
    XP::CMutex::CLock lock(m_ChipLock);
    const LtFirmwareUpdate update("LT9611UXC", "LT9611UXC_DSI_V%d.%d.%d_%*[^_]", m_Log);
    if (update.Run(m_Convertor, [](const char* image, const char* version)
                   { return LT9611UX_Firmware_Upgrade(image, version); }))
    {
        PulseReset();
    }
}
