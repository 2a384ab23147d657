/*
 * Routes HDR10 metadata from the selected input to the unit's outputs and publishes hdrStatus.
 * Engine notices and a periodic timer lead to UpdateHdrConfig, which takes the transmitter or the
 * receiver path, while decoder metadata is pushed in through ReceiveHdr10Meta. Either way the
 * result lands in m_HdrStatus and m_Routed, which must be set before the publish and output steps
 * because those send what the members hold. m_Mutex guards the input selection and the force flag,
 * and m_DecoderLock guards the decoder's last metadata.
 */
#include "processing/HdrController.h"

#include <log4cpp/Category.hh>

#include "csf/CServerDataEngine.h"
#include "csfserver/CCsfServer.h"
#include "drivers/IpmxFpgaHal.h"
#include "drivers/Lt86121exControlHal.h"
#include "drivers/Lt8668sxControlHal.h"
#include "server/CommonInterface.h"
#include "server/NoticeValue.h"

namespace
{
const CSF::COid HDR_UNIT_WIDE(".0");
const CSF::COid HDR_FIRST(".1");
// The video receive rows of the two IP groups.
const CSF::COid IPMX_VIDEO_ROW(".1.1.1.1");
const CSF::COid AVC_HEVC_VIDEO_ROW(".2.1.1.1");

// Refresh runs a lost IP row keeps its metadata.
constexpr uint32_t RECEIVE_GAP_RUNS = 2;

constexpr uint8_t INFOFRAME_TYPE = 0x87;
constexpr uint8_t INFOFRAME_VERSION = 1;
// Counts the bytes after the four header bytes (type, version, length, checksum): the frame's 30
// bytes less 4.
constexpr uint8_t INFOFRAME_LENGTH = 26;
constexpr uint8_t EOTF_SMPTE_ST2084 = 2;
constexpr uint32_t SEI_LUMINANCE_PER_CD = 10000;  // the SEI's luminance unit is 0.0001 cd/m2
// The number of words that follow word 0 in the FPGA packet, stored in word 0 itself.
constexpr unsigned PACKET_LENGTH_WORD = 8;
constexpr unsigned PACKET_LENGTH_MASK = 0x1FF;

// Variable and instance pairs. The constructor and the destructor both walk this table, so
// subscriptions and their removal stay matched; a new row also needs a branch in HandleEvent,
// which otherwise ignores it.
const char* const HDR_WATCHED[][2] = {
    {"inputselectionPrimary", ".0"},
    {"hdmiinputConnectionStatus", ".1"},
    {"inputselectionIpGroup", ".0"},
};
}  // namespace

HdrController::HdrController(CSF::CCsfServer& server, XP::CSchedule& schedule,
                             Lt8668sxControlHal& receiverChip, Lt86121exControlHal& outputChip,
                             IpmxFpgaHal& ipmxFpga)
    : CSF::IManagedEventSink("HdrController"),
      m_Log(log4cpp::Category::getInstance("qvl.hdrController")),
      m_Engine(server.GetDataEngine()),
      m_Schedule(schedule),
      m_InputChip(receiverChip),
      m_OutputChip(outputChip),
      m_IpmxFpga(ipmxFpga)
{
    m_Log.debug("HdrController()");
    m_UnitMode = CommonInterface::GetUnitMode(m_Engine, m_Log);
    // A refused table or subscription is logged by the engine; the router runs on without it.
    static_cast<void>(m_Engine.CreateGroup("Hdr", HDR_UNIT_WIDE, this));
    for (const auto& [name, instance] : HDR_WATCHED)
    {
        static_cast<void>(m_Engine.SubscribeVar(name, this, instance));
    }
    // The values are read after subscribing, so a change made once this returns arrives as a
    // notice. The periodic run is added last because it works on the values set here.
    UpdateVars();
    m_RefreshEvent =
        m_Schedule.AddEvent(XP::MakeFunctor(&HdrController::UpdateHdrConfig, this), REFRESH_MS, true);
}

// The periodic run is cancelled first, then the engine and the metadata subscribers are detached
// from this object.
HdrController::~HdrController()
{
    m_RefreshEvent.Cancel();
    for (const auto& [name, instance] : HDR_WATCHED)
    {
        static_cast<void>(m_Engine.UnsubscribeVar(name, this, instance));
    }
    m_Hdr10Meta.Clear();
    m_Engine.ForgetHandler(this);
    m_Log.debug("~HdrController()");
}

// Subscribers are fired by RefreshEncoderHdrMeta, so they hear from a transmitter only, and only
// when the status or the frame has changed.
size_t HdrController::SubscribeHdr10Meta(const XP::CFunctor<void(const Hdr10Meta_t&)>& functor)
{
    return m_Hdr10Meta.Subscribe(functor);
}

size_t HdrController::UnsubscribeHdr10Meta(const XP::CFunctor<void(const Hdr10Meta_t&)>& functor)
{
    return m_Hdr10Meta.Unsubscribe(functor);
}

uint32_t HdrController::ReadUInt(const std::string& name, const CSF::COid& instance)
{
    return m_Engine.GetVar(DB_AUTH_USER, name, instance).Val().ToUInt32(0);
}

bool HdrController::IsConnected(const std::string& name, const CSF::COid& instance)
{
    return ReadUInt(name, instance) == LOCK_LOCKED;
}

// Setting the force flag makes the first run read the HDMI frame even if the chip reports no
// change.
void HdrController::UpdateVars()
{
    const auto active = static_cast<uint32_t>(CommonInterface::GetActiveInputType(m_Engine));
    const uint32_t group = ReadUInt("inputselectionIpGroup", HDR_UNIT_WIDE);
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_ActiveInput = active;
    m_IpGroup = group;
    m_Force = true;
    m_Routed = {};
}

void HdrController::HandleEvent(const std::string& label, const CSF::COid& instance,
                                const std::string& oldVal, const std::string& newVal,
                                const CSF::CParam& /*param*/)
{
    m_Log.debug("%s label %s, inst %s, oldVal %s, newVal %s", "HandleEvent", label.c_str(),
                instance.ToString().c_str(), oldVal.c_str(), newVal.c_str());
    // The selection notices and the lock state are both compared as numbers, so the text is
    // converted once for all branches.
    const auto value = static_cast<uint32_t>(NoticeValue::ReadFlag(newVal));
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        uint32_t* field = nullptr;
        if (label == "inputselectionPrimary")
        {
            field = &m_ActiveInput;
        }
        else if (label == "inputselectionIpGroup")
        {
            field = &m_IpGroup;
        }
        if (field != nullptr)
        {
            // The old flag is kept in the expression so that a notice repeating the same value
            // cannot erase a force request that no run has taken yet.
            m_Force = m_Force || *field != value;
            *field = value;
        }
        else if (label == "hdmiinputConnectionStatus" && value == LOCK_LOCKED &&
                 static_cast<uint32_t>(NoticeValue::ReadFlag(oldVal)) == LOCK_UNLOCKED)
        {
            // Only the step from unlocked to locked forces a read: a new link needs its frame read
            // even when the chip flags no change.
            m_Force = true;
        }
        else
        {
            // Other connection changes wait for the periodic run.
            return;
        }
    }
    m_Schedule.AddEvent(XP::MakeFunctor(&HdrController::UpdateHdrConfig, this), 0, false);
}

void HdrController::ReceiveHdr10Meta(const Hdr10Meta_t& meta)
{
    m_Log.debug("ReceiveHdr10Meta(): Get HDR meta %d %d", meta.masteringDisplayValid ? 1 : 0,
                meta.contentLightLevelValid ? 1 : 0);
    XP::CMutex::CLock lock(m_DecoderLock);
    m_DecoderMeta = meta;
    // A run still waiting is replaced, so several deliveries in quick succession lead to one run,
    // which reads the latest metadata.
    m_DecoderMetaEvent.Cancel();
    m_DecoderMetaEvent =
        m_Schedule.AddEvent(XP::MakeFunctor(&HdrController::Refresh2ndDecoderHdrMeta, this), 0, false);
}

void HdrController::UpdateHdrConfig()
{
    bool force = false;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        // The flag is taken and cleared under one lock. A request that arrives while this run is
        // working stays set for the next one.
        force = m_Force;
        m_Force = false;
    }
    if (IsTransmitter())
    {
        RefreshEncoderHdrMeta(force);
    }
    else
    {
        RefreshDecoderHdrMeta(force);
    }
}

// Returns true when the caller should route what frame and hdr now hold, and false when nothing is
// new and the current routing should stay. Without a connection it returns true and leaves both
// arguments untouched, so the caller's zero frame and false switch HDR off.
bool HdrController::ReadHdmiCandidate(bool force, LtCommon::HdrMetaData_t& frame, bool& hdr)
{
    if (!IsConnected("hdmiinputConnectionStatus", HDR_FIRST))
    {
        return true;
    }
    // Asked first and always: the chip reports a change once.
    const bool changed = m_InputChip.GetHdrChangedStatus();
    if (!changed && !force)
    {
        return false;
    }
    frame = m_InputChip.GetHdrMetaData();
    hdr = IsHdrInputSource(frame);
    return true;
}

// Builds a candidate from the selected source and routes it only if it differs from the last one.
// A source that matches no branch leaves the candidate zeroed, which turns HDR off; the early
// returns keep the present output instead.
void HdrController::RefreshDecoderHdrMeta(bool force)
{
    uint32_t active = 0;
    uint32_t group = 0;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        active = m_ActiveInput;
        group = m_IpGroup;
    }
    LtCommon::HdrMetaData_t candidate{};
    bool hdr = false;
    if (active == INPUT_TYPE_HDMI)
    {
        if (!ReadHdmiCandidate(force, candidate, hdr))
        {
            return;
        }
    }
    else if (active == INPUT_TYPE_IP_STREAM &&
             (group == INPUT_IP_GROUP_IPMX || group == INPUT_IP_GROUP_AVC_HEVC))
    {
        const bool connected = IsConnected(
            "ipmxinputConnectionStatus", group == INPUT_IP_GROUP_IPMX ? IPMX_VIDEO_ROW : AVC_HEVC_VIDEO_ROW);
        if (!connected)
        {
            // The first two runs without a connection return here and keep the metadata; the third
            // falls through with a zero candidate and HDR goes off. Runs are counted, not time, so
            // a run started by a notice counts too.
            if (++m_ReceiveGap <= RECEIVE_GAP_RUNS)
            {
                return;
            }
        }
        else if (group == INPUT_IP_GROUP_IPMX)
        {
            ParsePacket(ReadPacket(), candidate);
            hdr = IsHdrInputSource(candidate);
            // A connected run ends the gap, so the next loss gets its full two runs again.
            m_ReceiveGap = 0;
        }
        else if (m_ReceiveGap == 0)
        {
            // The decoder delivers its metadata through ReceiveHdr10Meta.
            return;
        }
        else
        {
            // The row came back: what the decoder last delivered is routed once.
            m_ReceiveGap = 0;
            XP::CMutex::CLock lock(m_DecoderLock);
            candidate = ConvertHdrMetaToLtHdr(m_DecoderMeta);
            hdr = IsHdrInputSource(candidate);
        }
    }
    // The frame is compared as well as the status, because new mastering or light level values
    // must reach the output even while HDR stays on.
    if (hdr == m_HdrStatus && candidate == m_Routed)
    {
        return;
    }
    m_HdrStatus = hdr;
    m_Routed = candidate;
    m_Log.debug("RefreshDecoderHdrMeta(): Update decoder HDR status %d and data", m_HdrStatus ? 1 : 0);
    PublishStatus();
    SetDecoderHdrOutput();
}

// Runs once per scheduled delivery from the decoder. Unlike the periodic paths it does not compare
// with the previous frame, so the status is published and the output chip configured each time.
void HdrController::Refresh2ndDecoderHdrMeta()
{
    {
        XP::CMutex::CLock lock(m_DecoderLock);
        m_Routed = ConvertHdrMetaToLtHdr(m_DecoderMeta);
    }
    uint32_t active = 0;
    uint32_t group = 0;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        active = m_ActiveInput;
        group = m_IpGroup;
    }
    if (active == INPUT_TYPE_IP_STREAM && group == INPUT_IP_GROUP_AVC_HEVC)
    {
        m_HdrStatus = IsHdrInputSource(m_Routed);
        m_Log.debug("Refresh2ndDecoderHdrMeta(): HDR meta data status %d", m_HdrStatus ? 1 : 0);
    }
    else
    {
        m_Routed = {};
        m_HdrStatus = false;
        m_Log.debug("Refresh2ndDecoderHdrMeta(): Unsupport input source %d %d", static_cast<int>(active),
                    static_cast<int>(group));
    }
    m_Log.debug("Refresh2ndDecoderHdrMeta(): Update 2nd decoder HDR status %d and data", m_HdrStatus ? 1 : 0);
    PublishStatus();
    SetDecoderHdrOutput();
}

// Only HDMI can supply metadata here; with another active input the zero candidate turns HDR off.
// The subscribers are fired last, after the status and the outputs have been updated.
void HdrController::RefreshEncoderHdrMeta(bool force)
{
    uint32_t active = 0;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        active = m_ActiveInput;
    }
    LtCommon::HdrMetaData_t candidate{};
    bool hdr = false;
    if (active == INPUT_TYPE_HDMI && !ReadHdmiCandidate(force, candidate, hdr))
    {
        return;
    }
    if (hdr == m_HdrStatus && candidate == m_Routed)
    {
        return;
    }
    m_HdrStatus = hdr;
    m_Routed = candidate;
    m_Log.debug("RefreshEncoderHdrMeta(): Update encoder HDR status %d and data", m_HdrStatus ? 1 : 0);
    PublishStatus();
    SetEncoderHdrOutput();
    m_Hdr10Meta.Fire(ConvertLtHdrToHdrMeta(m_Routed, m_HdrStatus));
}

void HdrController::PublishStatus()
{
    const CSF::CRet ret = m_Engine.UpdateVar("hdrStatus", HDR_UNIT_WIDE, m_HdrStatus ? "1" : "2");
    if (!ret.Success())
    {
        m_Log.error("PublishStatus(): hdrStatus %d refused", m_HdrStatus ? 1 : 2);
    }
}

// The FPGA packet is written on each change, but the output chip is configured only while the HDMI
// output is enabled.
void HdrController::SetEncoderHdrOutput()
{
    m_Log.debug("SetEncoderHdrOutput(): Set encoder HDR output");
    WritePacket(BuildPacket(m_Routed));
    if (ReadUInt("hdmioutputEnable", HDR_FIRST) == ENABLE_ENABLED)
    {
        ConfigLt86121();
    }
}

void HdrController::SetDecoderHdrOutput()
{
    m_Log.debug("SetDecoderHdrOutput(): Set decoder HDR output");
    ConfigLt86121();
}

// The command is derived from m_Routed at the time of the call, so a retry sends the current frame
// and not the one that failed. The try counter returns to zero on success and after the last
// failure, giving the next change its full number of tries.
void HdrController::ConfigLt86121()
{
    const auto command = IsHdrInputSource(m_Routed) ? Lt86121exControlHal::LT86121EX_COMMAND_HDR_ON
                                                    : Lt86121exControlHal::LT86121EX_COMMAND_HDR_OFF;
    if (m_OutputChip.Config(command, &m_Routed))
    {
        m_ConfigTries = 0;
        return;
    }
    if (++m_ConfigTries >= CONFIG_TRIES)
    {
        m_ConfigTries = 0;
        m_Log.error("%s: Failed to configure HDR ON/OFF.", "ConfigLt86121");
        return;
    }
    // Not kept in an event: a retry runs even after the next change (it sends that change).
    m_Schedule.AddEvent(XP::MakeFunctor(&HdrController::ConfigLt86121, this), CONFIG_RETRY_MS, false);
}

XP::CSlice<unsigned> HdrController::ReadPacket()
{
    XP::CSlice<unsigned> packet(PACKET_WORDS);
    m_IpmxFpga.ReadHdrCpuData(packet);
    return packet;
}

void HdrController::WritePacket(const XP::CSlice<unsigned>& packet)
{
    m_IpmxFpga.WriteHdrCpuData(packet);
}

// All four fields must match, so a zeroed frame, or one with another transfer function, counts as
// not HDR. The checksum is not looked at.
bool HdrController::IsHdrInputSource(const LtCommon::HdrMetaData_t& frame)
{
    return frame.type == INFOFRAME_TYPE && frame.version == INFOFRAME_VERSION &&
           frame.length == INFOFRAME_LENGTH && frame.eotf == EOTF_SMPTE_ST2084;
}

Hdr10Meta_t HdrController::ConvertLtHdrToHdrMeta(const LtCommon::HdrMetaData_t& frame, bool hdr)
{
    Hdr10Meta_t meta;
    if (!hdr)
    {
        return meta;
    }
    auto pair = [](const uint16_t(&xy)[2]) { return Hdr10Meta_t::Chromaticity_t{xy[0], xy[1]}; };
    meta.masteringDisplayValid = true;
    // CTA-861-G lists the primaries green, blue, red, as the SEI message does: copied in place.
    for (size_t i = 0; i < meta.displayPrimaries.size(); ++i)
    {
        meta.displayPrimaries[i] = pair(frame.primaries[i]);
    }
    meta.whitePoint = pair(frame.whitePoint);
    // The InfoFrame counts the minimum in 0.0001 cd/m2 as the SEI message does, but the maximum
    // in whole cd/m2.
    meta.minDisplayMasteringLuminance = frame.minMasteringLuminance;
    // Widened to 32 bits before multiplying: 1000 cd/m2 becomes 10000000, and even the largest
    // 16-bit value gives 655350000, which still fits.
    meta.maxDisplayMasteringLuminance = uint32_t{frame.maxMasteringLuminance} * SEI_LUMINANCE_PER_CD;
    meta.contentLightLevelValid = true;
    meta.maxContentLightLevel = frame.maxCll;
    meta.maxPicAverageLightLevel = frame.maxFall;
    return meta;
}

LtCommon::HdrMetaData_t HdrController::ConvertHdrMetaToLtHdr(const Hdr10Meta_t& meta)
{
    LtCommon::HdrMetaData_t frame{};
    // With neither part valid the frame stays zeroed, which IsHdrInputSource rejects. One valid
    // part is enough for an HDR frame, and the fields of the other part then stay zero.
    if (!meta.masteringDisplayValid && !meta.contentLightLevelValid)
    {
        return frame;
    }
    frame.type = INFOFRAME_TYPE;
    frame.version = INFOFRAME_VERSION;
    frame.length = INFOFRAME_LENGTH;
    frame.eotf = EOTF_SMPTE_ST2084;
    if (meta.masteringDisplayValid)
    {
        auto put = [](uint16_t(&xy)[2], const Hdr10Meta_t::Chromaticity_t& c)
        {
            xy[0] = c.x;
            xy[1] = c.y;
        };
        for (size_t i = 0; i < meta.displayPrimaries.size(); ++i)
        {
            put(frame.primaries[i], meta.displayPrimaries[i]);
        }
        put(frame.whitePoint, meta.whitePoint);
    }
    if (meta.contentLightLevelValid)
    {
        frame.maxCll = meta.maxContentLightLevel;
        frame.maxFall = meta.maxPicAverageLightLevel;
    }
    return frame;
}

// Packs the 30-byte frame, first byte highest, into word 0 with the length and eight data words.
// ParsePacket is the inverse, so a change of layout must be made in both.
XP::CSlice<unsigned> HdrController::BuildPacket(const LtCommon::HdrMetaData_t& frame)
{
    const uint8_t* b = frame.Bytes();
    auto word = [b](size_t first)
    {
        // Each byte is made unsigned before the shift, because a value of 0x80 or more promoted to
        // int would run into the sign bit at 24.
        return static_cast<unsigned>(b[first]) << 24 | static_cast<unsigned>(b[first + 1]) << 16 |
               static_cast<unsigned>(b[first + 2]) << 8 | b[first + 3];
    };
    XP::CSlice<unsigned> packet(PACKET_WORDS);
    // For an HDR frame the next word is 0x87011A02: type 0x87, version 1, length 26 and EOTF 2.
    packet[0] = PACKET_LENGTH_WORD;
    // Byte 3, the checksum, is not carried: word 1 ends with the EOTF.
    packet[1] = static_cast<unsigned>(b[0]) << 24 | static_cast<unsigned>(b[1]) << 16 |
                static_cast<unsigned>(b[2]) << 8 | (b[4] & 7U);
    packet[2] =
        (b[5] & 7U) << 24 | static_cast<unsigned>(b[6]) << 16 | static_cast<unsigned>(b[7]) << 8 | b[8];
    for (size_t k = 3; k <= 7; ++k)
    {
        // Word 3 takes bytes 9 to 12 and word 7 takes bytes 25 to 28, which leaves byte 29 alone
        // for the top of word 8.
        packet[k] = word(4 * k - 3);
    }
    packet[8] = static_cast<unsigned>(b[29]) << 24;
    return packet;
}

void HdrController::ParsePacket(const XP::CSlice<unsigned>& packet, LtCommon::HdrMetaData_t& frame)
{
    frame = {};
    // A short packet or a wrong length leaves the frame zeroed, which later reads as no HDR. Only
    // the low nine bits of word 0 are compared, so other bits there do not matter.
    if (packet.GetLength() < PACKET_WORDS || (packet[0] & PACKET_LENGTH_MASK) != PACKET_LENGTH_WORD)
    {
        return;
    }
    uint8_t* b = frame.Bytes();
    auto unpack = [b](size_t first, unsigned value)
    {
        b[first] = static_cast<uint8_t>(value >> 24);
        b[first + 1] = static_cast<uint8_t>(value >> 16);
        b[first + 2] = static_cast<uint8_t>(value >> 8);
        b[first + 3] = static_cast<uint8_t>(value);
    };
    b[0] = static_cast<uint8_t>(packet[1] >> 24);
    b[1] = static_cast<uint8_t>(packet[1] >> 16);
    b[2] = static_cast<uint8_t>(packet[1] >> 8);
    b[4] = static_cast<uint8_t>(packet[1] & 7U);
    b[5] = static_cast<uint8_t>(packet[2] >> 24 & 7U);
    b[6] = static_cast<uint8_t>(packet[2] >> 16);
    b[7] = static_cast<uint8_t>(packet[2] >> 8);
    b[8] = static_cast<uint8_t>(packet[2]);
    for (size_t k = 3; k <= 7; ++k)
    {
        unpack(4 * k - 3, packet[k]);
    }
    b[29] = static_cast<uint8_t>(packet[8] >> 24);
    // The packet does not carry byte 3, so the checksum is computed again, after all other bytes
    // are in place.
    frame.checksum = LtCommon::CalculateHdrDataCheckSum(frame);
}
