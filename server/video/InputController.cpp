/*
 * Decides which video and audio input the unit uses and publishes what that input carries. Writes
 * and notices land in m_Config and a few members beside it, all under m_Mutex, and set m_Changed.
 * A commit then performs a requested change-over, programs a receiver's switching registers and
 * restarts the periodic status job. That job reads the active source's values from the engine,
 * passes a changed picture to the video input FPGA and publishes picture and audio status. The
 * controller also owns the input objects, and forwards flow and stream-change subscriptions to
 * them.
 */
#include "video/InputController.h"

#include <log4cpp/Category.hh>

#include <utility>

#include "audio/DanteAudioInput.h"
#include "csf/COpS.h"
#include "csf/CServerDataEngine.h"
#include "csfserver/CCsfServer.h"
#include "drivers/FpgaMemAdapter.h"
#include "drivers/VideoInputFpgaHal.h"
#include "processing/VideoPreview.h"
#include "server/CommonInterface.h"
#include "server/DiscoverFeatures.h"
#include "server/NoticeValue.h"
#include "transport/IpmxInputSource.h"
#include "transport/NdiInput.h"
#include "video/GeneratorInput.h"
#include "video/HdmiInputSource.h"

namespace
{

// Period of the status job. A changed input format reaches the FPGA and the published status on
// the job's next run, so this value bounds how late they follow.
constexpr uint32_t SELECTION_STATUS_PERIOD_MS = 200;

const CSF::COid UNIT_WIDE(".0");
const CSF::COid HDMI_INPUT(".1");
const CSF::COid DECODER(".1");
const CSF::COid TEST_MODE(".1");

// The video path-1 row of each IP group, whose connection status stands for the group's.
const CSF::COid IPMX_VIDEO_ROW(".1.1.1.1");
const CSF::COid AVC_HEVC_VIDEO_ROW(".2.1.1.1");

// The receivers' seamless-switching registers and the owner name of the shared frame-buffer
// switch (shared with the scaler control, owner "VpssController").
constexpr unsigned REG_SWITCHING_ENABLE = 0x9A078;
constexpr unsigned REG_SWITCHING_CODE = 0x9A07C;
constexpr unsigned REG_FRAME_BUFFER_SWITCH = 0x9A084;
constexpr unsigned REG_SWITCHING_DISPLAY = 0x9A0AC;
constexpr unsigned REG_NATIVE_CHROMA = 0x9A070;
constexpr unsigned REG_SWITCHING_CONTROL = 0x9A098;
// Bit number within REG_SWITCHING_CONTROL, not a mask. The constructor sets it once on a receiver.
constexpr unsigned SWITCHING_CONTROL_BIT = 2;
const char* const SWITCH_OWNER = "InputController";
// The codes of 0x9A07C: the H.264/H.265 group, fast switching, the others.
constexpr unsigned SWITCHING_CODE_AVC_HEVC = 1;
constexpr unsigned SWITCHING_CODE_FAST = 5;
constexpr unsigned SWITCHING_CODE_NORMAL = 0x21;
// The inputselectionSwitchingDisplay value that, with seamless switching enabled, makes
// SwitchingConfigLocked write 0 to REG_SWITCHING_DISPLAY. Other combinations write 1.
constexpr uint32_t SWITCHING_DISPLAY_HOLD = 2;

// The audio status of a source with nothing measured: two-channel PCM at 48 kHz (3), 24 bits
// (3), stereo.
constexpr uint32_t AUDIO_DEFAULT_CHANNELS = 2;

}  // namespace

// The order of the steps matters: tables first, then the unit mode, the inputs, the stored values,
// the subscriptions and last the first commit. Later steps use what earlier ones set, so a new
// step that depends on the mode or on m_Config must come after the one that fills it.
InputController::InputController(CSF::CCsfServer& server, XP::CSchedule& schedule, IpFpgaHal& ipFpga,
                                 St20227FpgaHal& st20227Fpga, Lt8668sxControlHal& receiverChip,
                                 MipiControlHal& mipi, DigitalAudioHal& digitalAudio,
                                 DanteAudioHal& danteAudio, VideoInputFpgaHal& videoInputFpga)
    : CSF::IManagedEventSink("InputController"),
      m_Log(log4cpp::Category::getInstance("qvl.InputController")),
      m_Engine(server.GetDataEngine()),
      m_Schedule(schedule),
      m_IpFpga(ipFpga),
      m_St20227Fpga(st20227Fpga),
      m_Mipi(mipi),
      m_VideoInputFpga(videoInputFpga)
{
    m_Log.debug("InputController()");
    // A refused registration or table is logged by the engine; the unit runs on without it.
    static_cast<void>(server.RegCsfEventHandler(this));
    static_cast<void>(m_Engine.CreateGroup("InputSelection", UNIT_WIDE, this));
    static_cast<void>(m_Engine.CreateGroup("Igmp", ".1", this));
    static_cast<void>(m_Engine.CreateList("IpmxInput", UNIT_WIDE, this));
    // BuildInputs and UpdateVars follow this read because UpdateVars picks the test mode variable
    // and the native chroma read by unit mode. The subscriptions and the register set-up below
    // depend on it as well.
    m_UnitMode = CommonInterface::GetUnitMode(m_Engine, m_Log);

    BuildInputs(server, schedule, receiverChip, digitalAudio, danteAudio);
    // Runs before the subscriptions, because it overwrites m_Config as a whole and would wipe out
    // a value that a notice had just stored.
    UpdateVars();

    // The list is kept as a member so that the destructor unsubscribes exactly the same name and
    // pattern pairs. A subscription made outside this list would need its own removal.
    if (m_UnitMode == UNIT_MODE_RECEIVER)
    {
        m_Subscriptions.push_back({"videodecodeNativeChromaFormat", DECODER.ToString()});
        // The video rows of the IP groups this build receives.
        DiscoverFeatures& features = DiscoverFeatures::Instance();
        // A group this build does not support gets no subscription, matching BuildInputs, which
        // creates no input object for it either.
        if (features.IsFeatureSupported(DiscoverFeatures::FEATURE_IPMX))
        {
            m_Subscriptions.push_back({"ipmxinputConnectionStatus", IPMX_VIDEO_ROW.ToString()});
        }
        if (features.IsFeatureSupported(DiscoverFeatures::FEATURE_AVC_HEVC))
        {
            m_Subscriptions.push_back({"ipmxinputConnectionStatus", AVC_HEVC_VIDEO_ROW.ToString()});
        }
        m_Subscriptions.push_back({"testmodedecodeEnable", TEST_MODE.ToString()});
        m_Subscriptions.push_back({"inputselectionIpGroup", UNIT_WIDE.ToString()});
    }
    else
    {
        m_Subscriptions.push_back({"testmodeencodeEnable", TEST_MODE.ToString()});
    }
    m_Subscriptions.push_back({"hdmiinputConnectionStatus", HDMI_INPUT.ToString()});
    m_Subscriptions.push_back({"inputselectionPrimary", UNIT_WIDE.ToString()});
    for (const Subscription_t& s : m_Subscriptions)
    {
        static_cast<void>(m_Engine.SubscribeVar(s.name, this, s.pattern));
    }

    // Notices can arrive once the subscriptions stand, so the first commit takes the lock like any
    // later one.
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (m_UnitMode == UNIT_MODE_RECEIVER)
    {
        FpgaMemAdapter& fpga = FpgaMemAdapter::Instance();
        // The owner name has to be registered before SwitchingConfigLocked runs, since
        // SetSeamlessSwitchingModeLocked writes the shared frame-buffer switch under that name.
        fpga.RegisterCommonSwitchReg(REG_FRAME_BUFFER_SWITCH, SWITCH_OWNER, false);
        fpga.WriteBitField(REG_SWITCHING_CONTROL, SWITCHING_CONTROL_BIT, true);
        SwitchingConfigLocked();
    }
    // UpdateVars left m_Changed set, so the first commit starts the status job here, unless a
    // notice has already committed in the meantime and cleared the flag.
    if (m_Changed)
    {
        m_StatusEvent.Cancel();
        CommitConfigLocked();
    }
}

// Stops the job and the notices first and releases the inputs afterwards. The inputs go in the
// reverse of the order in which BuildInputs made them, with the preview, built first, released
// last.
InputController::~InputController()
{
    {
        // The event handle is replaced by commits under the same mutex, so it is cancelled under
        // it too. The lock is released before the engine calls below.
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_StatusEvent.Cancel();
    }
    for (const Subscription_t& s : m_Subscriptions)
    {
        static_cast<void>(m_Engine.UnsubscribeVar(s.name, this, s.pattern));
    }
    m_Engine.ForgetHandler(this);
    // Erases from the highest key down, so group 1 goes before group 0. A plain clear() would not
    // promise that order.
    while (!m_IpmxInputs.empty())
    {
        m_IpmxInputs.erase(std::prev(m_IpmxInputs.end()));
    }
    m_DanteInput.reset();
    m_NdiInput.reset();
    m_HdmiInput.reset();
    m_GeneratorInputs.clear();
    m_VideoPreview.reset();
    m_Log.debug("~InputController()");
}

// Creates the inputs this unit offers. Preview, HDMI and NDI are built on each unit, while Dante
// and the two IP groups depend on the build's features.
void InputController::BuildInputs(CSF::CCsfServer& server, XP::CSchedule& schedule,
                                  Lt8668sxControlHal& receiverChip, DigitalAudioHal& digitalAudio,
                                  DanteAudioHal& danteAudio)
{
    m_VideoPreview = std::make_unique<VideoPreview>(m_Engine);
    m_HdmiInput =
        std::make_unique<HdmiInputSource>(server, HDMI_INPUT, schedule, receiverChip, m_Mipi, digitalAudio);
    m_NdiInput = std::make_unique<NdiInput>(server, ".1", schedule);
    DiscoverFeatures& features = DiscoverFeatures::Instance();
    if (features.IsFeatureSupported(DiscoverFeatures::FEATURE_DANTE))
    {
        m_DanteInput = std::make_unique<DanteAudioInput>(server, ".1", schedule, m_IpFpga, danteAudio);
    }
    // The map keys are fixed per group and do not count the inputs: 0 is the IPMX group at
    // \".0.1\", 1 the H.264/H.265 group at \".0.2\". A build with just the second group holds key
    // 1 alone, and the stream-change functions rely on finding it there.
    if (features.IsFeatureSupported(DiscoverFeatures::FEATURE_IPMX))
    {
        m_IpmxInputs[0] =
            std::make_unique<IpmxInputSource>(server, ".0.1", schedule, m_IpFpga, m_St20227Fpga);
    }
    if (features.IsFeatureSupported(DiscoverFeatures::FEATURE_AVC_HEVC))
    {
        m_IpmxInputs[1] =
            std::make_unique<IpmxInputSource>(server, ".0.2", schedule, m_IpFpga, m_St20227Fpga);
    }
}

uint32_t InputController::ReadUInt(const std::string& name, const CSF::COid& instance)
{
    return m_Engine.GetVar(CSF::CDataEngine::DB_AUTH_USER, name, instance).Val().ToUInt32(0);
}

// Loads the stored settings into local variables first and takes the lock for the copy, so other
// threads see either the old set or the new one. It sets m_Changed without comparing, which makes
// the next commit apply everything.
void InputController::UpdateVars()
{
    Config_t config;
    config.primary = ReadUInt("inputselectionPrimary", UNIT_WIDE);
    config.ipGroup = ReadUInt("inputselectionIpGroup", UNIT_WIDE);
    config.secondary = ReadUInt("inputselectionSecondary", UNIT_WIDE);
    config.switchOn = ReadUInt("inputselectionSwitchOn", UNIT_WIDE);
    config.restoreOn = ReadUInt("inputselectionRestoreOn", UNIT_WIDE);
    config.switchOverInterval = ReadUInt("inputselectionSwitchOverInterval", UNIT_WIDE);
    config.seamlessState = ReadUInt("inputselectionSeamlessSwitchingState", UNIT_WIDE);
    config.fastState = ReadUInt("inputselectionFastSwitchingState", UNIT_WIDE);
    config.switchingDisplay = ReadUInt("inputselectionSwitchingDisplay", UNIT_WIDE);
    const bool receiver = m_UnitMode == UNIT_MODE_RECEIVER;
    // A transmitter has no use for the decoder's chroma format: the 0 here is a placeholder that
    // is not stored, because the copy below is limited to receivers.
    const uint32_t nativeChroma = receiver ? ReadUInt("videodecodeNativeChromaFormat", DECODER) : 0;
    const uint32_t testMode = ReadUInt(receiver ? "testmodedecodeEnable" : "testmodeencodeEnable", TEST_MODE);
    uint32_t active = ReadUInt("inputSelectionActive", UNIT_WIDE);
    // The active side is 1 for primary or 2 for secondary. Anything else, such as 0 or 7, becomes
    // 1 and is written back, so the published value agrees with m_Active.
    if (active != 1 && active != 2)
    {
        active = 1;
        static_cast<void>(m_Engine.UpdateVar("inputSelectionActive", UNIT_WIDE, "1"));
    }

    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Config = config;
    if (receiver)
    {
        m_NativeChromaFormat = nativeChroma;
    }
    m_TestModeEnable = testMode;
    m_Active = active;
    m_Changed = true;
}

// Takes over a written value without acting on the hardware. The commit waits for TransactionDone,
// so several writes in one transaction end in one commit.
void InputController::ExecuteOp(CSF::COpS& op, CSF::CTxnS& /*txn*/, CSF::CServerDataEngine& /*engine*/)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    HandleVarsLocked(op.Label(), op.Value().ToString());
}

// Shared by written operations and by notices; the caller holds m_Mutex. A label that matches no
// branch changes nothing.
void InputController::HandleVarsLocked(const std::string& label, const std::string& value)
{
    m_Log.debug("HandleVars: %s", label.c_str());
    const uint32_t number = CSF::CParam(value).ToUInt32(0);
    // Flags a change just when the number differs. A value that arrives twice, once as a write and
    // once as a notice, therefore does not ask for a second commit by itself.
    auto store = [this, number](uint32_t& field)
    {
        if (field != number)
        {
            field = number;
            m_Changed = true;
        }
    };
    if (label == "inputselectionPrimary")
    {
        // Stored before the status is looked up, because GetActiveSrcStatusLocked reads
        // m_Config.primary. In the other order the status of the previous input would be
        // published.
        store(m_Config.primary);
        static_cast<void>(
            m_Engine.UpdateVar("inputselectionActiveInputStatus", UNIT_WIDE, GetActiveSrcStatusLocked()));
    }
    else if (label == "inputselectionIpGroup")
    {
        store(m_Config.ipGroup);
        // The IP group affects the published status only while the primary input is the IP stream.
        // With HDMI selected the new group is stored and the status stays untouched.
        if (m_Config.primary == INPUT_TYPE_IP_STREAM)
        {
            static_cast<void>(
                m_Engine.UpdateVar("inputselectionActiveInputStatus", UNIT_WIDE, GetActiveSrcStatusLocked()));
        }
    }
    else if (label == "inputselectionSecondary")
    {
        store(m_Config.secondary);
    }
    else if (label == "inputSelectionManualSwitchover")
    {
        // However often it is written in one transaction, one change-over.
        if (!m_SwitchOverRequested)
        {
            m_SwitchOverRequested = true;
            m_Changed = true;
        }
    }
    else if (label == "inputselectionSwitchOn")
    {
        store(m_Config.switchOn);
    }
    else if (label == "inputselectionRestoreOn")
    {
        store(m_Config.restoreOn);
    }
    else if (label == "inputselectionSwitchOverInterval")
    {
        store(m_Config.switchOverInterval);
    }
    else if (label == "inputselectionSeamlessSwitchingState")
    {
        store(m_Config.seamlessState);
    }
    else if (label == "inputselectionFastSwitchingState")
    {
        store(m_Config.fastState);
    }
    else if (label == "inputselectionSwitchingDisplay")
    {
        store(m_Config.switchingDisplay);
    }
}

// Other engine events are ignored. At the end of a transaction whatever is pending gets committed,
// including a change that a notice has flagged without committing it.
void InputController::HandleCsfEvent(CSF::CsfEvent_e event)
{
    if (event != CSF::ICsfHandler::TransactionDone)
    {
        return;
    }
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (m_Changed)
    {
        m_StatusEvent.Cancel();
        CommitConfigLocked();
    }
}

void InputController::HandleEvent(const std::string& label, const CSF::COid& instance,
                                  const std::string& oldVal, const std::string& newVal,
                                  const CSF::CParam& /*param*/)
{
    m_Log.debug("HandleEvent: label %s, inst %s, oldVal %s, newVal %s", label.c_str(),
                instance.ToString().c_str(), oldVal.c_str(), newVal.c_str());
    // A notice whose value cannot be read as an enumeration is dropped whole, so it neither
    // changes a member nor reaches the published status.
    int32_t value = 0;
    if (!NoticeValue::ReadEnumeration(newVal, value))
    {
        return;
    }
    // The number is turned back into plain decimal text, which is what HandleVarsLocked parses and
    // what is published as the input status.
    const std::string text = std::to_string(value);
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (label == "videodecodeNativeChromaFormat")
    {
        const uint32_t chroma = static_cast<uint32_t>(value);
        if (m_NativeChromaFormat != chroma)
        {
            m_NativeChromaFormat = chroma;
            m_Changed = true;
        }
        // Tests the flag rather than the comparison above, so an unchanged chroma format still
        // commits a change left pending by someone else.
        if (m_Changed)
        {
            m_StatusEvent.Cancel();
            CommitConfigLocked();
        }
    }
    else if (label == "testmodeencodeEnable" || label == "testmodedecodeEnable")
    {
        // The status job picks it up on its next run.
        m_TestModeEnable = static_cast<uint32_t>(value);
        m_Changed = true;
    }
    else if (label == "ipmxinputConnectionStatus" || label == "hdmiinputConnectionStatus")
    {
        UpdateActiveSrcStatusLocked(label, instance, text);
    }
    else if (label == "inputselectionPrimary")
    {
        // A new primary input is committed straight away, while a new IP group in the branch below
        // is just stored and flagged, and takes effect with the next commit.
        HandleVarsLocked(label, text);
        if (m_Changed)
        {
            m_StatusEvent.Cancel();
            CommitConfigLocked();
        }
    }
    else if (label == "inputselectionIpGroup")
    {
        HandleVarsLocked(label, text);
    }
}

// Applies the pending changes; the caller holds m_Mutex. The change-over comes first, then the
// registers, then the job, and m_Changed is cleared at the end.
void InputController::CommitConfigLocked()
{
    if (!m_Changed)
    {
        m_Log.debug("CommitConfig");
        return;
    }
    if (m_SwitchOverRequested)
    {
        const uint32_t before = m_Active;
        // Flips between the two sides: 1 gives 2 and 2 gives 1. UpdateVars has already ruled out
        // other values. The result is published so that the next start reads back the same side.
        m_Active = before == 1 ? 2 : 1;
        m_Log.debug("CommitConfig: inputActive: %u -> %u", before, m_Active);
        static_cast<void>(m_Engine.UpdateVar("inputSelectionActive", UNIT_WIDE, std::to_string(m_Active)));
        m_SwitchOverRequested = false;
    }
    if (m_UnitMode == UNIT_MODE_RECEIVER)
    {
        SwitchingConfigLocked();
    }
    // Cancelling before adding keeps a single status job alive however many commits follow one
    // another. Each commit also starts the period anew.
    m_StatusEvent.Cancel();
    m_StatusEvent = m_Schedule.AddEvent(XP::MakeFunctor(&InputController::UpdateStatus, this),
                                        SELECTION_STATUS_PERIOD_MS, true);
    m_Changed = false;
    m_Log.debug("CommitConfig");
}

// Receiver only: both callers check the unit mode. It rewrites the registers from m_Config and
// m_NativeChromaFormat on each commit, without comparing them with earlier values.
void InputController::SwitchingConfigLocked()
{
    SetSeamlessSwitchingModeLocked(m_Config.seamlessState);
    FpgaMemAdapter& fpga = FpgaMemAdapter::Instance();
    // Both conditions must hold. With seamless switching enabled and the display setting at 2 the
    // register gets 0; with the same setting but seamless switching disabled it gets 1.
    const bool hold =
        m_Config.seamlessState == ENABLE_ENABLED && m_Config.switchingDisplay == SWITCHING_DISPLAY_HOLD;
    fpga.Write(REG_SWITCHING_DISPLAY, hold ? 0 : 1);
    fpga.Write(REG_NATIVE_CHROMA, IpmxCommon::GetTranslateChromaFormatValue(
                                      static_cast<VideoChromaFormat_e>(m_NativeChromaFormat)));
}

void InputController::SetSeamlessSwitchingModeLocked(uint32_t seamlessState)
{
    FpgaMemAdapter& fpga = FpgaMemAdapter::Instance();
    fpga.Write(REG_SWITCHING_ENABLE, 1);
    // The IP group takes precedence over fast switching. In the H.264/H.265 group the code is 1
    // even with fast switching enabled; in another group it is 5 with fast switching and 0x21
    // without.
    const bool avcHevc = GetInputIpGroup(m_Config.ipGroup) == INPUT_IP_GROUP_AVC_HEVC;
    const unsigned code = avcHevc                                ? SWITCHING_CODE_AVC_HEVC
                          : m_Config.fastState == ENABLE_ENABLED ? SWITCHING_CODE_FAST
                                                                 : SWITCHING_CODE_NORMAL;
    fpga.Write(REG_SWITCHING_CODE, code);
    // A state that is neither enabled nor disabled, such as an unset value, leaves this owner's
    // setting of the shared switch as it was.
    if (seamlessState == ENABLE_ENABLED || seamlessState == ENABLE_DISABLED)
    {
        fpga.WriteCommonSwitchReg(REG_FRAME_BUFFER_SWITCH, SWITCH_OWNER, seamlessState == ENABLE_ENABLED);
    }
}

// Publishes a connection notice when it belongs to the configured primary input, and passes over
// the rest. HDMI and USB-C share one connection status. For the IP stream the notice's row must
// also match the selected group.
void InputController::UpdateActiveSrcStatusLocked(const std::string& label, const CSF::COid& instance,
                                                  const std::string& status)
{
    const uint32_t primary = m_Config.primary;
    if ((primary == INPUT_TYPE_HDMI || primary == INPUT_TYPE_USBC) && label == "hdmiinputConnectionStatus")
    {
        static_cast<void>(m_Engine.UpdateVar("inputselectionActiveInputStatus", UNIT_WIDE, status));
    }
    else if (primary == INPUT_TYPE_IP_STREAM && label == "ipmxinputConnectionStatus")
    {
        const InputIpGroup_e group = GetInputIpGroup(m_Config.ipGroup);
        if ((instance == IPMX_VIDEO_ROW && group == INPUT_IP_GROUP_IPMX) ||
            (instance == AVC_HEVC_VIDEO_ROW && group == INPUT_IP_GROUP_AVC_HEVC))
        {
            static_cast<void>(m_Engine.UpdateVar("inputselectionActiveInputStatus", UNIT_WIDE, status));
        }
        else if (instance == IPMX_VIDEO_ROW || instance == AVC_HEVC_VIDEO_ROW)
        {
            // Both groups' video rows report; the other group's notice is normal traffic.
            m_Log.debug("UpdateActiveSrcStatus: inst %s is not the row of input ip group %u",
                        instance.ToString().c_str(), m_Config.ipGroup);
        }
        else
        {
            m_Log.warn("UpdateActiveSrcStatus: unsupport inst %s for input ip group %u",
                       instance.ToString().c_str(), m_Config.ipGroup);
        }
    }
}

// Looks up the current status when the selection changes, since the newly chosen input may have
// sent its last notice long before. UpdateActiveSrcStatusLocked then follows later changes.
std::string InputController::GetActiveSrcStatusLocked()
{
    const uint32_t primary = m_Config.primary;
    if (primary == INPUT_TYPE_HDMI || primary == INPUT_TYPE_USBC)
    {
        return std::to_string(ReadUInt("hdmiinputConnectionStatus", HDMI_INPUT));
    }
    if (primary == INPUT_TYPE_IP_STREAM)
    {
        const InputIpGroup_e group = GetInputIpGroup(m_Config.ipGroup);
        // Groups other than H.264/H.265 fall back to the IPMX row, so an unset group reads that
        // one. The reference stays valid because both rows are file constants.
        const CSF::COid& row = group == INPUT_IP_GROUP_AVC_HEVC ? AVC_HEVC_VIDEO_ROW : IPMX_VIDEO_ROW;
        return std::to_string(ReadUInt("ipmxinputConnectionStatus", row));
    }
    // An input type without a connection status, for instance the test generator, reports
    // LOCK_NONE. UpdateStatus does not treat that as a lost input.
    return std::to_string(LOCK_NONE);
}

// The periodic job on the schedule's thread. It works from a snapshot of the selection, so a
// change made while it runs shows up in the next run.
void InputController::UpdateStatus()
{
    uint32_t active = 0;
    bool testMode = false;
    {
        // The lock covers just this copy. The many engine reads and the FPGA writes below run
        // without it and do not hold up notices or writes.
        std::lock_guard<std::mutex> lock(m_Mutex);
        active = m_Active == 1 ? m_Config.primary : m_Config.secondary;
        testMode = m_TestModeEnable == ENABLE_ENABLED;
    }
    static_cast<void>(m_Engine.UpdateVar("inputselectionActiveSrc", UNIT_WIDE, std::to_string(active)));

    Picture_t picture = GetActivePicture(active, testMode);
    // A receiver that lost its input shows the idle picture with the CTA-861 timing.
    if (m_UnitMode == UNIT_MODE_RECEIVER &&
        ReadUInt("inputselectionActiveInputStatus", UNIT_WIDE) == static_cast<uint32_t>(LOCK_UNLOCKED))
    {
        picture = {DISPLAY_TYPE_3840X2160P60, VIDEO_TIMING_STANDARD_CTA861, VIDEO_CHROMA_FORMAT_422,
                   VIDEO_COLOR_DEPTH_10};
    }
    // The FPGA is programmed when the picture differs from the previous run's, not every 200 ms.
    // The variables below are updated on each run regardless.
    if (picture != m_LastPicture)
    {
        m_LastPicture = picture;
        SetVideoInputPicture(picture);
        // The clock divider is derived from format and timing standard, so it is skipped when
        // there is no format to look up.
        if (m_UnitMode == UNIT_MODE_TRANSMITTER && picture.format != DISPLAY_TYPE_NONE)
        {
            m_VideoInputFpga.SetVideoClockCfg(
                IpmxCommon::GetVideoClockInfo(picture.format, picture.timingStandard).clockDivider);
        }
    }
    const std::pair<const char*, uint32_t> values[] = {
        {"inputselectionActiveVideoFormat", static_cast<uint32_t>(picture.format)},
        {"inputselectionActiveVideoTimingStandard", static_cast<uint32_t>(picture.timingStandard)},
        {"inputselectionActiveVideoChromaFormat", static_cast<uint32_t>(picture.chromaFormat)},
        {"inputselectionActiveVideoColorDepth", static_cast<uint32_t>(picture.colorDepth)},
    };
    for (const auto& [name, value] : values)
    {
        static_cast<void>(m_Engine.UpdateVar(name, UNIT_WIDE, std::to_string(value)));
    }
    UpdateAudioStatus();
}

// Collects the picture from the engine's variables. Test mode takes precedence over the input
// type, and an input type without picture variables gets a fixed 3840x2160p60 picture.
InputController::Picture_t InputController::GetActivePicture(uint32_t active, bool testMode)
{
    auto read = [this](const char* name, const CSF::COid& instance) { return ReadUInt(name, instance); };
    Picture_t picture;
    if (testMode)
    {
        const bool transmitter = m_UnitMode == UNIT_MODE_TRANSMITTER;
        picture.format = static_cast<DisplayType_e>(
            read(transmitter ? "testmodeencodeVideoFormat" : "testmodedecodeVideoFormat", TEST_MODE));
        picture.chromaFormat = static_cast<VideoChromaFormat_e>(read(
            transmitter ? "testmodeencodeVideoChromaFormat" : "testmodedecodeVideoChromaFormat", TEST_MODE));
        picture.colorDepth = static_cast<VideoColorDepth_e>(
            read(transmitter ? "testmodeencodeVideoColorDepth" : "testmodedecodeVideoColorDepth", TEST_MODE));
        // The test mode variables supply format, chroma and depth, but the timing standard still
        // comes from the active input: the decoder for an IP stream, the HDMI input for anything
        // else.
        picture.timingStandard = static_cast<VideoTimingStandard_e>(
            active == INPUT_TYPE_IP_STREAM ? read("videodecodeNativeTimingStandard", DECODER)
                                           : read("hdmiinputVideoTimingStandard", HDMI_INPUT));
        return picture;
    }
    VideoChromaFormat_e chroma = VIDEO_CHROMA_FORMAT_NONE;
    VideoColorDepth_e depth = VIDEO_COLOR_DEPTH_NONE;
    if (active == INPUT_TYPE_HDMI || active == INPUT_TYPE_USBC)
    {
        picture.format = static_cast<DisplayType_e>(read("hdmiinputVideoFormat", HDMI_INPUT));
        picture.timingStandard =
            static_cast<VideoTimingStandard_e>(read("hdmiinputVideoTimingStandard", HDMI_INPUT));
        chroma = static_cast<VideoChromaFormat_e>(read("hdmiinputVideoChromaFormat", HDMI_INPUT));
        depth = static_cast<VideoColorDepth_e>(read("hdmiinputVideoBitDepth", HDMI_INPUT));
    }
    else if (active == INPUT_TYPE_IP_STREAM)
    {
        picture.format = static_cast<DisplayType_e>(read("videodecodeNativeFormat", DECODER));
        picture.timingStandard =
            static_cast<VideoTimingStandard_e>(read("videodecodeNativeTimingStandard", DECODER));
        chroma = static_cast<VideoChromaFormat_e>(read("videodecodeNativeChromaFormat", DECODER));
        depth = static_cast<VideoColorDepth_e>(read("videodecodeNativeColorDepth", DECODER));
    }
    else
    {
        return {DISPLAY_TYPE_3840X2160P60, VIDEO_TIMING_STANDARD_CTA_INTERLACED, VIDEO_CHROMA_FORMAT_422,
                VIDEO_COLOR_DEPTH_10};
    }
    // The chroma and depth read from a real input are translated together before use. The test
    // mode and fixed pictures return earlier and skip this step.
    CommonInterface::GetTranslateInputVideoChromaFormat(chroma, depth, picture.chromaFormat,
                                                        picture.colorDepth);
    return picture;
}

void InputController::SetVideoInputPicture(const Picture_t& picture)
{
    m_Log.debug(
        "SetVideoInputPicture: videoInputFormat = %d videoInputChromaFormat = %d videoInputColorDepth = %d "
        "videoInputTimingStd = %d",
        picture.format, picture.chromaFormat, picture.colorDepth, picture.timingStandard);
    // A picture with an unknown part leaves the picture registers as they are. The configuration
    // update after this block is requested either way.
    if (picture.format != DISPLAY_TYPE_NONE && picture.chromaFormat != VIDEO_CHROMA_FORMAT_NONE &&
        picture.colorDepth != VIDEO_COLOR_DEPTH_NONE)
    {
        IpmxCommon::VideoTimingInfo_t timing =
            IpmxCommon::GetVideoTimingInfo(picture.format, picture.timingStandard);
        // Packs two codes into one field, chroma in the low bits and depth from bit 4 up. A chroma
        // code of 1 with a depth code of 2 would give 0x21.
        timing.pixelFormat = IpmxCommon::GetTranslateChromaFormatValue(picture.chromaFormat) |
                             static_cast<uint32_t>(IpmxCommon::GetTranslateColorDepth(picture.colorDepth))
                                 << 4;
        m_VideoInputFpga.SetVideoPictureRegister(timing);
    }
    m_VideoInputFpga.SetVideoInputRegister(VideoInputFpgaHal::VIDEO_CFG_UPDATE);
}

// Starts from the defaults and lets the selected audio source override what it knows, so a source
// not handled below still publishes a complete set.
void InputController::UpdateAudioStatus()
{
    uint32_t sourceType = AUDIO_SOURCE_TYPE_PCM;
    uint32_t sampleRate = AUDIO_SAMPLE_RATE_48000;
    uint32_t bitDepth = AUDIO_BIT_DEPTH_24;
    uint32_t channels = AUDIO_DEFAULT_CHANNELS;
    uint32_t layout = AUDIO_CHANNEL_LAYOUT_STEREO;
    uint32_t layoutChannels = AUDIO_DEFAULT_CHANNELS;
    const uint32_t source = ReadUInt("inputselectionAudioSource", UNIT_WIDE);
    if (source == INPUT_AUDIO_SOURCE_HDMI)
    {
        sourceType = ReadUInt("hdmiinputAudioSourceType", HDMI_INPUT);
        const uint32_t hz = ReadUInt("hdmiinputAudioChannelSamples", HDMI_INPUT);
        // The HDMI input reports a rate in Hz while the published value is a code. 0 Hz means
        // nothing was measured and stays 0 instead of being translated.
        sampleRate = hz == 0 ? 0 : static_cast<uint32_t>(IpmxCommon::GetTranslateAudioSampleRate(hz));
        bitDepth = ReadUInt("hdmiinputAudioBitDepth", HDMI_INPUT);
        channels = ReadUInt("hdmiinputAudioChannelNumber", HDMI_INPUT);
        layoutChannels = ReadUInt("hdmiinputAudioChannelNumberLayout", HDMI_INPUT);
        layout = ReadUInt("hdmiinputAudioChannelLayout", HDMI_INPUT);
    }
    else if (source == INPUT_AUDIO_SOURCE_DANTE)
    {
        // Dante supplies rate and channel count; source type, bit depth and layout keep the
        // defaults.
        sampleRate = ReadUInt("danteaudioinputSampleRate", CSF::COid(".1"));
        channels = ReadUInt("danteaudioinputChannels", CSF::COid(".1"));
        layoutChannels = channels;
    }
    else if (source == INPUT_AUDIO_SOURCE_IP_STREAM && m_UnitMode == UNIT_MODE_RECEIVER)
    {
        const CSF::COid stream(".1");
        sourceType = ReadUInt("st2110inputaudioMode", stream);
        sampleRate = ReadUInt("st2110inputaudioSampleRate", stream);
        bitDepth = ReadUInt("st2110inputaudioBitDepth", stream);
        layout = ReadUInt("st2110inputaudioChannelLayout", stream);
        const auto code = static_cast<AudioChannelLayout_e>(layout);
        layoutChannels = static_cast<uint32_t>(CommonInterface::GetTranslateAudioChannelNumberLayout(code));
        // Compressed and high-bit-rate streams carry the layout's channels as they are.
        channels = sourceType == 2 || sourceType == 4
                       ? layoutChannels
                       : static_cast<uint32_t>(CommonInterface::GetTranslateAudioChannelNumber(code));
    }
    const std::pair<const char*, uint32_t> values[] = {
        {"inputselectionAudioSourceType", sourceType},
        {"inputselectionAudioSampleRate", sampleRate},
        {"inputselectionAudioBitDepth", bitDepth},
        {"inputselectionAudioChannelNumber", channels},
        {"inputselectionAudioChannelLayout", layout},
        {"inputselectionAudioChannelNumberLayout", layoutChannels},
    };
    for (const auto& [name, value] : values)
    {
        static_cast<void>(m_Engine.UpdateVar(name, UNIT_WIDE, std::to_string(value)));
    }
}

// Returns null for another input type or an index past the end. The object stays owned by
// m_GeneratorInputs, so callers must not keep or delete the pointer.
GeneratorInput* InputController::FindGenerator(InputType_e type, uint64_t index) const
{
    if (type != INPUT_TYPE_TEST_GENERATOR || index >= m_GeneratorInputs.size())
    {
        m_Log.debug("FindGenerator(): no flow input of type %d index %llu", static_cast<int>(type),
                    static_cast<unsigned long long>(index));
        return nullptr;
    }
    return m_GeneratorInputs[index].get();
}

bool InputController::SubscribeFlow(InputType_e type, uint64_t index, const FlowReceiver_t& receiver)
{
    GeneratorInput* generator = FindGenerator(type, index);
    if (generator == nullptr)
    {
        return false;
    }
    // Attached before the generator is enabled, so the receiver is in place when the flow starts.
    // If enabling fails it is detached again, and false leaves no subscription behind.
    generator->SubscribeFlow(receiver);
    if (!generator->Enable())
    {
        generator->UnsubscribeFlow(receiver);
        return false;
    }
    return true;
}

// The reverse of SubscribeFlow: stop first, then detach. On false from a failed stop the receiver
// is still attached, so its owner must keep it alive.
bool InputController::UnsubscribeFlow(InputType_e type, uint64_t index, const FlowReceiver_t& receiver)
{
    GeneratorInput* generator = FindGenerator(type, index);
    if (generator == nullptr)
    {
        return false;
    }
    // A receiver detached while the generator still sends could be called after its owner
    // let it go: it stays attached when the generator could not be stopped.
    if (!generator->Disable())
    {
        return false;
    }
    generator->UnsubscribeFlow(receiver);
    return true;
}

void InputController::SubscribeStreamChanged(const XP::CFunctor<void()>& functor)
{
    // Key 1 is the H.264/H.265 group, which exists only when the build supports it. Without it the
    // functor is not kept and the caller learns nothing except through the debug log.
    auto found = m_IpmxInputs.find(1);
    if (found == m_IpmxInputs.end())
    {
        m_Log.debug("SubscribeStreamChanged(): no IP group 2 stream input");
        return;
    }
    found->second->SubscribeStreamChanged(functor);
}

void InputController::UnsubscribeStreamChanged(const XP::CFunctor<void()>& functor)
{
    // Mirrors SubscribeStreamChanged, so calling it in a build without the group is harmless:
    // there was nothing to remove.
    auto found = m_IpmxInputs.find(1);
    if (found == m_IpmxInputs.end())
    {
        m_Log.debug("UnsubscribeStreamChanged(): no IP group 2 stream input");
        return;
    }
    found->second->UnsubscribeStreamChanged(functor);
}
