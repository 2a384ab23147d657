/*
 * Drives the LT86121EX over I2C through two routes, the command mailbox and direct register
 * access. Config is the mailbox route: it checks the payload, takes the mailbox, clears it, writes
 * the header and payload, hands it over and then reads the response. The audio InfoFrame, chip id
 * and hot plug bypass the mailbox and address registers by bank. The sequences start by selecting
 * the bank they need, so they do not depend on where the last one ended. The building blocks take
 * the chip lock again inside Config, which works because the lock is re-entrant.
 */
#include "drivers/Lt86121exControlHal.h"

#include <string>

#include <log4cpp/Category.hh>

#include "drivers/GpioController.h"
#include "drivers/Lt86121exFlash.h"
#include "drivers/LtFirmwareUpdate.h"
#include "drivers/i2c/I2cCommunicator.h"
#include "xp/CThread.h"

namespace
{
constexpr unsigned char kLt86121exHomeBank = 0xE0;
constexpr unsigned char kLt86121exIdBank = 0xE1;
constexpr unsigned char kAudioInfoFrameBank = 0xEB;

constexpr unsigned char kRequestRegister = 0xDE;
constexpr unsigned char kAcknowledgeRegister = 0xAE;
constexpr unsigned char kMailbox = 0xB0;
// Inclusive end: 0xB0 to 0xD1 is 34 registers, four for the header and 30 for the payload.
constexpr unsigned char kMailboxEnd = 0xD1;
constexpr unsigned char kPayload = 0xB4;
constexpr unsigned char kResponse = 0x85;
// 34 bytes from 0x85 end at 0xA6, just below the hot-plug register at 0xA7.
constexpr unsigned kResponseSize = 34;
constexpr unsigned char kHotPlugRegister = 0xA7;

}  // namespace

Lt86121exControlHal::Lt86121exControlHal(I2cCommunicator& i2c, GpioController& gpio)
    : LtChipControl(i2c, gpio, I2C_ADDRESS, RESET_MIO, Lt86121exChipLock()),
      m_Convertor(),
      m_Log(log4cpp::Category::getInstance("qvl.lt86121excontrolhal"))
{
    // The reset comes first so that the id check and the firmware update meet a freshly started
    // chip. The update runs last because it uses m_Convertor and m_Log, which are already built
    // here.
    PulseReset();
    SetHdmi5vPower(ENABLE_ENABLED);
    // Only logged: a chip that does not answer must not stop the unit from starting.
    static_cast<void>(VerifyChipId());
    UpdateFirmware();
}

Lt86121exControlHal::~Lt86121exControlHal() = default;

void Lt86121exControlHal::SelectHomeBank()
{
    WriteStep(kBankRegister, kLt86121exHomeBank);
}

void Lt86121exControlHal::Enable()
{
    // Under the lock, so the reset cannot land in the middle of another thread's register
    // sequence.
    XP::CMutex::CLock lock(m_ChipLock);
    PulseReset();
}

void Lt86121exControlHal::SetHdmi5vPower(Enable_e enable)
{
    const bool on = enable == ENABLE_ENABLED;
    // SetValue refuses (and logs) only a line beyond the controller; MIO 22 is inside it.
    static_cast<void>(m_Gpio.SetValue(POWER_5V_MIO, GpioController::GPIO_PIN_TYPE_MIO, on));
    m_Log.debug("SetHdmi5vPower(): Set HDMI 5V type:%d, num:%d, %s",
                static_cast<int>(GpioController::GPIO_PIN_TYPE_MIO), static_cast<int>(POWER_5V_MIO),
                on ? "enabled" : "disabled");
}

bool Lt86121exControlHal::VerifyChipId()
{
    XP::CMutex::CLock lock(m_ChipLock);
    unsigned char id[3] = {0, 0, 0};
    SelectHomeBank();
    // Access is switched on before leaving the home bank and off again after returning to it. The
    // bracket is closed before the id is judged, so a wrong id also leaves the chip in its home
    // bank.
    WriteStep(kAccessRegister, 1);
    WriteStep(kBankRegister, kLt86121exIdBank);
    for (unsigned char i = 0; i < 3; ++i)
    {
        ReadStep(i, &id[i]);
    }
    SelectHomeBank();
    WriteStep(kAccessRegister, 0);
    if (id[0] == 0x19 && id[1] == 0x01 && id[2] == 0xE2)
    {
        m_Log.debug("VerifyChipId(): LT86121EX chip ID = 0x%02x%02x%02x is correct", id[0], id[1], id[2]);
        return true;
    }
    m_Log.error(
        "VerifyChipId(): LT86121EX chip ID = 0x%02x%02x%02x is incorrect, check with Reset timing or I2C "
        "communication",
        id[0], id[1], id[2]);
    return false;
}

bool Lt86121exControlHal::GetHotPlugStatus()
{
    XP::CMutex::CLock lock(m_ChipLock);
    unsigned char value = 0;
    SelectHomeBank();
    ReadStep(kHotPlugRegister, &value);
    // Bit 0 alone decides: 0x03 reads as plugged, 0x02 as unplugged.
    return (value & 0x01) != 0;
}

// Writes the request once, then polls until the acknowledge register repeats the same flag. The
// lock stays held through the sleeps, so an unanswered step blocks other users of the chip for 51
// x 10 ms, about half a second plus bus time.
bool Lt86121exControlHal::SetI2cCommunication(Lt86121exWriteFlag_e flag)
{
    XP::CMutex::CLock lock(m_ChipLock);
    SelectHomeBank();
    WriteStep(kRequestRegister, static_cast<unsigned char>(flag));
    unsigned char value = 0;
    for (unsigned reading = 1; reading <= HANDSHAKE_READS; ++reading)
    {
        // Zero matches neither flag (1 or 2), and clearing here keeps an earlier poll's value out
        // of the error message.
        value = 0;
        ReadStep(kAcknowledgeRegister, &value);
        if (value == static_cast<unsigned char>(flag))
        {
            return true;
        }
        XP::CThread::Sleep(10);
    }
    m_Log.error("SetI2cCommunication(): Lt86121ex i2c not ready[value=%u], return.", value);
    return false;
}

// Clears header and payload so that a short command does not carry the tail of a longer one: after
// a 30-byte InfoFrame, a one-byte command leaves just 0xB4 set. The result is that of the last
// write.
int Lt86121exControlHal::WipeData()
{
    XP::CMutex::CLock lock(m_ChipLock);
    SelectHomeBank();
    int result = 0;
    for (unsigned reg = kMailbox; reg <= kMailboxEnd; ++reg)
    {
        result = WriteRegister(static_cast<unsigned char>(reg), 0);
    }
    return result;
}

int Lt86121exControlHal::WriteCommand(Lt86121exCommand_e command)
{
    XP::CMutex::CLock lock(m_ChipLock);
    SelectHomeBank();
    // The header fills 0xB0 to 0xB3, right below the payload. A sample-rate command, code 51,
    // becomes 0x57 0x46 0x33 0x3A.
    WriteStep(kMailbox, 'W');
    WriteStep(kMailbox + 1, 'F');
    WriteStep(kMailbox + 2, static_cast<unsigned char>(command));
    return WriteRegister(kMailbox + 3, ':');
}

int Lt86121exControlHal::ConfigAviPacket(const std::vector<unsigned char>* packet)
{
    XP::CMutex::CLock lock(m_ChipLock);
    // The payload area ends at 0xD1; a longer packet would overwrite the chip's registers
    // behind it.
    if (packet == nullptr || packet->size() > PAYLOAD_MAX)
    {
        m_Log.error("ConfigAviPacket(): a packet of %zu bytes does not fit the %zu-byte payload area",
                    packet == nullptr ? size_t{0} : packet->size(), PAYLOAD_MAX);
        return -1;
    }
    SelectHomeBank();
    int result = 0;
    for (size_t i = 0; i < packet->size(); ++i)
    {
        // Byte i lands at 0xB4 + i, so the 30th byte reaches 0xD1. An empty packet writes nothing
        // and returns 0.
        result = WriteRegister(static_cast<unsigned char>(kPayload + i), (*packet)[i]);
    }
    return result;
}

// The record must not be null; Config checks that beforehand. There is no length check, so kSize
// has to stay within PAYLOAD_MAX.
int Lt86121exControlHal::WriteHdrData(const LtCommon::HdrMetaData_t* record)
{
    XP::CMutex::CLock lock(m_ChipLock);
    SelectHomeBank();
    int result = 0;
    for (unsigned i = 0; i < LtCommon::HdrMetaData_t::kSize; ++i)
    {
        result = WriteRegister(static_cast<unsigned char>(kPayload + i), record->Bytes()[i]);
    }
    return result;
}

// Reads a whole int32_t through the pointer and sends its low byte, so the value must be four
// bytes wide. The payload enums are declared with int32_t as their base for this; a pointer to a
// single byte would be read past its end.
int Lt86121exControlHal::WritePayloadByte(const void* value)
{
    XP::CMutex::CLock lock(m_ChipLock);
    SelectHomeBank();
    return WriteRegister(kPayload, static_cast<unsigned char>(*static_cast<const int32_t*>(value) & 0xFF));
}

// This and the next two setters write the same register, 0xB4. What the byte means to the chip
// comes from the command code in the header, so that has to match.
int Lt86121exControlHal::SwitchAudioMode(const Lt86121exAudioMode_e* mode)
{
    return WritePayloadByte(mode);
}

int Lt86121exControlHal::ConfigAudioSampleRate(const Lt86121exAudioSampleRate_e* rate)
{
    return WritePayloadByte(rate);
}

int Lt86121exControlHal::ColorFormatConvert(const ColorFormatConvert_e* format)
{
    return WritePayloadByte(format);
}

// Meaningful after an acknowledged PROCESS step. The bytes go to the debug log and do not affect
// Config's result.
void Lt86121exControlHal::ReadResponseData()
{
    XP::CMutex::CLock lock(m_ChipLock);
    unsigned char response[kResponseSize] = {};
    SelectHomeBank();
    for (unsigned i = 0; i < kResponseSize; ++i)
    {
        ReadStep(static_cast<unsigned char>(kResponse + i), &response[i]);
    }
    m_Log.debug("ReadResponseData(): Config LT86121EX success, get the response data: %s",
                LtCommon::FormatArrayToString(response, kResponseSize).c_str());
}

bool Lt86121exControlHal::Config(Lt86121exCommand_e command, const void* data)
{
    // The payload is checked before the mailbox is taken, so a refused command leaves the
    // chip as it was.
    const bool needsData = command != LT86121EX_COMMAND_HDR_OFF;
    // HDR_OFF is the one command that may come with null data.
    if (needsData && data == nullptr)
    {
        m_Log.error("Config(): command %d needs its data", static_cast<int>(command));
        return false;
    }
    // ConfigAviPacket has the same limit, but by the time it runs the mailbox is already taken,
    // wiped and given a header.
    if (command == LT86121EX_COMMAND_AVI_INFOFRAME &&
        static_cast<const std::vector<unsigned char>*>(data)->size() > PAYLOAD_MAX)
    {
        m_Log.error("Config(): an AVI InfoFrame of %zu bytes does not fit the %zu-byte payload area",
                    static_cast<const std::vector<unsigned char>*>(data)->size(), PAYLOAD_MAX);
        return false;
    }

    // Held from the first handshake to the response, so no other command can write into the
    // mailbox in between.
    XP::CMutex::CLock lock(m_ChipLock);
    if (!SetI2cCommunication(LT86121EX_WRITE_FLAG_TAKE))
    {
        return false;
    }
    // The mailbox writes are steps like every other: the bus layer logs a failed one, and
    // the hand-over below tells whether the chip took the command.
    static_cast<void>(WipeData());
    static_cast<void>(WriteCommand(command));
    switch (command)
    {
        case LT86121EX_COMMAND_AVI_INFOFRAME:
            static_cast<void>(ConfigAviPacket(static_cast<const std::vector<unsigned char>*>(data)));
            break;
        case LT86121EX_COMMAND_HDR_ON:
            static_cast<void>(WriteHdrData(static_cast<const LtCommon::HdrMetaData_t*>(data)));
            break;
        case LT86121EX_COMMAND_HDR_OFF:
            break;
        // A new command whose payload is not an int32_t needs its own case, or this branch sends
        // the first value found behind the pointer.
        default:
            // The one-byte commands (sample rate, audio mode, colour format) and any other code.
            static_cast<void>(WritePayloadByte(data));
            break;
    }
    // Has to follow the payload: from this flag on the chip may process what the mailbox holds.
    const bool handedOver = SetI2cCommunication(LT86121EX_WRITE_FLAG_PROCESS);
    if (handedOver)
    {
        ReadResponseData();
    }
    return handedOver;
}

int Lt86121exControlHal::WriteAudioInfoFrame(LtCommon::AudioInfoFrame_u frame)
{
    XP::CMutex::CLock lock(m_ChipLock);
    SelectHomeBank();
    WriteStep(kAccessRegister, 1);
    WriteStep(kBankRegister, kAudioInfoFrameBank);
    for (unsigned i = 1; i <= LtCommon::AudioInfoFrame_u::kSize; ++i)
    {
        // The loop counts from 1 because the frame starts at 0xB1: bytes[0] goes to 0xB1, bytes[1]
        // to 0xB2.
        WriteStep(static_cast<unsigned char>(0xB0 + i), frame.bytes[i - 1]);
        m_Log.debug("WriteAudioInfoFrame(): Config LT86121EX audio infoframe success, EBB%x=0x%x", i,
                    frame.bytes[i - 1]);
    }
    SelectHomeBank();
    return WriteRegister(kAccessRegister, 0);
}

// The lock spans the whole run, so no register access reaches the chip while its flash is being
// written. The pattern takes the major and minor numbers from the file name, and the reset follows
// when Run returns true.
void Lt86121exControlHal::UpdateFirmware()
{
    XP::CMutex::CLock lock(m_ChipLock);
    const LtFirmwareUpdate update("LT86121EX", "LT86121EX_V%d.%d_%*[^_]", m_Log);
    if (update.Run(m_Convertor, [](const char* image, const char* version)
                   { return lt86121ex_get_driver_address_table()->firmware_upgrade(image, version); }))
    {
        PulseReset();
    }
}
