/*
 * Runs the LT8668SX input chip over I2C: it reports the picture, sound and HDR state of the HDMI
 * or USB-C input, selects the input, and loads EDID, firmware and on-screen-display tables.
 * Registers are banked, so a reader selects the home bank or brackets another one with OpenBank
 * and CloseBank. The chip lock keeps another thread from switching bank or view halfway. Flash
 * work goes through the programmer's driver table, and a reset follows so that the chip starts
 * over. The HDR report flags are shared by the whole process.
 */
#include "drivers/Lt8668sxControlHal.h"

#include <atomic>
#include <cstdio>

#include <log4cpp/Category.hh>

#include "drivers/GpioController.h"
#include "drivers/Lt8668sxFlash.h"
#include "drivers/LtFirmwareUpdate.h"
#include "drivers/LtImageFile.h"
#include "drivers/i2c/I2cCommunicator.h"
#include "xp/CDirectory.h"
#include "xp/CFs.h"
#include "xp/CIpAddress.h"
#include "xp/CThread.h"

namespace
{
constexpr unsigned char kHomeBank = 0xE0;
constexpr unsigned char kIdBank = 0xE1;
constexpr unsigned char kAudioBank = 0xE6;
constexpr unsigned char kInfoFrameBank = 0xF0;

constexpr unsigned char kAviViewRegister = 0xB4;
constexpr unsigned char kAviInfoFrameType = 0x82;
constexpr unsigned char kHdrInfoFrameType = 0x87;
constexpr unsigned char kAudioInfoFrameType = 0x84;

constexpr unsigned kEdidSize = 256;

const char* const kOsdFolder = "/srv/lontium/osd/";

// Neighbouring entries in both lists are more than four apart, so the plus or minus two windows of
// Snap cannot overlap and the order does not matter. A new entry has to keep that distance.
const unsigned kStandardWidths[] = {4096, 3840, 2560, 2304, 1920, 1680, 1600,
                                    1440, 1280, 1024, 800,  720,  640};
const unsigned kStandardHeights[] = {2880, 2160, 1600, 1440, 1200, 1080, 1050,
                                     1024, 900,  768,  720,  600,  576,  480};

// A measured size within two of a standard one is that standard size.
template <size_t N>
unsigned Snap(unsigned measured, const unsigned (&standard)[N])
{
    for (unsigned size : standard)
    {
        // Adds on both sides instead of subtracting, so small unsigned values cannot wrap. 1918
        // becomes 1920, since 1921 > 1920 and 1918 < 1923; 1917 stays 1917, since 1920 > 1920
        // fails.
        if (measured + 3 > size && measured < size + 3)
        {
            return size;
        }
    }
    return measured;
}

// Process-wide, so every caller shares one notion of what was last reported.
std::atomic<bool> s_HdrOnReported{false};
// Reporting one state sets its flag and clears the other's. Both start false, so the first state
// seen, on or off, is reported.
std::atomic<bool> s_HdrOffReported{false};

// The region selects what osd_update writes; the name is for log messages.
struct OsdTable
{
    int region;
    const char* name;
};

const std::map<Lt8668sxControlHal::UpdateType_e, OsdTable>& OsdTables()
{
    static const std::map<Lt8668sxControlHal::UpdateType_e, OsdTable> tables{
        {Lt8668sxControlHal::UPDATE_TYPE_OSD_COLOR, {LT8668SX_REGION_OSD_COLOR, "Color"}},
        {Lt8668sxControlHal::UPDATE_TYPE_OSD_CMD, {LT8668SX_REGION_OSD_CMD, "Cmd"}},
        {Lt8668sxControlHal::UPDATE_TYPE_OSD_FONT, {LT8668SX_REGION_OSD_FONT, "Font"}},
    };
    return tables;
}
}  // namespace

// Bounds are inclusive and in hundredths of a hertz. The close pairs meet without overlapping:
// 2398 is still 23.98 and 2399 is already 24, so at most one entry matches a rate.
const std::map<VideoFrameRate_e, Lt8668sxControlHal::FrameRateRange_t> Lt8668sxControlHal::m_FrameRateTable{
    {VIDEO_FRAME_RATE_23_98, {2374, 2398}}, {VIDEO_FRAME_RATE_24, {2399, 2424}},
    {VIDEO_FRAME_RATE_25, {2475, 2525}},    {VIDEO_FRAME_RATE_29_97, {2967, 2998}},
    {VIDEO_FRAME_RATE_30, {2999, 3030}},    {VIDEO_FRAME_RATE_50, {4950, 5050}},
    {VIDEO_FRAME_RATE_59_94, {5934, 5996}}, {VIDEO_FRAME_RATE_60, {5997, 6060}},
    {VIDEO_FRAME_RATE_100, {9900, 10100}},  {VIDEO_FRAME_RATE_120, {11880, 12120}},
};

// Compares field by field: a field added to Status_t counts as a change only once it is compared
// here too.
bool Lt8668sxControlHal::Status_t::operator==(const Status_t& other) const
{
    return width == other.width && height == other.height && hTotal == other.hTotal &&
           vTotal == other.vTotal && frameRate == other.frameRate && scanType == other.scanType &&
           chromaFormat == other.chromaFormat && colorDepth == other.colorDepth &&
           audioSourceType == other.audioSourceType && audioChannels == other.audioChannels &&
           audioLayoutChannels == other.audioLayoutChannels &&
           audioChannelLayout == other.audioChannelLayout && audioSampleRate == other.audioSampleRate &&
           audioBitDepth == other.audioBitDepth;
}

Lt8668sxControlHal::Lt8668sxControlHal(I2cCommunicator& i2c, GpioController& gpio)
    : LtChipControl(i2c, gpio, I2C_ADDRESS, RESET_MIO, Lt8668sxChipLock()),
      m_Convertor(),
      m_Log(log4cpp::Category::getInstance("qvl.lt8668sxcontrolhal"))
{
    // Reset first, so that the id check and the update talk to a freshly started chip.
    PulseReset();
    // Only logged: a chip that does not answer must not stop the unit from starting.
    static_cast<void>(VerifyChipId());
    UpdateFirmware();
}

Lt8668sxControlHal::~Lt8668sxControlHal() = default;

void Lt8668sxControlHal::SelectBank(unsigned char bank)
{
    WriteStep(kBankRegister, bank);
}

// Access is granted from the home bank before the target bank is selected. Each call needs a
// CloseBank on the way out, or later home-bank reads would hit the wrong bank.
void Lt8668sxControlHal::OpenBank(unsigned char bank)
{
    SelectBank(kHomeBank);
    WriteStep(kAccessRegister, 1);
    SelectBank(bank);
}

// Returns to the home bank before withdrawing access, the reverse of OpenBank. The result is that
// of the access write.
int Lt8668sxControlHal::CloseBank()
{
    SelectBank(kHomeBank);
    return WriteRegister(kAccessRegister, 0);
}

// Carries no error flag: the caller gets a plain byte, which is 0 unless ReadStep stores another.
unsigned char Lt8668sxControlHal::Read(unsigned char reg)
{
    unsigned char value = 0;
    ReadStep(reg, &value);
    return value;
}

unsigned Lt8668sxControlHal::ReadWord(unsigned char high)
{
    // High byte first, at the lower address: 0x0F and 0x00 give 0x0F00, or 3840. The separate
    // statement fixes the order of the two bus reads, which a single expression would leave open.
    const unsigned msb = Read(high);
    return msb << 8 | Read(static_cast<unsigned char>(high + 1));
}

// Drives the reset line high and leaves it there; unlike PulseReset, it does not start a new reset
// cycle.
int Lt8668sxControlHal::Enable()
{
    XP::CMutex::CLock lock(m_ChipLock);
    return m_Gpio.SetValue(RESET_MIO, GpioController::GPIO_PIN_TYPE_MIO, true);
}

bool Lt8668sxControlHal::VerifyChipId()
{
    XP::CMutex::CLock lock(m_ChipLock);
    OpenBank(kIdBank);
    const unsigned char high = Read(0x00);
    // Both bytes are fetched before the bank is closed, and the comparison comes after, so a wrong
    // id also leaves the home bank selected.
    const unsigned char low = Read(0x01);
    // The id decides; a failed close is logged by the bus layer.
    static_cast<void>(CloseBank());
    if (high == 0x19 && low == 0x01)
    {
        m_Log.debug("VerifyChipId(): LT8668SX chip ID = 0x%02x%02x is correct", high, low);
        return true;
    }
    m_Log.error(
        "VerifyChipId(): LT8668SX chip ID = 0x%02x%02x is incorrect, check with Reset timing or I2C "
        "communication",
        high, low);
    return false;
}

// Reads one snapshot of the input under the lock. The registers from 0x85 hold timing only while
// the AVI view is off, which GetHdmiInputColorimetry ensures by switching it back before it
// releases the lock.
Lt8668sxControlHal::Status_t Lt8668sxControlHal::GetStatus()
{
    XP::CMutex::CLock lock(m_ChipLock);
    Status_t status;
    // Set ahead of the early return, so it is the layout reported without a picture; otherwise the
    // chip's value replaces it.
    status.audioChannelLayout = 32;
    SelectBank(kHomeBank);
    const unsigned width = ReadWord(0x8C);
    const unsigned height = ReadWord(0x8E);
    // A zero width or height means no picture, and the remaining fields keep their defaults.
    if (width == 0 || height == 0)
    {
        return status;
    }
    status.width = Snap(width, kStandardWidths);
    status.height = Snap(height, kStandardHeights);

    // A 24-bit clock from 0x85 to 0x87, held in 64 bits because the scaling below overflows 32:
    // 594000 x 100000 is 59.4 billion.
    const uint64_t pixelClockKhz = static_cast<uint64_t>(Read(0x85)) << 16 | ReadWord(0x86);
    status.hTotal = ReadWord(0x88);
    status.vTotal = ReadWord(0x8A);
    const uint64_t totals = static_cast<uint64_t>(status.hTotal) * status.vTotal;
    // Gives hundredths of a hertz from the unsnapped totals. 594000 kHz over 4400 x 2250 gives
    // 6000, which is 60 Hz; 593407 kHz gives 5994, which is 59.94 Hz. Zero totals give 0, which
    // matches no range and becomes VIDEO_FRAME_RATE_NONE.
    const uint64_t rate = totals == 0 ? 0 : pixelClockKhz * 100000 / totals;
    status.frameRate = GetTranslateFrameRate(rate);
    status.scanType = VIDEO_SCAN_TYPE_PROGRESSIVE;

    const unsigned char depth = Read(0xA1);
    status.colorDepth = depth == 2   ? VIDEO_COLOR_DEPTH_10
                        : depth == 3 ? VIDEO_COLOR_DEPTH_12
                                     : VIDEO_COLOR_DEPTH_8;
    switch (Read(0xA2))
    {
        case 0:
            status.chromaFormat = VIDEO_CHROMA_FORMAT_RGB;
            break;
        case 1:
            status.chromaFormat = VIDEO_CHROMA_FORMAT_422;
            break;
        case 2:
            status.chromaFormat = VIDEO_CHROMA_FORMAT_444;
            break;
        default:
            status.chromaFormat = VIDEO_CHROMA_FORMAT_420;
            break;
    }

    const unsigned char pb1 = Read(0x9A);
    const unsigned char pb2 = Read(0x9B);
    const unsigned char pb4 = Read(0x9D);
    const unsigned char kind = Read(0x94);
    status.audioSourceType = kind == 1 ? 2 : kind == 3 ? 4 : kind == 4 ? 5 : 3;
    const unsigned channelCode = pb1 & 0x0F;
    // The code is the channel count less one: 1 means two channels, 7 means eight. Code 0 and
    // codes above 7 leave the default count.
    if (channelCode >= 1 && channelCode <= 7)
    {
        status.audioChannels = channelCode + 1;
    }
    status.audioChannelLayout = pb4;
    status.audioLayoutChannels =
        IpmxCommon::GetTranslateAudioChannelNumberLayout(static_cast<AudioChannelLayout_e>(pb4));
    // Both are the InfoFrame's codes, not hertz or bits: a second byte of 0x0D gives sample-rate
    // code 3 and bit-depth code 1.
    status.audioSampleRate = (pb2 >> 2) & 0x07;
    status.audioBitDepth = pb2 & 0x03;
    return status;
}

// Takes hundredths of a hertz: 2997 gives 29.97. A rate between the ranges, such as 2450, gives
// VIDEO_FRAME_RATE_NONE.
VideoFrameRate_e Lt8668sxControlHal::GetTranslateFrameRate(unsigned long rate)
{
    for (const auto& entry : m_FrameRateTable)
    {
        if (rate >= entry.second.minRate && rate <= entry.second.maxRate)
        {
            return entry.first;
        }
    }
    return VIDEO_FRAME_RATE_NONE;
}

bool Lt8668sxControlHal::GetHdmiHotPlugState()
{
    XP::CMutex::CLock lock(m_ChipLock);
    SelectBank(kHomeBank);
    // The whole byte must equal 1; other non-zero values count as unplugged.
    return Read(0xA5) == 1;
}

bool Lt8668sxControlHal::GetUsbcHotPlugState()
{
    XP::CMutex::CLock lock(m_ChipLock);
    SelectBank(kHomeBank);
    return Read(0x95) == 1;
}

Lt8668sxControlHal::Lt8668sxInputSource_e Lt8668sxControlHal::GetInputSelection()
{
    XP::CMutex::CLock lock(m_ChipLock);
    SelectBank(kHomeBank);
    // Anything but 0x22 reads as HDMI, including the 0 that Read starts from.
    return Read(0xB0) == 0x22 ? LT8668SX_INPUT_USBC : LT8668SX_INPUT_HDMI;
}

bool Lt8668sxControlHal::SetInputSelection(Lt8668sxInputSource_e source)
{
    XP::CMutex::CLock lock(m_ChipLock);
    SelectBank(kHomeBank);
    if (source == LT8668SX_INPUT_HDMI)
    {
        WriteStep(0xB0, 0x11);
        m_Log.debug("SetInputSelection(): Input Source is HDMI");
    }
    else
    {
        WriteStep(0xB0, 0x22);
        m_Log.debug("SetInputSelection(): Input Source is USB Type-C");
    }
    return true;
}

// Handles two values; for others nothing is written and 0 is returned.
int Lt8668sxControlHal::SetColorSpace(Lt8668sxColorSpace_e space)
{
    XP::CMutex::CLock lock(m_ChipLock);
    SelectBank(kHomeBank);
    int result = 0;
    if (space == LT8668SX_COLOR_SPACE_9)
    {
        result = WriteRegister(0xB1, 0x11);
    }
    else if (space == LT8668SX_COLOR_SPACE_4)
    {
        result = WriteRegister(0xB1, 0x00);
    }
    return result;
}

// AUDIO_MODE_RAW alone selects SPDIF; other modes select IIS. The result is that of closing the
// bank, not of the mode write.
int Lt8668sxControlHal::SetAudioMode(AudioMode_e mode)
{
    XP::CMutex::CLock lock(m_ChipLock);
    OpenBank(kAudioBank);
    if (mode == AUDIO_MODE_RAW)
    {
        WriteStep(0x18, 1);
        m_Log.debug("SetAudioMode(): LT8668SX set audio mode: SPDIF");
    }
    else
    {
        WriteStep(0x18, 0);
        m_Log.debug("SetAudioMode(): LT8668SX set audio mode: IIS");
    }
    return CloseBank();
}

// Answers whether there is an HDR change to act on, and uses it up. Value 2 is reported on each
// call, while 3 and 1 are reported once until the other appears: readings 3, 3, 1, 1, 3 give true,
// false, true, false, true. Since the flags are shared, a change one caller has been told of is
// not reported to the next.
bool Lt8668sxControlHal::GetHdrChangedStatus()
{
    XP::CMutex::CLock lock(m_ChipLock);
    SelectBank(kHomeBank);
    switch (Read(0x93))
    {
        case 2:
            return true;
        case 3:
            // exchange tests and sets in one step, so two threads cannot both claim the same
            // change.
            if (s_HdrOnReported.exchange(true))
            {
                return false;
            }
            s_HdrOffReported = false;
            return true;
        case 1:
            if (s_HdrOffReported.exchange(true))
            {
                return false;
            }
            s_HdrOnReported = false;
            return true;
        default:
            return false;
    }
}

LtCommon::HdrMetaData_t Lt8668sxControlHal::GetHdrMetaData()
{
    XP::CMutex::CLock lock(m_ChipLock);
    LtCommon::HdrMetaData_t record{};
    OpenBank(kInfoFrameBank);
    // Chooses which InfoFrame type appears in the window at 0xC2, then waits 100 ms before reading
    // it. The lock is held through the wait, because GetAudioInfoFrame uses the same window and
    // would switch it to another type.
    WriteStep(0x0E, kHdrInfoFrameType);
    XP::CThread::Sleep(100);
    for (unsigned i = 0; i < LtCommon::HdrMetaData_t::kSize; ++i)
    {
        record.Bytes()[i] = Read(static_cast<unsigned char>(0xC2 + i));
    }
    // The record is what was read; a failed close is logged by the bus layer.
    static_cast<void>(CloseBank());
    m_Log.debug("GetHdrMetaData(): LT8668SX get the HDR metadata from input source: %s",
                LtCommon::FormatArrayToString(record.Bytes(), LtCommon::HdrMetaData_t::kSize).c_str());
    return record;
}

LtCommon::AudioInfoFrame_u Lt8668sxControlHal::GetAudioInfoFrame()
{
    XP::CMutex::CLock lock(m_ChipLock);
    LtCommon::AudioInfoFrame_u frame{};
    OpenBank(kInfoFrameBank);
    // The type is written on each call, since the window may still be set to the HDR frame from
    // GetHdrMetaData.
    WriteStep(0x0E, kAudioInfoFrameType);
    XP::CThread::Sleep(50);
    for (unsigned i = 0; i < LtCommon::AudioInfoFrame_u::kSize; ++i)
    {
        frame.bytes[i] = Read(static_cast<unsigned char>(0xC2 + i));
    }
    // The frame is what was read; a failed close is logged by the bus layer.
    static_cast<void>(CloseBank());
    return frame;
}

Colorimetry_e Lt8668sxControlHal::GetHdmiInputColorimetry()
{
    XP::CMutex::CLock lock(m_ChipLock);
    SelectBank(kHomeBank);
    // Switches the home bank to show the AVI InfoFrame in place of the normal values. The frame is
    // split over 0x85 to 0x8F (11 bytes) and 0xA8 to 0xAF (8 bytes), joined into avi as 19 bytes.
    WriteStep(kAviViewRegister, 1);
    XP::CThread::Sleep(100);
    unsigned char avi[19] = {};
    for (unsigned i = 0; i < 11; ++i)
    {
        avi[i] = Read(static_cast<unsigned char>(0x85 + i));
    }
    for (unsigned i = 0; i < 8; ++i)
    {
        avi[11 + i] = Read(static_cast<unsigned char>(0xA8 + i));
    }
    // Back to the normal view on every path: left at 1, the next status read would take
    // AVI bytes for the input's timing.
    WriteStep(kAviViewRegister, 0);
    m_Log.debug("GetHdmiInputColorimetry(): LT8668SX get the AVI metadata from input source: %s",
                LtCommon::FormatArrayToString(avi, sizeof(avi)).c_str());
    // Without the AVI type in the first byte, the rest is not an AVI InfoFrame and must not be
    // decoded.
    if (avi[0] != kAviInfoFrameType)
    {
        return COLORIMETRY_NOT_DETERMINED;
    }
    // The array starts with the three header bytes and the checksum, so data byte n sits at avi[n
    // + 3]: C in byte 2, EC in byte 3, ACE in byte 14. C = 3 passes the choice to EC, and EC = 7
    // passes it to ACE.
    const unsigned c = (avi[5] >> 6) & 0x03;
    const unsigned ec = (avi[6] >> 4) & 0x07;
    const unsigned ace = (avi[17] >> 4) & 0x0F;
    if (c < 3)
    {
        // The casts here and below rely on the numbering of Colorimetry_e: C gives 1 to 3, EC 1 to
        // 6 gives 5 to 10, ACE 0 to 2 gives 11 to 13. With avi[5] = 0xC8 and avi[6] = 0x60, C is 3
        // and EC is 6, so the result is 10.
        return static_cast<Colorimetry_e>(c + 1);
    }
    if (ec == 0)
    {
        return COLORIMETRY_XVYCC601;
    }
    if (ec < 7)
    {
        return static_cast<Colorimetry_e>(ec + 4);
    }
    return ace <= 2 ? static_cast<Colorimetry_e>(ace + 11) : COLORIMETRY_NOT_DETERMINED;
}

Colorimetry_e Lt8668sxControlHal::GetUsbcInputColorimetry()
{
    XP::CMutex::CLock lock(m_ChipLock);
    // DisplayPort MISC0 bits 4-1 (colour format and colorimetry) to the system's code.
    static const Colorimetry_e kByMisc0[16] = {
        COLORIMETRY_NONE,  COLORIMETRY_XVYCC601, COLORIMETRY_XVYCC601, COLORIMETRY_NONE,
        COLORIMETRY_NONE,  COLORIMETRY_NONE,     COLORIMETRY_NONE,     COLORIMETRY_DCI_P3_THEATRE,
        COLORIMETRY_NONE,  COLORIMETRY_XVYCC709, COLORIMETRY_XVYCC709, COLORIMETRY_NONE,
        COLORIMETRY_OPRGB, COLORIMETRY_BT709,    COLORIMETRY_BT709,    COLORIMETRY_NONE,
    };
    SelectBank(kHomeBank);
    const unsigned char misc0 = Read(0x84);
    m_Log.debug("GetUsbcInputColorimetry(): LT8668SX get the symbol misc0 from Usbc MSA packet: 0x%02x",
                misc0);
    // The shift drops bit 0 and the mask drops the depth in bits 7 to 5: 0x1A gives index 13,
    // COLORIMETRY_BT709. The index stays within the 16 entries.
    return kByMisc0[(misc0 >> 1) & 0x0F];
}

void Lt8668sxControlHal::ResetMipiTx()
{
    XP::CMutex::CLock lock(m_ChipLock);
    m_Log.debug("ResetMipiTx()");
    SelectBank(kHomeBank);
    const unsigned char value = Read(0xB3);
    XP::CThread::Sleep(10);
    // Writes the opposite of the value read, 1 for 0 and 0 for anything else, so that each call
    // changes the register. The lock keeps the read and the write together.
    WriteStep(0xB3, value == 0 ? 1 : 0);
    Read(0xB3);
}

bool Lt8668sxControlHal::UpdateEdid(const std::string& path)
{
    XP::CMutex::CLock lock(m_ChipLock);
    if (lt8668sx_get_driver_address_table()->edid_update(path.c_str()) != 0)
    {
        return false;
    }
    // Reset after a successful write only, so the chip starts over with the new EDID; a failed
    // update returns before this.
    PulseReset();
    return true;
}

// Returns 256 bytes, the base EDID block and one extension. The scratch buffer starts zeroed, so
// bytes the read does not deliver come back as 0.
XP::CSlice<unsigned char> Lt8668sxControlHal::ReadEdid()
{
    XP::CMutex::CLock lock(m_ChipLock);
    XP::CSlice<unsigned char> edid(kEdidSize);
    unsigned char scratch[kEdidSize] = {};
    // Refuses only a length above 256; the bytes are what the flash read delivered.
    static_cast<void>(lt8668sx_get_driver_address_table()->edid_read(scratch, kEdidSize));
    std::copy(scratch, scratch + kEdidSize, edid.begin());
    return edid;
}

// Keeps the lock over the whole run, so no status read reaches the chip while its flash is
// rewritten. The reset follows when Run returns true.
void Lt8668sxControlHal::UpdateFirmware()
{
    XP::CMutex::CLock lock(m_ChipLock);
    const LtFirmwareUpdate update("LT8668SX", "LT8668SX_HDMI+TypeC_To_2Port_DSI_V%d.%d_%*[^_]", m_Log);
    if (update.Run(m_Convertor,
                   [](const char* image, const char* version) {
                       return lt8668sx_get_driver_address_table()->firmware_upgrade(LT8668SX_REGION_FIRMWARE,
                                                                                    image, version);
                   }))
    {
        PulseReset();
    }
}

int Lt8668sxControlHal::EnableOsdDisplay(bool enable)
{
    return WriteRegister(0xB7, enable ? 1 : 0);
}

void Lt8668sxControlHal::SetOsdOverlayIpAddr(const std::string& address)
{
    XP::CMutex::CLock lock(m_ChipLock);
    const XP::CIpAddress ip(address);
    if (!ip.IsValid())
    {
        m_Log.error("SetOsdOverlayIpAddr(): '%s' is not an IPv4 address, nothing written", address.c_str());
        return;
    }
    // Octet i goes to 0xB8 + i, filling 0xB8 to 0xBB. The address is checked beforehand, so a bad
    // one leaves the displayed address as it was.
    for (unsigned i = 0; i < 4; ++i)
    {
        WriteStep(static_cast<unsigned char>(0xB8 + i), ip.GetOctet(i));
    }
}

// Puts the major number in version[0] and the minor in version[1], growing a shorter vector to
// two. Both are cleared first, so an old value cannot pass for the chip's. The result covers the
// second read only.
int Lt8668sxControlHal::GetOsdVersionNum(std::vector<unsigned char>& version)
{
    XP::CMutex::CLock lock(m_ChipLock);
    if (version.size() < 2)
    {
        version.resize(2);
    }
    SelectBank(kHomeBank);
    version[0] = 0;
    version[1] = 0;
    ReadStep(0xA6, &version[0]);
    return ReadRegister(0xA7, &version[1]);
}

// Converts one text table to a binary image and writes it to its flash region. It does not reset
// the chip; UpdateOsd does that once after all three tables.
void Lt8668sxControlHal::UpdateOsdConfigFile(UpdateType_e type, const std::string& path)
{
    XP::CMutex::CLock lock(m_ChipLock);
    if (path.empty())
    {
        m_Log.error("UpdateOsdConfigFile(): File name %s is empty", path.c_str());
        return;
    }
    if (!XP::CFs::FsNodeExists(path))
    {
        m_Log.error("UpdateOsdConfigFile(): File %s does not exist", path.c_str());
        return;
    }
    const auto table = OsdTables().find(type);
    if (table == OsdTables().end())
    {
        m_Log.error("UpdateOsdConfigFile(): Invalid update type: %d", static_cast<int>(type));
        return;
    }
    const OsdTable& osd = table->second;
    LtImageFile image("lt8668sx");
    // A conversion that yields nothing counts as a failure, so an empty image does not reach the
    // flash.
    if (!image.IsValid() || m_Convertor.TxtToBin(path, image.Path(), false) <= 0)
    {
        m_Log.error("UpdateOsdConfigFile(): Failed to convert %s file to binary", osd.name);
        return;
    }
    m_Log.debug("UpdateOsdConfigFile(): LT8668SX updates OSD %s", osd.name);
    if (lt8668sx_get_driver_address_table()->osd_update(osd.region, image.Path().c_str()) != 0)
    {
        m_Log.error("UpdateOsdConfigFile(): Failed to update OSD %s", osd.name);
    }
}

// Compares the version in a file name with the chip's and rewrites the three tables when they
// differ. Without the folder, or without a version file in it, the chip is left alone.
void Lt8668sxControlHal::UpdateOsd()
{
    XP::CMutex::CLock lock(m_ChipLock);
    std::vector<unsigned char> chipVersion{0, 0};
    int fileVersion[2] = {0, 0};
    bool update = false;
    XP::CDirectory folder;
    if (!folder.Open(kOsdFolder))
    {
        return;
    }
    for (std::string name = folder.GetNextFile(); !name.empty(); name = folder.GetNextFile())
    {
        // rfind with position 0 tests for a prefix; the name may go on with anything.
        if (name.rfind("Osd_Version", 0) == 0)
        {
            // "Osd_Version_2.5_x" gives 2 and 5. A name that breaks off before the numbers leaves
            // 0.0.
            sscanf(name.c_str(), "Osd_Version_%d.%d_%*[^_]", &fileVersion[0], &fileVersion[1]);
            // A chip that cannot be read reads 0.0 (the bus layer logs why) and gets the
            // tables written again, as a chip that lost them would.
            static_cast<void>(GetOsdVersionNum(chipVersion));
            // Any difference counts, so an older file version also replaces a newer one on the
            // chip.
            update = fileVersion[0] != chipVersion[0] || fileVersion[1] != chipVersion[1];
            // The first matching name decides; further version files are not looked at.
            break;
        }
    }
    folder.Close();
    if (!update)
    {
        return;
    }
    m_Log.debug("UpdateOsd(): LT8668SX updates OSD config file: V%d.%d", fileVersion[0], fileVersion[1]);
    const std::string folderPath = kOsdFolder;
    // Each call logs its own failure and the next one still runs, so one bad table does not hold
    // back the others.
    UpdateOsdConfigFile(UPDATE_TYPE_OSD_COLOR, folderPath + "Myfg0fg1bg_sram.txt");
    UpdateOsdConfigFile(UPDATE_TYPE_OSD_CMD, folderPath + "Mycmd_sram.txt");
    UpdateOsdConfigFile(UPDATE_TYPE_OSD_FONT, folderPath + "FontData.txt");
    PulseReset();
}
