/*
 * Client settings (ExecuteOp) and input changes (HandleEvent) arrive as engine callbacks and reach
 * an encoder through Forward, which raises that group's flag in m_Changed but commits nothing.
 * HandleCsfEvent looks for raised flags and posts ApplyUpdates, which commits the flagged
 * encoders, clears their flags and starts UpdateStatus, which then keeps re-posting itself. At
 * startup SetupEncoder feeds the stored values through the same setters, so the first
 * configuration and later changes share one path. m_Mutex covers setters, commit and status
 * reading; it is released before HandleEvent asks for a commit and before the bit rate subscribers
 * are called.
 */
#include "codec/EncoderController.h"

#include <log4cpp/Category.hh>

#include "audio/AudioEncoderService.h"
#include "codec/AvcHevcEncoder.h"
#include "codec/IpmxEncoder.h"
#include "csf/COpS.h"
#include "csf/CServerDataEngine.h"
#include "csfserver/CCsfServer.h"
#include "server/CommonInterface.h"
#include "server/DiscoverFeatures.h"
#include "xp/Str.h"

namespace
{
const char* const ENCODE_GROUP = "VideoEncode";
// The table below keeps the addresses of these two OIDs, so they must stay objects of static
// lifetime.
const CSF::COid INPUT_SELECTION(".0");
const CSF::COid HDMI_INPUT(".1");

// In the order they are subscribed.
const std::pair<const char*, const CSF::COid*> ENCODE_WATCHED[] = {
    {"inputselectionActiveVideoFormat", &INPUT_SELECTION},
    {"inputselectionActiveVideoTimingStandard", &INPUT_SELECTION},
    {"inputselectionActiveVideoChromaFormat", &INPUT_SELECTION},
    {"inputselectionActiveVideoColorDepth", &INPUT_SELECTION},
    {"hdmiinputVideoColorimetry", &HDMI_INPUT},
};
}  // namespace

// Not reset by the constructor: a controller built later in the same process compares its first
// rate with the one reported before. From the initial 0, the first report comes once the rate
// reaches 1 000 000 bit/s.
std::atomic<uint32_t> EncoderController::s_ReportedBitrate{0};

// An input change that arrives before SetupEncoders takes m_Mutex finds no encoder and raises no
// flag; SetupEncoder reads the input values afterwards. One that arrives during the setup waits
// for the lock and is applied on top.
EncoderController::EncoderController(const CSF::COid& instance, CSF::CCsfServer& server,
                                     XP::CSchedule& schedule, IpmxFpgaHal& ipmxFpga)
    : m_Log(log4cpp::Category::getInstance("qvl.EncoderController")),
      m_Server(server),
      m_Engine(server.GetDataEngine()),
      m_Schedule(schedule),
      m_Hal(ipmxFpga),
      m_Instance(instance)
{
    // Read before the registration below, because HandleCsfEvent tests it and may be called as
    // soon as the handler is known to the server.
    m_UnitMode = CommonInterface::GetUnitMode(m_Engine, m_Log);
    m_Log.debug("EncoderController(): instance %s, unit mode %d", m_Instance.ToString().c_str(),
                static_cast<int>(m_UnitMode));
    if (m_UnitMode != UNIT_MODE_TRANSMITTER)
    {
        // m_Encoders stays empty from here on. ExecuteOp, GetHdr10MetaSubscriber and
        // RestartVcuStreamGop look their group up before using it, so they cope with that.
        return;
    }
    // A refused registration or subscription is logged by the engine; the controller runs on.
    static_cast<void>(m_Server.RegCsfEventHandler(this));
    // A new watched input needs a row in this table, a branch in HandleEvent and a first read in
    // SetupEncoder. The destructor walks the same table and needs no change.
    for (const auto& [name, watched] : ENCODE_WATCHED)
    {
        static_cast<void>(m_Engine.SubscribeVar(name, this, watched->ToString()));
    }
    SetupEncoders();
}

EncoderController::~EncoderController()
{
    // In the other modes the constructor returned before it registered anything, so there is
    // nothing to undo.
    if (m_UnitMode == UNIT_MODE_TRANSMITTER)
    {
        for (const auto& [name, watched] : ENCODE_WATCHED)
        {
            static_cast<void>(m_Engine.UnsubscribeVar(name, this, watched->ToString()));
        }
        m_Engine.ForgetHandler(this);
    }
    // Done without m_Mutex: the schedule's thread has already stopped, so UpdateStatus cannot post
    // another run behind this cancel.
    m_StatusEvent.Cancel();
    m_UpdateVars.Clear();
    m_AudioEncoder.reset();
    m_Encoders.clear();
    m_Log.debug("~EncoderController()");
}

// Instances count from 1 and AV groups from 0: group 0 gives ".1", group 1 gives ".2". ExecuteOp
// does the reverse, so the two must change together.
CSF::COid EncoderController::InstanceOf(AVGroup_e group)
{
    return CSF::COid(std::vector<uint32_t>{static_cast<uint32_t>(group) + 1});
}

// Callers cast the result straight to an enum without a range check. The uses in this class run
// with m_Mutex held, either from SetupEncoder or from a Settings() forwarder.
uint32_t EncoderController::ReadUInt(const std::string& name, const CSF::COid& instance) const
{
    return m_Engine.GetVar(CSF::CDataEngine::DB_AUTH_USER, name, instance).Val().ToUInt32(0);
}

void EncoderController::SetupEncoders()
{
    // Needed even during construction, since the handler and the subscriptions are already active
    // and their callbacks read the same maps.
    std::lock_guard<std::mutex> lock(m_Mutex);
    DiscoverFeatures& features = DiscoverFeatures::Instance();
    if (features.IsFeatureSupported(DiscoverFeatures::FEATURE_IPMX))
    {
        // The order matters for each coder: the group has to exist before SetupEncoder reads and
        // publishes its variables, and the encoder has to be in the map before Forward looks it
        // up.
        static_cast<void>(m_Engine.CreateGroup(ENCODE_GROUP, m_JpegXsInstance, this));
        m_Encoders[AV_GROUP_JPEG_XS] = std::make_shared<IpmxEncoder>(m_Hal);
        // Creates the flag's entry already raised, so the first ApplyUpdates commits this encoder
        // even if the stored settings are all defaults.
        m_Changed[AV_GROUP_JPEG_XS] = true;
        SetupEncoder(AV_GROUP_JPEG_XS);
    }
    if (features.IsFeatureSupported(DiscoverFeatures::FEATURE_AVC_HEVC))
    {
        static_cast<void>(m_Engine.CreateGroup(ENCODE_GROUP, m_AvcHevcInstance, this));
        m_Encoders[AV_GROUP_AVC_HEVC] =
            std::make_shared<AvcHevcEncoder>(m_Server, m_Schedule, m_AvcHevcInstance);
        m_Changed[AV_GROUP_AVC_HEVC] = true;
        SetupEncoder(AV_GROUP_AVC_HEVC);
    }
    if (features.IsFeatureSupported(DiscoverFeatures::FEATURE_COMPRESSED_AUDIO))
    {
        // Kept outside m_Encoders, so the commit and status loops do not touch it. It gets the
        // controller's own instance instead of a coder's.
        m_AudioEncoder = std::make_shared<AudioEncoderService>(m_Server, m_Schedule, m_Instance);
    }
    // Not kept: the first commit always runs once.
    static_cast<void>(m_Schedule.AddEvent(XP::MakeFunctor(&EncoderController::ApplyUpdates, this), 0, false));
}

// SetupEncoder walks the whole table in order, while ExecuteOp picks one row by name, so a new
// setting needs only a row here. The lambdas capture nothing, which is what lets them convert to
// the plain function pointer in Setting_t; the controller therefore comes in as an argument. The
// table is built on the first call and shared afterwards.
const std::vector<EncoderController::Setting_t>& EncoderController::Settings()
{
    using C = EncoderController;
    using G = AVGroup_e;
    using P = CSF::CParam;
    // The two halves of the manual format: the engine stores a transaction before its operations
    // reach the owner, so the other half reads its value from this same transaction when it
    // writes both.
    static const std::vector<Setting_t> settings = {
        {"videoencodeState",
         [](C& c, G g, const P& v) { c.SetState(g, static_cast<Enable_e>(v.ToUInt32(0))); }},
        {"videoencodeCodec",
         [](C& c, G g, const P& v) { c.SetCodec(g, static_cast<VideoCodec_e>(v.ToUInt32(0))); }},
        {"videoencodeColorMode",
         [](C& c, G g, const P& v) { c.SetColorMode(g, static_cast<VideoColorMode_e>(v.ToUInt32(0))); }},
        {"videoencodeChromaFormat", [](C& c, G g, const P& v)
         { c.SetChromaFormat(g, static_cast<VideoChromaFormat_e>(v.ToUInt32(0))); }},
        {"videoencodeColorDepth",
         [](C& c, G g, const P& v) { c.SetColorDepth(g, static_cast<VideoColorDepth_e>(v.ToUInt32(0))); }},
        {"videoencodeBitrateMode",
         [](C& c, G g, const P& v) { c.SetBitrateMode(g, static_cast<VideoBitrateMode_e>(v.ToUInt32(0))); }},
        {"videoencodeProfileMode",
         [](C& c, G g, const P& v) { c.SetProfileMode(g, static_cast<VideoProfileMode_e>(v.ToUInt32(0))); }},
        {"videoencodeTicoBpp",
         [](C& c, G g, const P& v) { c.SetBitsPerPixel(g, static_cast<VideoBpp_e>(v.ToUInt32(0))); }},
        {"videoencodeFormatMode",
         [](C& c, G g, const P& v) { c.SetFormatMode(g, static_cast<ModeAutoManual_e>(v.ToUInt32(0))); }},
        {"videoencodeManualResolution",
         [](C& c, G g, const P& v)
         {
             // If a transaction writes both halves, this row and the next each compute the same
             // pair, and the second call sets the same format again. If only the resolution is
             // written, it is combined with the frame rate already stored. The replay in
             // SetupEncoder also passes through both rows.
             c.SetManualFormat(
                 g, IpmxCommon::GetTranslateVideoFormat(static_cast<VideoResolution_e>(v.ToUInt32(0)),
                                                        static_cast<VideoFrameRate_e>(c.ReadUInt(
                                                            "videoencodeManualFrameRate", InstanceOf(g)))));
         }},
        {"videoencodeManualFrameRate",
         [](C& c, G g, const P& v)
         {
             c.SetManualFormat(
                 g, IpmxCommon::GetTranslateVideoFormat(static_cast<VideoResolution_e>(c.ReadUInt(
                                                            "videoencodeManualResolution", InstanceOf(g))),
                                                        static_cast<VideoFrameRate_e>(v.ToUInt32(0))));
         }},
        {"videoencodeBitrate", [](C& c, G g, const P& v) { c.SetBitrate(g, v.ToInt32(0)); }},
    };
    return settings;
}

// The client's settings go in first and the input second, each through the setters used later at
// run time. An input that reads as 0 is published, but the encoder keeps what it was built with
// for that value.
void EncoderController::SetupEncoder(AVGroup_e group)
{
    m_Log.debug("%s(%u)", "SetupEncoder", static_cast<unsigned>(group));
    const CSF::COid instance = InstanceOf(group);
    for (const Setting_t& setting : Settings())
    {
        setting.forward(*this, group,
                        m_Engine.GetVar(CSF::CDataEngine::DB_AUTH_USER, setting.name, instance).Val());
    }

    // The results of these five calls are dropped because no commit has to be requested here: the
    // flag is already raised, and SetupEncoders posts the first commit itself.
    static_cast<void>(UpdateInputFormat(
        group, static_cast<DisplayType_e>(ReadUInt("inputselectionActiveVideoFormat", INPUT_SELECTION))));
    static_cast<void>(
        UpdateInputTimingStd(group, static_cast<VideoTimingStandard_e>(ReadUInt(
                                        "inputselectionActiveVideoTimingStandard", INPUT_SELECTION))));
    static_cast<void>(
        UpdateInputChromaFormat(group, static_cast<VideoChromaFormat_e>(ReadUInt(
                                           "inputselectionActiveVideoChromaFormat", INPUT_SELECTION))));
    static_cast<void>(UpdateInputColorDepth(
        group,
        static_cast<VideoColorDepth_e>(ReadUInt("inputselectionActiveVideoColorDepth", INPUT_SELECTION))));
    // The colorimetry is read from the HDMI input's instance ".1"; the four values above come from
    // the input selection at ".0".
    static_cast<void>(UpdateInputColorimetry(
        group, static_cast<Colorimetry_e>(ReadUInt("hdmiinputVideoColorimetry", HDMI_INPUT))));
}

// The forwarders: the encoder takes or ignores the value; the group commits either way.
template <typename T>
void EncoderController::Forward(AVGroup_e group, void (VideoEncoder::*setter)(T), T value)
{
    (m_Encoders.at(group).get()->*setter)(value);
    // A group without an encoder never gets here: at() above throws std::out_of_range first, so
    // operator[] cannot add a flag that belongs to no encoder.
    m_Changed[group] = true;
}

// In these wrappers T is deduced from both the setter's parameter and the value, so the two types
// must match exactly; a mismatch does not compile instead of being converted silently.
void EncoderController::SetCodec(AVGroup_e group, VideoCodec_e value)
{
    Forward(group, &VideoEncoder::SetCodec, value);
}

// Carries what the source delivers. The client's choice goes through SetChromaFormat, and the
// encoder receives the two as separate values; the colour depth is split the same way.
void EncoderController::SetInputChromaFormat(AVGroup_e group, VideoChromaFormat_e value)
{
    Forward(group, &VideoEncoder::SetInputChromaFormat, value);
}

void EncoderController::SetInputColorDepth(AVGroup_e group, VideoColorDepth_e value)
{
    Forward(group, &VideoEncoder::SetInputColorDepth, value);
}

void EncoderController::SetColorMode(AVGroup_e group, VideoColorMode_e value)
{
    Forward(group, &VideoEncoder::SetColorMode, value);
}

void EncoderController::SetChromaFormat(AVGroup_e group, VideoChromaFormat_e value)
{
    Forward(group, &VideoEncoder::SetChromaFormat, value);
}

void EncoderController::SetColorDepth(AVGroup_e group, VideoColorDepth_e value)
{
    Forward(group, &VideoEncoder::SetColorDepth, value);
}

void EncoderController::SetBitrateMode(AVGroup_e group, VideoBitrateMode_e value)
{
    Forward(group, &VideoEncoder::SetBitrateMode, value);
}

void EncoderController::SetProfileMode(AVGroup_e group, VideoProfileMode_e value)
{
    Forward(group, &VideoEncoder::SetProfileMode, value);
}

void EncoderController::SetBitsPerPixel(AVGroup_e group, VideoBpp_e value)
{
    Forward(group, &VideoEncoder::SetBitsPerPixel, value);
}

void EncoderController::SetBitrate(AVGroup_e group, int value)
{
    Forward(group, &VideoEncoder::SetBitrate, value);
}

// This setter, like those for the input's timing standard, chroma format and colour depth, is
// passed to UpdateInput by address, so its signature has to stay group first, then one value.
void EncoderController::SetInputFormat(AVGroup_e group, DisplayType_e value)
{
    Forward(group, &VideoEncoder::SetInputFormat, value);
}

void EncoderController::SetInputTimingStd(AVGroup_e group, VideoTimingStandard_e value)
{
    Forward(group, &VideoEncoder::SetInputTimingStd, value);
}

void EncoderController::SetInputColorimetery(AVGroup_e group, Colorimetry_e value)
{
    Forward(group, &VideoEncoder::SetInputColorimetery, value);
}

void EncoderController::SetFormatMode(AVGroup_e group, ModeAutoManual_e value)
{
    Forward(group, &VideoEncoder::SetFormatMode, value);
}

// Takes the combined format, not one of its halves. Both manual rows in Settings() end here.
void EncoderController::SetManualFormat(AVGroup_e group, DisplayType_e value)
{
    Forward(group, &VideoEncoder::SetManualFormat, value);
}

// The encoder takes a bool, so any code other than ENABLE_ENABLED, unknown ones included, arrives
// as false.
void EncoderController::SetState(AVGroup_e group, Enable_e state)
{
    Forward(group, &VideoEncoder::SetState, state == ENABLE_ENABLED);
}

// Publishing comes before the test for 0, so clients see the input disappear while the encoder
// keeps its last valid value. For example, a format going from 5 to 0 publishes "0" and returns
// false, and the encoder still holds 5. std::to_string and the comparison with 0 need T to be an
// unscoped enum or a number.
template <typename T>
bool EncoderController::UpdateInput(AVGroup_e group, const char* name, T value,
                                    void (EncoderController::*forward)(AVGroup_e, T))
{
    static_cast<void>(m_Engine.UpdateVar(name, InstanceOf(group), std::to_string(value)));
    if (value == 0)
    {
        return false;
    }
    (this->*forward)(group, value);
    return true;
}

// Calls the per-group update for each encoder and combines the answers. Without encoders the
// result is true; the commit HandleEvent then asks for finds no raised flag and posts nothing.
template <typename T>
bool EncoderController::UpdateEncoders(bool (EncoderController::*update)(AVGroup_e, T), T value)
{
    bool all = true;
    for (const auto& [group, encoder] : m_Encoders)
    {
        // The call stands left of && so that it is made even after an earlier false. The other way
        // round, one encoder's false would keep the value from the encoders after it.
        all = (this->*update)(group, value) && all;
    }
    return all;
}

bool EncoderController::UpdateInputFormat(AVGroup_e group, DisplayType_e format)
{
    return UpdateInput(group, "videoencodeInputFormat", format, &EncoderController::SetInputFormat);
}

bool EncoderController::UpdateInputTimingStd(AVGroup_e group, VideoTimingStandard_e standard)
{
    return UpdateInput(group, "videoencodeInputTimingStandard", standard,
                       &EncoderController::SetInputTimingStd);
}

bool EncoderController::UpdateInputChromaFormat(AVGroup_e group, VideoChromaFormat_e chroma)
{
    return UpdateInput(group, "videoencodeInputChromaFormat", chroma,
                       &EncoderController::SetInputChromaFormat);
}

bool EncoderController::UpdateInputColorDepth(AVGroup_e group, VideoColorDepth_e depth)
{
    return UpdateInput(group, "videoencodeInputColorDepth", depth, &EncoderController::SetInputColorDepth);
}

bool EncoderController::UpdateInputColorimetry(AVGroup_e group, Colorimetry_e colorimetry)
{
    // Not published: the input tables carry the colorimetry themselves.
    if (colorimetry == 0)
    {
        return false;
    }
    // Goes straight to the setter, because UpdateInput would also publish the value. The rule for
    // 0 is the same: the encoder keeps the colorimetry it had.
    SetInputColorimetery(group, colorimetry);
    return true;
}

bool EncoderController::UpdateEncodersInputFormat(DisplayType_e format)
{
    return UpdateEncoders(&EncoderController::UpdateInputFormat, format);
}

bool EncoderController::UpdateEncodersInputTimingStd(VideoTimingStandard_e standard)
{
    return UpdateEncoders(&EncoderController::UpdateInputTimingStd, standard);
}

bool EncoderController::UpdateEncodersInputChromaFormat(VideoChromaFormat_e chroma)
{
    return UpdateEncoders(&EncoderController::UpdateInputChromaFormat, chroma);
}

bool EncoderController::UpdateEncodersInputColorDepth(VideoColorDepth_e depth)
{
    return UpdateEncoders(&EncoderController::UpdateInputColorDepth, depth);
}

bool EncoderController::UpdateEncodersInputColorimetry(Colorimetry_e colorimetry)
{
    static_cast<void>(UpdateEncoders(&EncoderController::UpdateInputColorimetry, colorimetry));
    // Depends on the value alone. With no encoder and a colorimetry of 0 this gives false, where
    // the combined result of UpdateEncoders would be true.
    return colorimetry != 0;
}

// Handles one operation of a client's transaction. It only passes the value on and raises the
// flag, so a transaction with several settings is normally committed together when HandleCsfEvent
// sees it finished.
void EncoderController::ExecuteOp(CSF::COpS& op, CSF::CTxnS& /*txn*/, CSF::CServerDataEngine& /*engine*/)
{
    const std::string& label = op.Label();
    const CSF::COid& instance = op.Instance();
    // ".1" gives group 0 and ".2" gives group 1. The signed cast makes an instance of ".0" come
    // out as -1, for which no encoder is stored, so the operation is dropped below.
    const auto group = static_cast<AVGroup_e>(static_cast<int32_t>(instance[0]) - 1);
    m_Log.debug("%s %s encoder index %d", "ExecuteOp", label.c_str(), static_cast<int>(group));

    std::lock_guard<std::mutex> lock(m_Mutex);
    if (m_Encoders.count(group) == 0)
    {
        // A row whose coder this unit does not have (".2" without the H.264/H.265 feature).
        m_Log.debug("ExecuteOp: no encoder for %s at %s", label.c_str(), instance.ToString().c_str());
        return;
    }
    // A label without a row falls through the loop: nothing is forwarded and no flag is raised.
    for (const Setting_t& setting : Settings())
    {
        if (label == setting.name)
        {
            setting.forward(*this, group, op.Value());
            return;
        }
    }
}

// Called by the engine at the end of a transaction and by HandleEvent after an input change. It
// locks m_Mutex itself, so a caller must not hold it.
void EncoderController::HandleCsfEvent(CSF::CsfEvent_e event)
{
    if (event != CSF::ICsfHandler::TransactionDone || m_UnitMode != UNIT_MODE_TRANSMITTER)
    {
        return;
    }
    std::lock_guard<std::mutex> lock(m_Mutex);
    // The flags are only read here. ApplyUpdates clears them, so a flag stays raised until its
    // encoder has been committed.
    bool changed = false;
    for (const auto& [group, flag] : m_Changed)
    {
        changed = changed || flag;
    }
    if (changed)
    {
        // Drops the waiting status run, since ApplyUpdates posts a new one right after the commit
        // and the values published then already follow the new configuration.
        m_StatusEvent.Cancel();
        // Not kept: a second copy finds the flags clear and only re-posts the status run.
        static_cast<void>(
            m_Schedule.AddEvent(XP::MakeFunctor(&EncoderController::ApplyUpdates, this), 0, false));
    }
}

// Takes a changed input value to all encoders. The label alone selects the branch; the instance is
// only logged, because no watched name occurs twice in ENCODE_WATCHED.
void EncoderController::HandleEvent(const std::string& label, const CSF::COid& instance,
                                    const std::string& oldVal, const std::string& newVal,
                                    const CSF::CParam& /*param*/)
{
    m_Log.debug("%s label %s, inst %s, oldVal %s, newVal %s", "HandleEvent", label.c_str(),
                instance.ToString().c_str(), oldVal.c_str(), newVal.c_str());
    const auto value = XP::Str::FromStr<int32_t>(newVal);
    // Stays false for an unknown label and for a value of 0, so losing the source publishes the 0
    // but leaves the running configuration as it is.
    bool commit = false;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        if (label == "inputselectionActiveVideoFormat")
        {
            commit = UpdateEncodersInputFormat(static_cast<DisplayType_e>(value));
        }
        else if (label == "inputselectionActiveVideoTimingStandard")
        {
            commit = UpdateEncodersInputTimingStd(static_cast<VideoTimingStandard_e>(value));
        }
        else if (label == "hdmiinputVideoColorimetry")
        {
            commit = UpdateEncodersInputColorimetry(static_cast<Colorimetry_e>(value));
        }
        else if (label == "inputselectionActiveVideoChromaFormat")
        {
            commit = UpdateEncodersInputChromaFormat(static_cast<VideoChromaFormat_e>(value));
        }
        else if (label == "inputselectionActiveVideoColorDepth")
        {
            commit = UpdateEncodersInputColorDepth(static_cast<VideoColorDepth_e>(value));
        }
    }
    if (commit)
    {
        // Must stay outside the block above: HandleCsfEvent locks m_Mutex again, and a std::mutex
        // locked twice by one thread deadlocks or worse.
        HandleCsfEvent(CSF::ICsfHandler::TransactionDone);
    }
}

// Commits on the schedule's thread, so the engine's callbacks only post the work. The lock is held
// for all commits; a setting that arrives meanwhile waits, raises the flag again and is committed
// by the run its own transaction posts.
void EncoderController::ApplyUpdates()
{
    if (m_UnitMode != UNIT_MODE_TRANSMITTER)
    {
        m_Log.debug("%s Unit mode(%u) is not match", "ApplyUpdates", static_cast<unsigned>(m_UnitMode));
        return;
    }
    std::lock_guard<std::mutex> lock(m_Mutex);
    for (const auto& [group, encoder] : m_Encoders)
    {
        bool& changed = m_Changed[group];
        if (changed)
        {
            m_Log.debug("commit config of encoder %d", static_cast<int>(group));
            encoder->CommitConfig();
            // Cleared under the same lock as the commit. Were the lock released in between, a
            // setter could raise the flag just before this line and its change would never be
            // committed.
            changed = false;
        }
    }
    // HandleCsfEvent has cancelled already, but an UpdateStatus that was waiting for the lock may
    // have posted itself again since then. Without this second cancel, two self-repeating status
    // runs could go on side by side.
    m_StatusEvent.Cancel();
    // The delay of 0 publishes the result of the commit at once instead of up to 2000 ms later;
    // UpdateStatus then keeps the period going.
    m_StatusEvent = m_Schedule.AddEvent(XP::MakeFunctor(&EncoderController::UpdateStatus, this), 0, false);
}

// One pass over the encoders, followed by posting the next pass. Variables are updated under the
// lock, whereas the JPEG XS rate is copied to a local so that its subscribers can be called after
// the lock is gone.
void EncoderController::UpdateStatus()
{
    uint32_t jpegXsBitrate = 0;
    bool haveJpegXs = false;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        for (const auto& [group, encoder] : m_Encoders)
        {
            VideoEncoder::Status_t status;
            encoder->GetStatus(status);
            const CSF::COid instance = InstanceOf(group);
            auto publish = [this, &instance](const char* name, const std::string& value)
            { static_cast<void>(m_Engine.UpdateVar(name, instance, value)); };
            publish("videoencodeStatus", std::to_string(status.status));
            publish("videoencodeInBitrateStatus", std::to_string(status.inBitrate));
            publish("videoencodeOutBitrateStatus", std::to_string(status.outBitrate));
            publish("videoencodeOutputFormat", std::to_string(status.outputFormat));
            publish("videoencodeOutputTimingStandard", std::to_string(status.outputTimingStd));
            publish("videoencodeOutputChromaFormat", std::to_string(status.outputChromaFormat));
            publish("videoencodeOutputColorDepth", std::to_string(status.outputColorDepth));
            publish("videoencodeOutputProfile", status.outputProfile);
            publish("videoencodeOutputLevel", status.outputLevel);
            publish("videoencodeOutputSublevel", status.outputSublevel);
            publish("videoencodeOutputMeasuredClock", std::to_string(status.outputMeasuredClock));
            // Only this coder's rate goes on to the subscribers; the H.264/H.265 rate is visible
            // through its status variable alone.
            if (group == AV_GROUP_JPEG_XS)
            {
                haveJpegXs = true;
                jpegXsBitrate = status.outBitrate;
            }
        }
        // Each run is single and posts its successor, so the 2000 ms count from the end of the
        // publishing. The handle is stored under the lock because HandleCsfEvent cancels it from
        // the engine's thread.
        m_StatusEvent = m_Schedule.AddEvent(XP::MakeFunctor(&EncoderController::UpdateStatus, this),
                                            STATUS_PERIOD_MS, false);
    }
    // Outside the lock: the subscribers (the NMOS node) may call back into the controller.
    if (haveJpegXs)
    {
        ProcessVideoBitrate(jpegXsBitrate);
    }
}

// Compares with the last reported rate, not the last measured one, so slow drift adds up until it
// is reported. After a report at 5 000 000, a rate of 5 600 000 is held back, and 6 000 000 is
// reported and becomes the new reference.
void EncoderController::ProcessVideoBitrate(unsigned bitrate)
{
    const uint32_t last = s_ReportedBitrate.load();
    // Subtracts the smaller from the larger because the type is unsigned: from 5 000 000 down to 3
    // 000 000 must give 2 000 000, not a wrapped number.
    const uint32_t moved = bitrate > last ? bitrate - last : last - bitrate;
    if (moved < BITRATE_REPORT_STEP)
    {
        return;
    }
    // Stored before the subscribers are called, so the new reference already holds while they run.
    s_ReportedBitrate = bitrate;
    m_Log.debug("%s the output bitrate is %u -> %u", "ProcessVideoBitrate", last, bitrate);
    m_UpdateVars.Fire("videoencodeOutBitrateStatus", m_JpegXsInstance.ToString(), std::to_string(bitrate));
}

size_t EncoderController::SubscribeUpdateVars(const UpdateVarsFunctor_t& functor)
{
    return m_UpdateVars.Subscribe(functor);
}

size_t EncoderController::UnsubscribeUpdateVars(const UpdateVarsFunctor_t& functor)
{
    return m_UpdateVars.Unsubscribe(functor);
}

// Reads the map without m_Mutex, which works because the map is complete once the constructor
// ends. Either functor is bound to a plain pointer and keeps nothing alive, so the holder has to
// drop it before the controller is destroyed.
XP::CFunctor<void(const Hdr10Meta_t&)> EncoderController::GetHdr10MetaSubscriber()
{
    const auto found = m_Encoders.find(AV_GROUP_AVC_HEVC);
    if (found != m_Encoders.end())
    {
        if (auto* encoder = dynamic_cast<AvcHevcEncoder*>(found->second.get()))
        {
            return XP::MakeFunctor(&AvcHevcEncoder::ReceiveHdr10Meta, encoder);
        }
    }
    return XP::MakeFunctor(&EncoderController::ReceiveHdr10Meta, this);
}

// Reaches the encoder directly and raises no flag, so no commit follows from it.
void EncoderController::RestartVcuStreamGop()
{
    m_Log.debug("RestartVcuStreamGop()");
    const auto found = m_Encoders.find(AV_GROUP_AVC_HEVC);
    if (found == m_Encoders.end())
    {
        return;
    }
    // Held for the call: the encoder map keeps it anyway, but the call must not depend on that.
    const std::shared_ptr<VideoEncoder> held = found->second;
    if (auto* encoder = dynamic_cast<AvcHevcEncoder*>(held.get()))
    {
        encoder->RestartGop();
    }
    else
    {
        // SetupEncoders stores nothing but an AvcHevcEncoder under this group; the warning shows
        // that another kind of encoder has been put there.
        m_Log.warn("%s: expect VcuEncoder", "RestartVcuStreamGop");
    }
}

void EncoderController::ReceiveHdr10Meta(const Hdr10Meta_t& /*meta*/) {}
