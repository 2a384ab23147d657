/*
 * Keeps the HDMI output chips, the MIPI transmit path and the sent AVI InfoFrame in step with the
 * engine's format, input and switch variables. Notices are stored under m_Mutex and post
 * CommitConfig on the schedule, which copies the settings, drops the lock and then drives the
 * hardware. ConvertColorFormat derives from the same copy the packing, the chip's conversion code
 * and the InfoFrame. Repeating jobs publish the status and the hot-plug events, while a self
 * re-arming watchdog resets a receiver's MIPI path that is not ready. CEC requests bypass the
 * commit and go to the transmitter at once.
 */
#include "video/HdmiOutput.h"

#include <log4cpp/Category.hh>

#include <array>
#include <cstdio>
#include <utility>

#include "csf/CEngineAttach.h"
#include "csf/COpS.h"
#include "csf/CRowS.h"
#include "csf/CServerDataEngine.h"
#include "csfserver/CCsfServer.h"
#include "drivers/FpgaMemAdapter.h"
#include "drivers/Lt86121exControlHal.h"
#include "drivers/MipiControlHal.h"
#include "server/CommonInterface.h"
#include "server/NoticeValue.h"

namespace
{

// The status and hot-plug jobs are added as repeating events. The watchdog is a one-shot event
// that MonitorProcess adds again at the end of a run, so its period counts from there and it ends
// as soon as a run returns early.
constexpr uint32_t HDMI_OUTPUT_STATUS_PERIOD_MS = 2000;
constexpr uint32_t HOT_PLUG_PERIOD_MS = 3000;
constexpr uint32_t WATCHDOG_PERIOD_MS = 1000;
// The MIPI path needs a moment after its set-up before the transmitter takes a timing.
constexpr uint32_t IP_TIMING_DELAY_MS = 1000;
// Unlocked watchdog runs tolerated, and resets tried, before giving up.
constexpr unsigned WATCHDOG_UNLOCKED_RUNS = 8;
// The count has to exceed this value, so the sixth reset without a ready run in between is still
// carried out and the checks stop after it.
constexpr unsigned WATCHDOG_RESETS = 5;

// Bit 24: the MIPI path carries YUV 4:4:4 packed as RGB888.
constexpr unsigned REG_MIPI_PACKING = 0x901BC;
constexpr unsigned MIPI_PACKING_BIT = 24;
// The FPGA's count of output hot-plug events (low byte) and its clear register.
constexpr unsigned REG_HOT_PLUG_COUNT = 0x90074;
constexpr unsigned REG_HOT_PLUG_CLEAR = 0x90070;

const char* const HDMI_OUTPUT_GROUP = "HdmiOutput";
// A row of this list holds one CEC frame as text in the column CEC_RAW. m_CustomCommands mirrors
// the list, keyed by the row's instance text.
const char* const CEC_LIST = "HdmiCecCustomerCmd";
const char* const CEC_RAW = "hdmiceccustomercmdRawCmd";
const CSF::COid HDMI_OUTPUT_UNIT_WIDE(".0");
const CSF::COid HDMI_OUTPUT_OTHER(".1");  // the HDMI input, the decoder, the test mode

// Chroma 0-4 by depth 0-3.
constexpr std::array<std::array<HdmiOutput::ColorSpace_e, 4>, 5> COLOR_SPACES = {{
    {HdmiOutput::COLOR_SPACE_420_8, HdmiOutput::COLOR_SPACE_420_8, HdmiOutput::COLOR_SPACE_420_8,
     HdmiOutput::COLOR_SPACE_420_8},
    {HdmiOutput::COLOR_SPACE_RGB, HdmiOutput::COLOR_SPACE_RGB, HdmiOutput::COLOR_SPACE_RGB,
     HdmiOutput::COLOR_SPACE_RGB},
    {HdmiOutput::COLOR_SPACE_420_8, HdmiOutput::COLOR_SPACE_420_8, HdmiOutput::COLOR_SPACE_420_10,
     HdmiOutput::COLOR_SPACE_420_10},
    {HdmiOutput::COLOR_SPACE_422, HdmiOutput::COLOR_SPACE_422, HdmiOutput::COLOR_SPACE_422,
     HdmiOutput::COLOR_SPACE_422},
    {HdmiOutput::COLOR_SPACE_444, HdmiOutput::COLOR_SPACE_444, HdmiOutput::COLOR_SPACE_444,
     HdmiOutput::COLOR_SPACE_444},
}};

// CTA-861 AVI colorimetry fields of Colorimetry_e 0-14: C (PB2 7-6), EC (PB3 6-4), ACE (PB14 7-4).
struct AviColorimetry_t
{
    uint8_t c;
    uint8_t ec;
    uint8_t ace;
};
// The index is the numeric value of Colorimetry_e, so the order of the rows must follow that
// enumeration. Value 10 gives C = 3 and EC = 6; values 11 to 13 share C = 3 and EC = 7 and differ
// only in ACE.
constexpr std::array<AviColorimetry_t, 15> AVI_COLORIMETRY = {{
    {2, 0, 0},
    {0, 0, 0},
    {1, 0, 0},
    {2, 0, 0},
    {3, 0, 0},
    {3, 1, 0},
    {3, 2, 0},
    {3, 3, 0},
    {3, 4, 0},
    {3, 5, 0},
    {3, 6, 0},
    {3, 7, 0},
    {3, 7, 1},
    {3, 7, 2},
    {2, 0, 0},
}};
// C = 3 with EC = 7 points to the additional colorimetry extension (ACE), which needs version 4.
constexpr uint8_t EXTENDED_C = 3;
constexpr uint8_t EXTENDED_EC = 7;

constexpr unsigned char AVI_PACKET_TYPE = 0x82;
// Codes from 128 need the eighth bit of the VIC field, which a version 2 InfoFrame does not have.
constexpr uint8_t FIRST_VIC_OF_VERSION_3 = 128;
constexpr uint32_t SAME_AS_PICTURE = 8;  // active format aspect ratio

// Decides where the colorimetry is read from, lets a timing go out before the format is complete,
// and ends the watchdog, which has no decoder path to watch for these two inputs.
bool IsInputHdmi(InputType_e type)
{
    return type == INPUT_TYPE_HDMI || type == INPUT_TYPE_USBC;
}

// Stores v into field when it is a set enumeration value; true when it changed.
template <class E>
bool StoreEnumeration(const std::string& text, E& field)
{
    int32_t value = 0;
    // Text that cannot be read and a value equal to the stored one both return false, so neither
    // of them causes a commit, and the field keeps its last good value.
    if (!NoticeValue::ReadEnumeration(text, value) || static_cast<int32_t>(field) == value)
    {
        return false;
    }
    field = static_cast<E>(value);
    return true;
}

}  // namespace

// The unit mode is read before the variables, because both the subscription list and
// UpdateVarsLocked branch on it. Subscribing comes before the first read, so a value that changes
// in between still arrives as a notice. An empty mipiReady is replaced by a query of the MIPI
// driver, captured by reference, so that driver has to outlive this object.
HdmiOutput::HdmiOutput(CSF::CCsfServer& server, const CSF::COid& instance, XP::CSchedule& schedule,
                       MipiControlHal& mipi, Lt9611uxcControlHal& transmitter,
                       Lt86121exControlHal& outputChip, MipiReady_t mipiReady)
    : CSF::IManagedEventSink("HdmiOutput"),
      m_Log(log4cpp::Category::getInstance("qvl.HdmiOutput" + instance.ToString())),
      m_Engine(server.GetDataEngine()),
      m_Schedule(schedule),
      m_Mipi(mipi),
      m_Transmitter(transmitter),
      m_OutputChip(outputChip),
      m_MipiReady(mipiReady ? std::move(mipiReady) : MipiReady_t([&mipi] { return mipi.GetMipiTxReady(); })),
      m_Instance(instance)
{
    m_Log.debug("HdmiOutput()");
    // A refused registration or table is logged by the engine; the output runs on without it.
    static_cast<void>(server.RegCsfEventHandler(this));
    static_cast<void>(m_Engine.CreateGroup(HDMI_OUTPUT_GROUP, m_Instance, this));
    static_cast<void>(m_Engine.CreateList(CEC_LIST, m_Instance, this));
    static_cast<void>(m_Engine.RegRecordRowHandler(CEC_LIST, m_Instance, this));
    static_cast<void>(m_Engine.UpdateVar("hdmioutputHotPlugStatus", m_Instance, "0"));

    const std::string own = m_Instance.ToString();
    // The name and pattern pairs are kept as a member so that the destructor can unsubscribe
    // exactly what was subscribed here.
    m_Subscriptions = {{"hdmioutputEnable", own},
                       {"hdmioutputCecStandardCommand", own},
                       {"hdmioutputCecStandardCommandApply", own},
                       {"hdmioutputCecCustomCommand", own},
                       {"hdmioutputCecCustomCommandApply", own},
                       {"hdmioutputGetMipiCrcFifoStatusApply", own},
                       {"hdmioutputClearMipiCrcFifoStatusApply", own},
                       {"hdmioutputVideoFormat", own},
                       {"outputVideoChromaFormat", HDMI_OUTPUT_UNIT_WIDE.ToString()},
                       {"outputVideoColorDepth", HDMI_OUTPUT_UNIT_WIDE.ToString()},
                       {"outputVideoTimingStandard", HDMI_OUTPUT_UNIT_WIDE.ToString()},
                       {"testmodedecodeEnable", HDMI_OUTPUT_OTHER.ToString()},
                       {"inputselectionPrimary", HDMI_OUTPUT_UNIT_WIDE.ToString()},
                       {"inputselectionSecondary", HDMI_OUTPUT_UNIT_WIDE.ToString()},
                       {"inputSelectionActive", HDMI_OUTPUT_UNIT_WIDE.ToString()},
                       {"hdmiinputVideoColorimetry", HDMI_OUTPUT_OTHER.ToString()},
                       {"unitEconomyMode", ".%"}};
    m_UnitMode = CommonInterface::GetUnitMode(m_Engine, m_Log);
    // A transmitter follows outputState as an input. A receiver does not subscribe to it, because
    // SetEconomyMode writes that variable itself and would otherwise be notified of its own
    // update.
    if (m_UnitMode == UNIT_MODE_TRANSMITTER)
    {
        m_Subscriptions.push_back({"outputState", HDMI_OUTPUT_UNIT_WIDE.ToString()});
    }
    else
    {
        m_Subscriptions.push_back({"videodecodeNativeColorimetry", HDMI_OUTPUT_OTHER.ToString()});
        m_Subscriptions.push_back({"videodecodeFormatMode", HDMI_OUTPUT_OTHER.ToString()});
        m_Subscriptions.push_back({"outputVideoProcessChromaFormat", HDMI_OUTPUT_UNIT_WIDE.ToString()});
        m_Subscriptions.push_back({"outputVideoProcessColorDepth", HDMI_OUTPUT_UNIT_WIDE.ToString()});
    }
    for (const Subscription_t& s : m_Subscriptions)
    {
        static_cast<void>(m_Engine.SubscribeVar(s.name, this, s.pattern));
    }
    // The transmit path starts closed; a commit opens it once its conditions are met.
    m_Mipi.CloseMipiTx();

    // Notices can already arrive at this point, so the first read needs the lock. UpdateVarsLocked
    // marks the configuration changed, without which the commit posted next would return at once.
    std::lock_guard<std::mutex> lock(m_Mutex);
    UpdateVarsLocked();
    m_Schedule.AddEvent(XP::MakeFunctor(&HdmiOutput::CommitConfig, this), 0);
    m_HotPlugEvent =
        m_Schedule.AddEvent(XP::MakeFunctor(&HdmiOutput::HotPlugProcess, this), HOT_PLUG_PERIOD_MS, true);
}

HdmiOutput::~HdmiOutput()
{
    // Notices are cut off first, so that no handler adds an event again after the cancellations
    // below.
    for (const Subscription_t& s : m_Subscriptions)
    {
        static_cast<void>(m_Engine.UnsubscribeVar(s.name, this, s.pattern));
    }
    m_Engine.ForgetHandler(this);
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_StatusEvent.Cancel();
        m_WatchdogEvent.Cancel();
        m_HotPlugEvent.Cancel();
        m_TimingEvent.Cancel();
        m_CustomCommands.clear();
    }
    m_ResetChip.Clear();
    m_Log.debug("~HdmiOutput()");
}

// --- Format rules ---------------------------------------------------------------------------------

HdmiOutput::ColorSpace_e HdmiOutput::GetTranslateColorSpaceOutput(VideoChromaFormat_e chroma,
                                                                  VideoColorDepth_e depth)
{
    // Outside the table: 0, which leaves the transmitter's packing as it is.
    if (chroma < 0 || static_cast<size_t>(chroma) >= COLOR_SPACES.size() || depth < 0 ||
        static_cast<size_t>(depth) >= COLOR_SPACES[0].size())
    {
        // A depth or chroma beyond the table, or a negative one, is caught before it is used as an
        // index.
        return COLOR_SPACE_420_8;
    }
    // Only 4:2:0 depends on the depth: columns 0 and 1 give the 8-bit space, columns 2 and 3 the
    // 10-bit one. The other rows give one space at any depth.
    return COLOR_SPACES[chroma][depth];
}

// Gives the chroma and depth that really leave the unit for a colour space, with the conversion
// code for the output chip. The comparisons rely on the order of ColorSpace_e: 4:2:0 below 3, then
// 4:2:2, 4:4:4 and RGB last. A request for 4:2:2 at 10 bits therefore comes back as 4:2:2 at 12
// bits with code 0, and 4:4:4 at 10 bits as 8 bits with code 1. A space outside the enumeration
// returns the request unchanged with code 0.
HdmiOutput::ProperColorFormat_t HdmiOutput::GetProperColorFormat(ColorSpace_e space,
                                                                 VideoChromaFormat_e chroma,
                                                                 VideoColorDepth_e depth)
{
    if (space < 0 || space > COLOR_SPACE_LAST)
    {
        return {chroma, depth, 0};
    }
    if (space == COLOR_SPACE_420_8)
    {
        return {VIDEO_CHROMA_FORMAT_420, VIDEO_COLOR_DEPTH_8, 2};
    }
    if (space < 3)
    {
        return {VIDEO_CHROMA_FORMAT_420, VIDEO_COLOR_DEPTH_10, 3};
    }
    if (space < COLOR_SPACE_444)
    {
        return {VIDEO_CHROMA_FORMAT_422, VIDEO_COLOR_DEPTH_12, 0};
    }
    if (space < COLOR_SPACE_RGB)
    {
        return {VIDEO_CHROMA_FORMAT_444, VIDEO_COLOR_DEPTH_8, 1};
    }
    return {VIDEO_CHROMA_FORMAT_RGB, VIDEO_COLOR_DEPTH_8, 0};
}

// Manual mode knows two results: BT.2020 stays as it is and everything else becomes BT.709. A
// change between two other colorimetries is therefore no change in manual mode.
Colorimetry_e HdmiOutput::ConvertManualColorimetry(Colorimetry_e colorimetry)
{
    return colorimetry == COLORIMETRY_BT2020 ? COLORIMETRY_BT2020 : COLORIMETRY_BT709;
}

// Returns the byte that brings the sum of the packet to a multiple of 256. A sum of 0x1F3 keeps
// 0xF3 and gives 0x0D; a sum whose low byte is 0 gives 0x100, which the cast turns into 0. The
// checksum byte itself must still be 0 when this is called.
unsigned char HdmiOutput::CalculateCheckSum(const std::vector<unsigned char>& packet)
{
    unsigned sum = 0;
    for (unsigned char byte : packet)
    {
        sum += byte;
    }
    return static_cast<unsigned char>(0x100 - (sum & 0xFF));
}

// Lays out the three header bytes, the checksum at index 3 and the payload after it, so payload
// byte PBn sits at index n + 3. Fields are masked to their width, so an oversized value cannot
// spill into its neighbour. Colorimetry 12, for instance, gives C = 3, EC = 7 and ACE = 1: version
// 4, length 14 and 0x10 at index 17.
std::vector<unsigned char> HdmiOutput::BuildAviPacket(const AviPayLoad_t& p)
{
    // A colorimetry outside the table sends zeros, which means "no data" to the sink.
    const AviColorimetry_t fields =
        p.colorimetry >= 0 && static_cast<size_t>(p.colorimetry) < AVI_COLORIMETRY.size()
            ? AVI_COLORIMETRY[p.colorimetry]
            : AviColorimetry_t{0, 0, 0};
    const bool version4 = fields.c == EXTENDED_C && fields.ec == EXTENDED_EC;
    unsigned y = 0;  // RGB
    switch (p.chromaFormat)
    {
        case VIDEO_CHROMA_FORMAT_420:
            y = 3;
            break;
        case VIDEO_CHROMA_FORMAT_422:
            y = 1;
            break;
        case VIDEO_CHROMA_FORMAT_444:
            y = 2;
            break;
        default:
            break;
    }
    auto low = [](uint16_t v) { return static_cast<unsigned char>(v & 0xFF); };
    auto high = [](uint16_t v) { return static_cast<unsigned char>(v >> 8); };
    std::vector<unsigned char> packet(AVI_PACKET_SIZE, 0);
    packet[0] = AVI_PACKET_TYPE;
    // The extended colorimetry decides first, because its extra payload byte exists only in
    // version 4; the VIC is looked at only when that byte is not needed. The length that follows
    // must match: 14 bytes with the extra byte, else 13.
    packet[1] = version4 ? 4 : (p.vic >= FIRST_VIC_OF_VERSION_3 ? 3 : 2);
    packet[2] = version4 ? 14 : 13;
    packet[4] = static_cast<unsigned char>((y & 3) << 5 | (p.activeFormatPresent ? 1U : 0U) << 4 |
                                           (p.barInfo & 3) << 2 | (p.scanInfo & 3));
    // With C = 3, picture aspect 0 and active format aspect 8 this byte is 0xC0 | 0x00 | 0x08 =
    // 0xC8.
    packet[5] = static_cast<unsigned char>((fields.c & 3) << 6 | (p.pictureAspect & 3) << 4 |
                                           (p.activeFormatAspect & 0xF));
    packet[6] =
        static_cast<unsigned char>((fields.ec & 7) << 4 | (p.rgbQuantisation & 3) << 2 | (p.scaling & 3));
    packet[7] = p.vic;
    packet[8] = static_cast<unsigned char>((p.yccQuantisation & 3) << 6 | (p.contentType & 3) << 4 |
                                           (p.pixelRepetition & 0xF));
    const std::array<uint16_t, 4> bars = {p.topBarEnd, p.bottomBarStart, p.leftBarEnd, p.rightBarStart};
    // Each bar is a 16-bit value sent low byte first, which fills indexes 9 to 16.
    for (size_t i = 0; i < bars.size(); ++i)
    {
        packet[9 + 2 * i] = low(bars[i]);
        packet[10 + 2 * i] = high(bars[i]);
    }
    packet[17] = version4 ? static_cast<unsigned char>((fields.ace & 0xF) << 4) : 0;
    // Has to come last, as it sums all the other bytes while index 3 is still 0 from the vector's
    // initial fill.
    packet[3] = CalculateCheckSum(packet);
    return packet;
}

// Turns the positions of the timing table into the lengths the transmitter wants. The horizontal
// sync start is taken as the front porch directly, while the vertical one has to wrap round the
// end of the frame: a total of 525 lines, a picture ending at 522 and a sync start of 6 give 525 -
// 522 + 6 = 9 lines. Values are cut to 16 bits.
Lt9611uxcControlHal::VideoTiming_t HdmiOutput::GetVideoTiming(DisplayType_e format,
                                                              VideoTimingStandard_e standard)
{
    const IpmxCommon::VideoTimingInfo_t t = IpmxCommon::GetVideoTimingInfo(format, standard);
    auto u16 = [](uint32_t v) { return static_cast<uint16_t>(v); };
    Lt9611uxcControlHal::VideoTiming_t timing{};
    timing.htotal = u16(t.hTotal);
    timing.hact = u16(t.hActive);
    timing.hfp = u16(t.hSyncStart);
    timing.hs = u16(t.hSyncEnd - t.hSyncStart);
    timing.vtotal = u16(t.vTotal);
    timing.vact = u16(t.vActive);
    // The front porch runs from the first line after the picture to the last line of the frame
    // and on to the line before the sync: the sync of a format starts on a line other than the
    // first (720x480p: line 7), so the porch also holds the lines before it.
    timing.vfp = u16(t.vTotal - t.vActiveEnd + t.vSyncStart);
    timing.vs = u16(t.vSyncEnd - t.vSyncStart);
    return timing;
}

// --- Subscriptions --------------------------------------------------------------------------------

size_t HdmiOutput::SubscribeResetChip(const XP::CFunctor<void()>& functor)
{
    return m_ResetChip.Subscribe(functor);
}

size_t HdmiOutput::UnsubscribeResetChip(const XP::CFunctor<void()>& functor)
{
    return m_ResetChip.Unsubscribe(functor);
}

// --- Recording ------------------------------------------------------------------------------------

uint32_t HdmiOutput::ReadUInt(const std::string& name, const CSF::COid& instance)
{
    // A value that does not convert to a number reads as 0, which the commit treats as "not set"
    // for the format, the chroma and the depth.
    return m_Engine.GetVar(CSF::CDataEngine::DB_AUTH_USER, name, instance).Val().ToUInt32(0);
}

// Reloads the settings from the engine, at construction and when economy mode is left. The caller
// holds m_Mutex. The configuration is marked changed whatever was read, so the next commit applies
// all of it.
void HdmiOutput::UpdateVarsLocked()
{
    m_Format.videoFormat = static_cast<DisplayType_e>(ReadUInt("hdmioutputVideoFormat", m_Instance));
    m_Format.chroma =
        static_cast<VideoChromaFormat_e>(ReadUInt("outputVideoChromaFormat", HDMI_OUTPUT_UNIT_WIDE));
    m_Format.depth = static_cast<VideoColorDepth_e>(ReadUInt("outputVideoColorDepth", HDMI_OUTPUT_UNIT_WIDE));
    m_Format.decodeTestMode = static_cast<Enable_e>(ReadUInt("testmodedecodeEnable", HDMI_OUTPUT_OTHER));
    m_Format.inputType = CommonInterface::GetActiveInputType(m_Engine);
    if (m_UnitMode == UNIT_MODE_RECEIVER)
    {
        m_Format.formatMode =
            static_cast<ModeAutoManual_e>(ReadUInt("videodecodeFormatMode", HDMI_OUTPUT_OTHER));
        m_Format.processChroma = static_cast<VideoChromaFormat_e>(
            ReadUInt("outputVideoProcessChromaFormat", HDMI_OUTPUT_UNIT_WIDE));
        m_Format.processDepth =
            static_cast<VideoColorDepth_e>(ReadUInt("outputVideoProcessColorDepth", HDMI_OUTPUT_UNIT_WIDE));
    }
    else if (m_UnitMode == UNIT_MODE_TRANSMITTER)
    {
        const auto enable = static_cast<Enable_e>(ReadUInt("hdmioutputEnable", m_Instance));
        m_Changed = m_Changed || enable != m_OutputEnable;
        m_OutputEnable = enable;
        m_OutputState = static_cast<Enable_e>(ReadUInt("outputState", HDMI_OUTPUT_UNIT_WIDE));
    }
    UpdateCecVars();
    m_Changed = true;
}

void HdmiOutput::UpdateCecVars()
{
    const CSF::CParam rows =
        m_Engine.GetTables(CSF::CDataEngine::DB_AUTH_USER, {CEC_LIST}, HDMI_OUTPUT_UNIT_WIDE)
            .Val()
            .Get(CEC_LIST);
    // Rows are added or overwritten, not removed; a deleted row leaves the map through
    // RecordRowDestroy.
    for (const std::string& row : rows.Keys())
    {
        m_CustomCommands[row] = rows.Get(row).Get(CEC_RAW).ToString();
    }
}

void HdmiOutput::HandleEvent(const std::string& label, const CSF::COid& /*instance*/,
                             const std::string& /*oldVal*/, const std::string& newVal,
                             const CSF::CParam& /*param*/)
{
    // One-shot requests: no state, no commit.
    if (label == "hdmioutputCecStandardCommand")
    {
        CecStandardCommandProcess(static_cast<uint32_t>(NoticeValue::ReadFlag(newVal)));
        return;
    }
    if (label == "hdmioutputCecStandardCommandApply")
    {
        // The command is taken from the stored variable and not from the notice, so a client can
        // send the stored command again by applying it.
        CecStandardCommandProcess(ReadUInt("hdmioutputCecStandardCommand", m_Instance));
        return;
    }
    if (label == "hdmioutputCecCustomCommand")
    {
        m_Log.debug("HandleEvent: hdmioutputCecCustomCommand=%s", newVal.c_str());
        CecCustomCommandProcess(newVal);
        return;
    }
    if (label == "hdmioutputCecCustomCommandApply")
    {
        CecCustomCommandProcess(
            m_Engine.GetVar(CSF::CDataEngine::DB_AUTH_USER, "hdmioutputCecCustomCommand", m_Instance)
                .Val()
                .ToString());
        return;
    }
    if (label == "hdmioutputGetMipiCrcFifoStatusApply")
    {
        // Room for two hexadecimal digits and the terminator: a status of 0x0A is published as
        // "0A".
        char status[3];
        std::snprintf(status, sizeof(status), "%02X",
                      static_cast<unsigned>(m_Transmitter.GetMipiRxCrcFifoStatus()));
        static_cast<void>(m_Engine.UpdateVar("hdmioutputMipiCrcFifoStatus", m_Instance, status));
        return;
    }
    if (label == "hdmioutputClearMipiCrcFifoStatusApply")
    {
        m_Transmitter.ClearMipiRxCrcFifoStatus();
        return;
    }

    // Everything above returned before this lock, so the transmitter is not driven with m_Mutex
    // held. From here on the branches only store values and leave the hardware to the commit.
    std::lock_guard<std::mutex> lock(m_Mutex);
    bool changed = false;
    if (label == "hdmioutputEnable")
    {
        changed = StoreEnumeration(newVal, m_OutputEnable);
    }
    else if (label == "unitEconomyMode")
    {
        changed = StoreEnumeration(newVal, m_RequestedEconomy);
    }
    else if (label == "outputState")
    {
        // An outputState notice counts as a change even when its value is the same. The extra flag
        // makes the commit switch the chips again, although m_OutputEnable has not moved.
        m_OutputState = static_cast<Enable_e>(NoticeValue::ReadFlag(newVal));
        m_OutputStateChanged = true;
        changed = true;
    }
    else if (label == "hdmioutputVideoFormat")
    {
        changed = StoreEnumeration(newVal, m_Format.videoFormat);
    }
    else if (label == "outputVideoChromaFormat")
    {
        changed = StoreEnumeration(newVal, m_Format.chroma);
    }
    else if (label == "outputVideoColorDepth")
    {
        changed = StoreEnumeration(newVal, m_Format.depth);
    }
    else if (label == "outputVideoTimingStandard")
    {
        changed = StoreEnumeration(newVal, m_Format.timingStandard);
    }
    else if (label == "testmodedecodeEnable")
    {
        changed = StoreEnumeration(newVal, m_Format.decodeTestMode);
    }
    else if (label == "videodecodeFormatMode")
    {
        changed = StoreEnumeration(newVal, m_Format.formatMode);
    }
    else if (label == "outputVideoProcessChromaFormat")
    {
        changed = StoreEnumeration(newVal, m_Format.processChroma);
    }
    else if (label == "outputVideoProcessColorDepth")
    {
        changed = StoreEnumeration(newVal, m_Format.processDepth);
    }
    else if (label == "inputselectionPrimary" || label == "inputselectionSecondary" ||
             label == "inputSelectionActive")
    {
        // The active type is asked from the engine instead of being read from the notice, since
        // any of three variables can bring this branch here. The colorimetry is reloaded even when
        // the type stays the same, but only a different type asks for a commit.
        const InputType_e type = CommonInterface::GetActiveInputType(m_Engine);
        changed = type != m_Format.inputType;
        m_Format.inputType = type;
        // The colorimetry now comes from the other source.
        if (IsInputHdmi(type))
        {
            m_Format.colorimetry =
                static_cast<Colorimetry_e>(ReadUInt("hdmiinputVideoColorimetry", HDMI_OUTPUT_OTHER));
        }
        else
        {
            m_Format.colorimetry =
                static_cast<Colorimetry_e>(ReadUInt("videodecodeNativeColorimetry", HDMI_OUTPUT_OTHER));
            m_Format.manualColorimetry = ConvertManualColorimetry(m_Format.colorimetry);
        }
    }
    else if (label == "hdmiinputVideoColorimetry")
    {
        // While the IP stream is active the colorimetry comes from the decoder, so the input's
        // value must not overwrite it. The decoder's branch below has the opposite guard.
        if (m_Format.inputType == INPUT_TYPE_IP_STREAM)
        {
            return;
        }
        changed = StoreEnumeration(newVal, m_Format.colorimetry);
    }
    else if (label == "videodecodeNativeColorimetry")
    {
        int32_t value = 0;
        if (!NoticeValue::ReadEnumeration(newVal, value) || m_Format.inputType != INPUT_TYPE_IP_STREAM)
        {
            return;
        }
        m_Format.colorimetry = static_cast<Colorimetry_e>(value);
        const Colorimetry_e manual = ConvertManualColorimetry(m_Format.colorimetry);
        // In automatic mode every accepted notice commits, so the InfoFrame is sent again even for
        // an equal value. In manual mode only a move between BT.2020 and BT.709 matters, because
        // the InfoFrame then carries the reduced value.
        if (m_Format.formatMode == MODE_AUTO)
        {
            changed = true;
        }
        else if (m_Format.formatMode == MODE_MANUAL)
        {
            changed = manual != m_Format.manualColorimetry;
        }
        m_Format.manualColorimetry = manual;
        if (m_Format.formatMode != MODE_AUTO && m_Format.formatMode != MODE_MANUAL)
        {
            return;  // stored for later, no commit
        }
    }
    else
    {
        return;
    }
    // The flag is accumulated: a notice that changes nothing must not erase a change still waiting
    // for its commit.
    m_Changed = m_Changed || changed;
    RequestCommitLocked();
}

void HdmiOutput::HandleCsfEvent(CSF::CsfEvent_e event)
{
    if (event != CSF::ICsfHandler::TransactionDone)
    {
        return;
    }
    // Posts a commit at the end of a transaction if a change is still pending; with nothing
    // pending this does nothing.
    std::lock_guard<std::mutex> lock(m_Mutex);
    RequestCommitLocked();
}

// Called with m_Mutex held. Several notices may each post a commit; the first to run applies all
// of them and clears m_Changed, and the rest find nothing to do. The status job and the watchdog
// are stopped so that they do not run on settings about to be replaced. The commit starts the
// status job again, and the watchdog only where a receiver drives the MIPI path.
void HdmiOutput::RequestCommitLocked()
{
    if (!m_Changed)
    {
        return;
    }
    m_StatusEvent.Cancel();
    m_WatchdogEvent.Cancel();
    m_Schedule.AddEvent(XP::MakeFunctor(&HdmiOutput::CommitConfig, this), 0);
}

void HdmiOutput::ExecuteOp(CSF::COpS& op, CSF::CTxnS& /*txn*/, CSF::CServerDataEngine& /*engine*/)
{
    // Operations the engine hands over carry no reply here: the value goes to HandleVars, which
    // ignores labels other than the CEC ones.
    HandleVars(op.Label(), op.Instance(), op.Value().ToString());
}

void HdmiOutput::HandleVars(const std::string& label, const CSF::COid& instance, const std::string& value)
{
    m_Log.debug("HandleVars: label = %s, inst = %s, value = %s", label.c_str(), instance.ToString().c_str(),
                value.c_str());
    if (label == "hdmioutputCecControlCmd")
    {
        std::string frame;
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            // The value names a row by its instance text and must match the map's key exactly. The
            // frame is copied out so that the transmitter is driven after the lock is released.
            const auto found = m_CustomCommands.find(value);
            if (found == m_CustomCommands.end())
            {
                m_Log.error("HandleVars: Not found in the cmd map. (%s)", value.c_str());
                return;
            }
            frame = found->second;
        }
        CecCustomCommandProcess(frame);
    }
    else if (label == CEC_RAW)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        const auto found = m_CustomCommands.find(instance.ToString());
        // Only a known row is updated. A new row enters the map through RecordRowCreate, so an
        // unknown instance is ignored here.
        if (found != m_CustomCommands.end())
        {
            found->second = value;
        }
    }
}

void HdmiOutput::RecordRowCreate(CSF::CRowS& row, CSF::CTxnS& /*txn*/, CSF::CServerDataEngine& /*engine*/)
{
    const uint32_t status = row.RowStatusOp().Value().ToUInt32(0);
    const CSF::CParam& data = row.RowData();
    // Both conditions are needed: a row status that asks for creation, and a frame in the data.
    // Anything else is logged and leaves the map and the engine's list untouched.
    if ((status != CSF::CRowS::ROW_CREATE_AND_GO && status != CSF::CRowS::ROW_CREATE_AND_WAIT) ||
        !data.Has(CEC_RAW))
    {
        m_Log.warn("RecordRowCreate: row %s refused: row status %u, %s", row.Instance().ToString().c_str(),
                   status, data.Has(CEC_RAW) ? "not a creation" : "no frame");
        return;
    }
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_CustomCommands[row.Instance().ToString()] = data.Get(CEC_RAW).ToString();
    }
    const CSF::CRet inserted = m_Engine.InsertRow(CEC_LIST, m_Instance, row.Instance(), data);
    if (!inserted.Success())
    {
        m_Log.error("RecordRowCreate: row %s: %s", row.Instance().ToString().c_str(),
                    inserted.Message().c_str());
    }
    // The engine learns from this whether the row really went into the list.
    row.MarkRecorded(inserted.Success());
}

void HdmiOutput::RecordRowDestroy(CSF::COpS& op, CSF::CTxnS& /*txn*/, CSF::CServerDataEngine& /*engine*/)
{
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_CustomCommands.erase(op.Instance().ToString());
    }
    static_cast<void>(m_Engine.RemoveRow(CEC_LIST, m_Instance, op.Instance()));
    op.MarkRecorded(true);
}

// --- CEC ------------------------------------------------------------------------------------------

void HdmiOutput::CecStandardCommandProcess(uint32_t command)
{
    // The four commands map onto two switches of the transmitter, power and audio mute, each on or
    // off. An unknown number is logged and nothing is sent.
    switch (command)
    {
        case CEC_IMAGE_VIEW_ON:
            m_Transmitter.SetCecPower(Lt9611uxcControlHal::ENABLE);
            break;
        case CEC_STANDBY:
            m_Transmitter.SetCecPower(Lt9611uxcControlHal::DISABLE);
            break;
        case CEC_MUTE:
            m_Transmitter.SetCecAudioMute(Lt9611uxcControlHal::ENABLE);
            break;
        case CEC_RESTORE_VOLUME:
            m_Transmitter.SetCecAudioMute(Lt9611uxcControlHal::DISABLE);
            break;
        default:
            m_Log.error("CecStandardCommandProcess: CEC_DEFAULT. (%u)", command);
            break;
    }
}

void HdmiOutput::CecCustomCommandProcess(const std::string& text)
{
    // Byte i is the chunk at character 3 * i; whatever separates the chunks is not looked at.
    std::vector<unsigned char> frame;
    // "40:36" is read at characters 0 and 3 and gives the bytes 0x40 and 0x36; a trailing
    // separator adds nothing, as the loop ends at the text's size. One unreadable chunk refuses
    // the whole frame, so no partial frame is sent. An empty text passes an empty frame on to the
    // driver.
    for (size_t at = 0; at < text.size(); at += 3)
    {
        unsigned char byte = 0;
        if (std::sscanf(text.c_str() + at, "%hhx", &byte) != 1)
        {
            m_Log.error("CecCustomCommandProcess: \"%s\" refused: no hexadecimal byte at %zu", text.c_str(),
                        at);
            return;
        }
        frame.push_back(byte);
    }
    m_Transmitter.SetCecCustomCommand(frame);
}

// --- Commit ---------------------------------------------------------------------------------------

void HdmiOutput::CommitConfig()
{
    std::unique_lock<std::mutex> lock(m_Mutex);
    // Economy mode is handled before the changed flag, because it decides whether the rest may run
    // at all. SetEconomyMode takes m_Mutex itself, so the lock has to be released around the call.
    // Entering drops the pending change and stops here; leaving goes on into a full commit with
    // the settings just reloaded.
    if (m_RequestedEconomy != m_AppliedEconomy)
    {
        m_AppliedEconomy = m_RequestedEconomy;
        const Enable_e economy = m_AppliedEconomy;
        lock.unlock();
        SetEconomyMode(economy);
        lock.lock();
        if (economy == ENABLE_ENABLED)
        {
            m_Changed = false;
            return;
        }
    }
    else if (!m_Changed)
    {
        return;
    }
    m_Changed = false;
    // A copy taken under the lock, so that the hardware calls below all see one consistent format
    // while new notices may already change m_Format.
    const Format_t format = m_Format;

    // The MIPI transmit path (receivers) or the bridge chips' switch (transmitters).
    bool mipiSetUp = false;
    // The MIPI path can carry a different format from the HDMI output: for the IP stream the
    // processing chroma and depth replace these, while ConvertColorFormat at the end still works
    // with the output's own pair.
    VideoChromaFormat_e mipiChroma = format.chroma;
    VideoColorDepth_e mipiDepth = format.depth;
    bool openTx = false;
    bool disableChips = false;
    Enable_e switchTo = ENABLE_NONE;
    if (m_UnitMode == UNIT_MODE_RECEIVER)
    {
        if (format.decodeTestMode == ENABLE_ENABLED)
        {
            mipiSetUp = true;
        }
        else if (format.inputType == INPUT_TYPE_IP_STREAM)
        {
            mipiSetUp = true;
            mipiChroma = format.processChroma;
            mipiDepth = format.processDepth;
        }
        if (mipiSetUp)
        {
            // A new set-up gives the watchdog a fresh start with both counts at 0. The old event
            // is cancelled first so that only one watchdog run is pending.
            m_UnlockCount = 0;
            m_ResetCount = 0;
            m_WatchdogEvent.Cancel();
            m_WatchdogEvent =
                m_Schedule.AddEvent(XP::MakeFunctor(&HdmiOutput::MonitorProcess, this), WATCHDOG_PERIOD_MS);
        }
        // The path is opened by one commit only, once all three format fields are set. Closing and
        // opening for economy mode goes through SetEconomyMode and does not touch this flag.
        openTx = format.videoFormat != 0 && format.chroma != 0 && format.depth != 0 && !m_MipiTxOpened;
    }
    else if (m_UnitMode == UNIT_MODE_TRANSMITTER)
    {
        if (m_OutputState == ENABLE_ENABLED)
        {
            // The flag is needed beside the comparison. While outputState holds the chips off,
            // m_LastSwitchState still follows m_OutputEnable, so when outputState returns the two
            // are equal and the comparison alone would leave the chips off.
            if (m_OutputStateChanged || m_OutputEnable != m_LastSwitchState)
            {
                switchTo = m_OutputEnable;
            }
            m_OutputStateChanged = false;
        }
        else
        {
            disableChips = true;
        }
        openTx = m_OutputEnable == ENABLE_ENABLED && !m_MipiTxOpened;
        m_LastSwitchState = m_OutputEnable;
    }
    m_MipiTxOpened = m_MipiTxOpened || openTx;
    // An HDMI or USB-C input gets its timing posted even with an incomplete format; an IP stream
    // waits until the format, the chroma and the depth are all set, and then gets the longer delay
    // after the MIPI set-up below.
    if ((format.videoFormat != 0 && format.chroma != 0 && format.depth != 0) || IsInputHdmi(format.inputType))
    {
        PostVideoTimingLocked(format.videoFormat, format.timingStandard,
                              format.inputType == INPUT_TYPE_IP_STREAM ? IP_TIMING_DELAY_MS : 0);
    }
    m_StatusEvent.Cancel();
    m_StatusEvent = m_Schedule.AddEvent(XP::MakeFunctor(&HdmiOutput::UpdateStatus, this),
                                        HDMI_OUTPUT_STATUS_PERIOD_MS, true);
    // From here the hardware is driven without the lock. ConvertColorFormat takes m_Mutex at its
    // end, and std::mutex is not recursive, so holding it any longer would deadlock.
    lock.unlock();

    if (mipiSetUp)
    {
        m_Mipi.SetMipiTx(format.videoFormat, mipiChroma, mipiDepth, format.timingStandard);
    }
    if (switchTo != ENABLE_NONE)
    {
        SetOutputSwitch(switchTo);
    }
    if (disableChips)
    {
        DisableChips();
    }
    if (openTx)
    {
        m_Log.debug("CommitConfig: Start to open mipi tx");
        m_Mipi.OpenMipiTx();
    }
    ConvertColorFormat(format, format.chroma, format.depth);
}

void HdmiOutput::ConvertColorFormat(const Format_t& format, VideoChromaFormat_e chroma,
                                    VideoColorDepth_e depth)
{
    const ColorSpace_e space = GetTranslateColorSpaceOutput(chroma, depth);
    FpgaMemAdapter& fpga = FpgaMemAdapter::Instance();
    // The transmitter and the FPGA must agree on the packing: 4:4:4 travels over MIPI as RGB888,
    // so both sides are switched together.
    if (space == COLOR_SPACE_444)
    {
        static_cast<void>(m_Transmitter.PackageYuv444ToRgb888(Lt9611uxcControlHal::ENABLE));
        fpga.WriteBitField(REG_MIPI_PACKING, MIPI_PACKING_BIT, true);
    }
    else
    {
        // Only the spaces after 4:4:4 turn the transmitter's packing off. For 4:2:0 and 4:2:2 its
        // setting stays as it was, and just the FPGA bit is cleared.
        if (space > COLOR_SPACE_444)
        {
            static_cast<void>(m_Transmitter.PackageYuv444ToRgb888(Lt9611uxcControlHal::DISABLE));
        }
        fpga.WriteBitField(REG_MIPI_PACKING, MIPI_PACKING_BIT, false);
    }
    // What is sent can differ from what was asked. The code goes to the output chip and the chroma
    // into the InfoFrame; the depth is used for the log and the published status.
    const ProperColorFormat_t sent = GetProperColorFormat(space, chroma, depth);
    const auto code = static_cast<Lt86121exControlHal::ColorFormatConvert_e>(sent.code);
    // A refused mailbox exchange is logged by the driver; the InfoFrame still goes out.
    static_cast<void>(m_OutputChip.Config(Lt86121exControlHal::LT86121EX_COMMAND_COLOR_FORMAT, &code));
    SetAviPacket(format, sent.chroma);
    m_Log.debug("ConvertColorFormat() chromaFormat:%u colorDepth:%u", static_cast<unsigned>(sent.chroma),
                static_cast<unsigned>(sent.depth));
    // UpdateStatus reads this pair, so the status shows the converted format and not the requested
    // one.
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_StatusChroma = sent.chroma;
    m_StatusDepth = sent.depth;
}

void HdmiOutput::SetAviPacket(const Format_t& format, VideoChromaFormat_e chroma)
{
    AviPayLoad_t payload;
    payload.chromaFormat = chroma;
    payload.activeFormatAspect = SAME_AS_PICTURE;
    payload.vic = CommonInterface::GetTranslateVic(format.videoFormat, format.timingStandard);
    // The reduced colorimetry applies only where a decoder output in manual mode is sent; every
    // other case passes the source's colorimetry through.
    const bool manual = m_UnitMode == UNIT_MODE_RECEIVER && format.inputType == INPUT_TYPE_IP_STREAM &&
                        format.formatMode == MODE_MANUAL;
    payload.colorimetry = manual ? format.manualColorimetry : format.colorimetry;
    const std::vector<unsigned char> packet = BuildAviPacket(payload);
    static_cast<void>(m_OutputChip.Config(Lt86121exControlHal::LT86121EX_COMMAND_AVI_INFOFRAME, &packet));
}

void HdmiOutput::PostVideoTimingLocked(DisplayType_e format, VideoTimingStandard_e standard, uint32_t delayMs)
{
    // One timing can be pending at a time, and a newer one replaces it. The caller holds m_Mutex,
    // which guards the event; the format and standard are captured by value, so later notices do
    // not alter a timing already posted.
    m_TimingEvent.Cancel();
    m_TimingEvent =
        m_Schedule.AddEvent([this, format, standard] { SetVideoTiming(format, standard); }, delayMs);
}

void HdmiOutput::SetVideoTiming(DisplayType_e format, VideoTimingStandard_e standard)
{
    const Lt9611uxcControlHal::VideoTiming_t t = GetVideoTiming(format, standard);
    m_Log.debug("SetVideoTiming: hact=%d, htotal=%d, hfp=%d, hs=%d, vact=%d, vtotal=%d, vfp=%d, vs=%d",
                t.hact, t.htotal, t.hfp, t.hs, t.vact, t.vtotal, t.vfp, t.vs);
    m_Transmitter.SetVideoTiming(t);
}

void HdmiOutput::DisableChips()
{
    // A chip that refuses its reset line is logged by its driver.
    static_cast<void>(m_Transmitter.Disable());
    static_cast<void>(m_OutputChip.Disable());
}

void HdmiOutput::SetOutputSwitch(Enable_e enable)
{
    if (enable == ENABLE_DISABLED)
    {
        DisableChips();
        return;
    }
    // Both chips are enabled before the subscribers of the reset notice are called, so they may
    // rely on the chips being switched on. Switching off does not notify them.
    m_Transmitter.Enable();
    m_OutputChip.Enable();
    m_ResetChip.Fire();
}

// Must be called without m_Mutex, which it takes for the events and the reload. Entering closes
// the chips and the MIPI path and then cancels all four jobs. Leaving enables them again, reloads
// the settings and restarts only the hot-plug job; the commit that called it starts the others.
void HdmiOutput::SetEconomyMode(Enable_e enable)
{
    const bool receiver = m_UnitMode == UNIT_MODE_RECEIVER;
    if (enable == ENABLE_ENABLED)
    {
        m_Log.debug("SetEconomyMode: Enter economy mode");
        // Only a receiver publishes outputState here. On a transmitter that variable is an input
        // of this object and must not be overwritten.
        if (receiver)
        {
            static_cast<void>(
                m_Engine.UpdateVar("outputState", HDMI_OUTPUT_UNIT_WIDE, std::to_string(ENABLE_DISABLED)));
        }
        DisableChips();
        m_Mipi.CloseMipiTx();
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_StatusEvent.Cancel();
        m_WatchdogEvent.Cancel();
        m_HotPlugEvent.Cancel();
        m_TimingEvent.Cancel();
        return;
    }
    m_Log.debug("SetEconomyMode: Exit economy mode");
    if (receiver)
    {
        static_cast<void>(
            m_Engine.UpdateVar("outputState", HDMI_OUTPUT_UNIT_WIDE, std::to_string(ENABLE_ENABLED)));
    }
    SetOutputSwitch(ENABLE_ENABLED);
    m_Mipi.OpenMipiTx();
    std::lock_guard<std::mutex> lock(m_Mutex);
    // Settings that changed during economy mode were not necessarily applied, as entering it
    // discards the pending change, so they are read afresh.
    UpdateVarsLocked();
    m_HotPlugEvent.Cancel();
    m_HotPlugEvent =
        m_Schedule.AddEvent(XP::MakeFunctor(&HdmiOutput::HotPlugProcess, this), HOT_PLUG_PERIOD_MS, true);
}

// --- Jobs -----------------------------------------------------------------------------------------

void HdmiOutput::UpdateStatus()
{
    const bool hotPlug = m_OutputChip.GetHotPlugStatus();
    // Without a connected display the connection reads as unlocked, whatever the MIPI ports
    // report.
    const unsigned connection = hotPlug ? m_Mipi.GetMipiTxPortStatus() : static_cast<unsigned>(LOCK_UNLOCKED);
    // A receiver describes the sound of the selected input, whose sample rate is stored as an
    // enumeration and has to be translated. A transmitter takes the values measured at the HDMI
    // input, where the rate is already in Hz. In any other mode the last values are published
    // again.
    if (m_UnitMode == UNIT_MODE_RECEIVER)
    {
        m_AudioSourceType = ReadUInt("inputselectionAudioSourceType", HDMI_OUTPUT_UNIT_WIDE);
        m_AudioChannelSamples = IpmxCommon::GetTranslateAudioSampleRate(
            static_cast<AudioSampleRate_e>(ReadUInt("inputselectionAudioSampleRate", HDMI_OUTPUT_UNIT_WIDE)));
        m_AudioBitDepth = ReadUInt("inputselectionAudioBitDepth", HDMI_OUTPUT_UNIT_WIDE);
        m_AudioChannelNumber = ReadUInt("inputselectionAudioChannelNumber", HDMI_OUTPUT_UNIT_WIDE);
    }
    else if (m_UnitMode == UNIT_MODE_TRANSMITTER)
    {
        m_AudioSourceType = ReadUInt("hdmiinputAudioSourceType", HDMI_OUTPUT_OTHER);
        m_AudioChannelSamples = ReadUInt("hdmiinputAudioChannelSamples", HDMI_OUTPUT_OTHER);
        m_AudioBitDepth = ReadUInt("hdmiinputAudioBitDepth", HDMI_OUTPUT_OTHER);
        m_AudioChannelNumber = ReadUInt("hdmiinputAudioChannelNumber", HDMI_OUTPUT_OTHER);
    }
    VideoChromaFormat_e chroma;
    VideoColorDepth_e depth;
    {
        // The pair is copied under the lock, so that a chroma is not published with the depth of
        // another commit.
        std::lock_guard<std::mutex> lock(m_Mutex);
        chroma = m_StatusChroma;
        depth = m_StatusDepth;
    }
    const std::pair<const char*, unsigned> values[] = {
        {"hdmioutputAudioSourceType", m_AudioSourceType},
        {"hdmioutputAudioChannelNumber", m_AudioChannelNumber},
        {"hdmioutputAudioChannelSamples", m_AudioChannelSamples},
        {"hdmioutputAudioBitDepth", m_AudioBitDepth},
        {"hdmioutputConnectionStatus", connection},
        {"hdmioutputVideoChromaFormat", static_cast<unsigned>(chroma)},
        {"hdmioutputVideoColorDepth", static_cast<unsigned>(depth)},
        {"hdmioutputHotPlugStatus", hotPlug ? 1U : 0U},
    };
    for (const auto& [name, value] : values)
    {
        static_cast<void>(m_Engine.UpdateVar(name, m_Instance, std::to_string(value)));
    }
}

void HdmiOutput::HotPlugProcess()
{
    FpgaMemAdapter& fpga = FpgaMemAdapter::Instance();
    // Only the low byte holds the count. Zero means no event since the last clear, and then
    // nothing is written or published.
    const unsigned count = fpga.Read(REG_HOT_PLUG_COUNT) & 0xFF;
    if (count == 0)
    {
        return;
    }
    m_Log.debug("HotPlugProcess: OUTPUT HPD: count=%x", count);
    // The clear register is pulsed: low, high and low again, so it is left at 0 and the FPGA can
    // count new events.
    for (unsigned value : {0U, 1U, 0U})
    {
        fpga.Write(REG_HOT_PLUG_CLEAR, value);
    }
    const CSF::CEngineAttach attached;
    static_cast<void>(m_Engine.UpdateVar("hdmioutputHpdFlag", m_Instance, "1"));
}

void HdmiOutput::MonitorProcess()
{
    Format_t format;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        // An HDMI or USB-C input ends the watchdog here, because the event is not added again. A
        // later commit that sets up the MIPI path starts it anew.
        if (IsInputHdmi(m_Format.inputType))
        {
            return;
        }
        format = m_Format;
    }
    // Asked without the lock, as this may reach the hardware. The counters are therefore updated
    // in a second locked section.
    const bool ready = m_MipiReady() != 0;
    bool reset = false;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        if (ready)
        {
            // One ready run clears both counts, so the limits apply to an unbroken series of
            // failures.
            m_UnlockCount = 0;
            m_ResetCount = 0;
        }
        else if (++m_UnlockCount > WATCHDOG_UNLOCKED_RUNS)
        {
            // Eight unready runs are tolerated and the ninth causes a reset. At one run a second
            // that is about 9 s for each reset, so a path that stays dead is given up after the
            // sixth, at about 54 s.
            m_Log.warn(
                "MonitorProcess: Video Out is unlock counter is greater than the minimum unlock counter "
                "threshold, need to reset MIPI to recovery");
            m_UnlockCount = 0;
            ++m_ResetCount;
            reset = true;
        }
    }
    if (reset)
    {
        // The reset is followed by the whole set-up again: the MIPI transmit path, the packing
        // with the InfoFrame, and the timing, which is posted below with the same delay as after a
        // commit.
        m_Mipi.ResetMipiRxTx();
        m_Mipi.SetMipiTx(format.videoFormat, format.chroma, format.depth, format.timingStandard);
        ConvertColorFormat(format, format.chroma, format.depth);
    }
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (reset)
    {
        PostVideoTimingLocked(format.videoFormat, format.timingStandard, IP_TIMING_DELAY_MS);
        if (m_ResetCount > WATCHDOG_RESETS)
        {
            m_Log.error(
                "MonitorProcess: Reset mips output counter is greater than the minimum counter threshold and "
                "it can't recovery, stopped checking.");
            // Cleared for the next series. Returning here without adding the event is what stops
            // the checks until a commit starts them again.
            m_ResetCount = 0;
            return;
        }
    }
    // Economy mode stopped the watchdog while this run touched the hardware.
    if (m_AppliedEconomy == ENABLE_ENABLED)
    {
        return;
    }
    // Cancelling first keeps a single chain of runs, even if another run has been posted since
    // this one began.
    m_WatchdogEvent.Cancel();
    m_WatchdogEvent =
        m_Schedule.AddEvent(XP::MakeFunctor(&HdmiOutput::MonitorProcess, this), WATCHDOG_PERIOD_MS);
}
