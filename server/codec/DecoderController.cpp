/*
 * Turns engine values into decoder settings in two stages. Engine callbacks only record a value
 * and raise m_Changed; HandleCsfEvent then posts one delayed ApplyUpdates, which takes a snapshot
 * of all values, picks the decoder and pushes the whole set into it. ApplyUpdates also starts
 * UpdateStatus and, for JPEG XS, MonitorProcess, which both re-arm themselves and end on their own
 * once their decoder is disabled. The monitor judges by the status that UpdateStatus last stored.
 * The engine is called only while m_Mutex is free, and the decoder map has to be filled before the
 * first commit is posted.
 */
#include "codec/DecoderController.h"

#include <log4cpp/Category.hh>

#include "audio/AudioDecoderService.h"
#include "codec/AvcHevcDecoder.h"
#include "codec/IpmxDecoder.h"
#include "csf/CServerDataEngine.h"
#include "csfserver/CCsfServer.h"
#include "server/CommonInterface.h"
#include "server/DiscoverFeatures.h"
#include "xp/Str.h"

namespace
{

const char* const DECODE_GROUP = "VideoDecode";
const char* const STATUS = "videodecodeStatus";
const char* const MANUAL_RESOLUTION = "videodecodeManualResolution";
const char* const MANUAL_FRAME_RATE = "videodecodeManualFrameRate";
const CSF::COid UNIT_INSTANCE(".0");
const CSF::COid TEST_MODE_INSTANCE(".1");
// The first IPMX video receive row: the stream the JPEG XS decoder takes.
const CSF::COid IPMX_VIDEO_ROW(".1.1.1.1");

// The watched variables and their instances (null: the controller's own), in subscription
// order.
struct Watched_t
{
    const char* name;
    const CSF::COid* instance;
};

// Each name here has its own branch in HandleEvent. A variable added to only one of the two places
// is either never delivered or delivered and ignored.
const Watched_t DECODE_WATCHED[] = {
    {"inputselectionActiveSrc", &UNIT_INSTANCE},   {"inputselectionIpGroup", &UNIT_INSTANCE},
    {"videodecodeNativeFormat", nullptr},          {"videodecodeNativeTimingStandard", nullptr},
    {"videodecodeNativeChromaFormat", nullptr},    {"videodecodeNativeColorDepth", nullptr},
    {"testmodedecodeEnable", &TEST_MODE_INSTANCE},
};

// Used for both subscribing and unsubscribing, so that the destructor passes the engine exactly
// the instance text the constructor gave it.
std::string Pattern(const Watched_t& watched, const CSF::COid& own)
{
    return (watched.instance != nullptr ? *watched.instance : own).ToString();
}

}  // namespace

DecoderController::DecoderController(const CSF::COid& instance, CSF::CCsfServer& server,
                                     XP::CSchedule& schedule, IpmxFpgaHal& ipmxFpga)
    : CSF::IManagedEventSink("DecoderController"),
      m_Log(log4cpp::Category::getInstance("qvl.DecoderController")),
      m_Server(server),
      m_Engine(server.GetDataEngine()),
      m_Schedule(schedule),
      m_IpmxFpga(ipmxFpga),
      m_Instance(instance)
{
    // Read once and then fixed for the object's lifetime. The handlers and the destructor test it
    // to know whether anything was set up.
    m_UnitMode = CommonInterface::GetUnitMode(m_Engine, m_Log);
    m_Log.debug("DecoderController(): instance %s, unit mode %d", m_Instance.ToString().c_str(),
                static_cast<int>(m_UnitMode));
    if (m_UnitMode != UNIT_MODE_RECEIVER)
    {
        return;
    }
    static_cast<void>(server.RegCsfEventHandler(this));  // a refusal is logged by the engine
    static_cast<void>(
        m_Engine.CreateGroup(DECODE_GROUP, m_Instance, this, CSF::CParam(), CSF::CParam(), CSF::CParam()));
    // Gives the status a defined start value. UpdateStatus overwrites it only when a decoder is
    // chosen and enabled, which may never happen.
    static_cast<void>(m_Engine.UpdateVar(STATUS, m_Instance, "0"));
    for (const Watched_t& watched : DECODE_WATCHED)
    {
        static_cast<void>(m_Engine.SubscribeVar(watched.name, this, Pattern(watched, m_Instance)));
    }
    // Comes last because it posts the first commit, after which the schedule may call back into
    // this object.
    BuildDecoders();
}

DecoderController::~DecoderController()
{
    if (m_UnitMode == UNIT_MODE_RECEIVER)
    {
        {
            // The lock covers the event handles only and is released before the engine calls
            // below, in line with the rule that the engine is not called with m_Mutex held.
            std::lock_guard<std::mutex> lock(m_Mutex);
            CancelEvents();
        }
        for (const Watched_t& watched : DECODE_WATCHED)
        {
            static_cast<void>(m_Engine.UnsubscribeVar(watched.name, this, Pattern(watched, m_Instance)));
        }
        m_Engine.ForgetHandler(this);
    }
    // The decoders go after the handler is withdrawn from the engine. In the other unit modes the
    // map is empty and the pointer null, so both lines do nothing.
    m_Decoders.clear();
    m_AudioDecoder.reset();
    m_Log.debug("~DecoderController()");
}

DecoderController::Choice_e DecoderController::GetInputSource(InputType_e source, InputIpGroup_e group)
{
    // The source is tested first, so an IP group left over from an earlier selection has no effect
    // while another input is active.
    if (source != INPUT_TYPE_IP_STREAM)
    {
        return CHOICE_NONE;
    }
    return GetInputIpGroup(group) == INPUT_IP_GROUP_IPMX ? CHOICE_JPEG_XS : CHOICE_AVC_HEVC;
}

// Text that is not a number reads as 0, and callers cast the result to an enum without a range
// check. Call it without m_Mutex, as it goes to the engine.
uint32_t DecoderController::ReadUInt(const std::string& name, const CSF::COid& instance) const
{
    return m_Engine.GetVar(CSF::CDataEngine::DB_AUTH_USER, name, instance).Val().ToUInt32(0);
}

void DecoderController::CancelEvents()
{
    m_StatusEvent.Cancel();
    m_MonitorEvent.Cancel();
    m_CommitEvent.Cancel();
}

// Creates the decoders the unit's features allow, possibly none, then loads the stored values so
// that the first commit starts from the saved configuration instead of the defaults in Values_t.
void DecoderController::BuildDecoders()
{
    DiscoverFeatures& features = DiscoverFeatures::Instance();
    if (features.IsFeatureSupported(DiscoverFeatures::FEATURE_IPMX))
    {
        m_Decoders[AV_GROUP_JPEG_XS] = std::make_shared<IpmxDecoder>(m_IpmxFpga);
    }
    if (features.IsFeatureSupported(DiscoverFeatures::FEATURE_AVC_HEVC))
    {
        m_Decoders[AV_GROUP_AVC_HEVC] = std::make_shared<AvcHevcDecoder>(m_Server);
    }
    if (features.IsFeatureSupported(DiscoverFeatures::FEATURE_COMPRESSED_AUDIO))
    {
        m_AudioDecoder = std::make_shared<AudioDecoderService>(m_Server, m_Schedule, m_Instance);
    }
    // Collected in a local first, because the engine reads must happen without m_Mutex; the
    // finished set is then copied in under one short lock.
    Values_t values;
    values.decodeState = static_cast<Enable_e>(ReadUInt("videodecodeState", m_Instance));
    VideoDecoder::Settings_t& settings = values.settings;
    settings.nativeFormat = static_cast<DisplayType_e>(ReadUInt("videodecodeNativeFormat", m_Instance));
    settings.nativeTimingStd =
        static_cast<VideoTimingStandard_e>(ReadUInt("videodecodeNativeTimingStandard", m_Instance));
    settings.nativeChromaFormat =
        static_cast<VideoChromaFormat_e>(ReadUInt("videodecodeNativeChromaFormat", m_Instance));
    settings.nativeColorDepth =
        static_cast<VideoColorDepth_e>(ReadUInt("videodecodeNativeColorDepth", m_Instance));
    const auto resolution = static_cast<VideoResolution_e>(ReadUInt(MANUAL_RESOLUTION, m_Instance));
    const auto rate = static_cast<VideoFrameRate_e>(ReadUInt(MANUAL_FRAME_RATE, m_Instance));
    // The manual format has no variable of its own here: it is derived from the stored resolution
    // and frame rate, and ExecuteOp derives it again whenever either one changes.
    settings.manualFormat = IpmxCommon::GetTranslateVideoFormat(resolution, rate);
    settings.formatMode = static_cast<ModeAutoManual_e>(ReadUInt("videodecodeFormatMode", m_Instance));
    settings.outputChromaFormat =
        static_cast<VideoChromaFormat_e>(ReadUInt("videodecodeChromaFormat", m_Instance));
    settings.colorMode = static_cast<VideoColorMode_e>(ReadUInt("videodecodeColorMode", m_Instance));
    settings.outputColorDepth = static_cast<VideoColorDepth_e>(ReadUInt("videodecodeColorDepth", m_Instance));
    values.monitorEnable = static_cast<Enable_e>(ReadUInt("videodecodeMonitorEnable", m_Instance));
    values.testModeEnable = static_cast<Enable_e>(ReadUInt("testmodedecodeEnable", TEST_MODE_INSTANCE));
    values.activeSource = static_cast<InputType_e>(ReadUInt("inputselectionActiveSrc", UNIT_INSTANCE));
    values.ipGroup = static_cast<InputIpGroup_e>(ReadUInt("inputselectionIpGroup", UNIT_INSTANCE));

    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Values = values;
    // Posted directly with no delay, because HandleCsfEvent posts nothing while m_Changed is
    // false. ApplyUpdates does not need the flag to push the settings, only to start the monitor.
    m_CommitEvent = m_Schedule.AddEvent(XP::MakeFunctor(&DecoderController::ApplyUpdates, this), 0);
}

template <typename T>
void DecoderController::Record(T& member, uint32_t value)
{
    // The caller holds m_Mutex. The OR keeps the flag up when a changed value is followed by an
    // unchanged one in the same transaction; only ApplyUpdates lowers it.
    m_Changed |= StoreSetting(member, static_cast<T>(value));
}

// Records one operation and starts nothing. The commit follows from HandleCsfEvent at the end of
// the transaction, so a transaction that sets five values leads to one commit, not five.
void DecoderController::ExecuteOp(CSF::COpS& op, CSF::CTxnS& /*txn*/, CSF::CServerDataEngine& /*engine*/)
{
    const std::string& label = op.Label();
    m_Log.debug("ExecuteOp(): %s", label.c_str());
    if (m_UnitMode != UNIT_MODE_RECEIVER)
    {
        return;
    }
    // Set before the label is looked at, so an operation with a label that matches no branch below
    // is marked as executed too.
    op.MarkExecuted(true);
    const uint32_t value = op.Value().ToUInt32(0);
    // The partner of a manual resolution or frame rate as stored; read before the lock.
    uint32_t partner = 0;
    if (label == MANUAL_RESOLUTION)
    {
        partner = ReadUInt(MANUAL_FRAME_RATE, m_Instance);
    }
    else if (label == MANUAL_FRAME_RATE)
    {
        partner = ReadUInt(MANUAL_RESOLUTION, m_Instance);
    }
    std::lock_guard<std::mutex> lock(m_Mutex);
    VideoDecoder::Settings_t& settings = m_Values.settings;
    if (label == "videodecodeState")
    {
        Record(m_Values.decodeState, value);
    }
    else if (label == "videodecodeFormatMode")
    {
        Record(settings.formatMode, value);
    }
    else if (label == MANUAL_RESOLUTION)
    {
        // The operation carries only one half of the format, the partner supplies the other. The
        // translation takes the resolution first, so value and partner swap places in the
        // frame-rate branch.
        Record(settings.manualFormat,
               static_cast<uint32_t>(IpmxCommon::GetTranslateVideoFormat(
                   static_cast<VideoResolution_e>(value), static_cast<VideoFrameRate_e>(partner))));
    }
    else if (label == MANUAL_FRAME_RATE)
    {
        Record(settings.manualFormat,
               static_cast<uint32_t>(IpmxCommon::GetTranslateVideoFormat(
                   static_cast<VideoResolution_e>(partner), static_cast<VideoFrameRate_e>(value))));
    }
    else if (label == "videodecodeMonitorEnable")
    {
        Record(m_Values.monitorEnable, value);
    }
    else if (label == "videodecodeColorMode")
    {
        Record(settings.colorMode, value);
    }
    else if (label == "videodecodeChromaFormat")
    {
        Record(settings.outputChromaFormat, value);
    }
    else if (label == "videodecodeColorDepth")
    {
        Record(settings.outputColorDepth, value);
    }
}

void DecoderController::HandleEvent(const std::string& label, const CSF::COid& instance,
                                    const std::string& oldVal, const std::string& newVal,
                                    const CSF::CParam& /*param*/)
{
    if (m_UnitMode != UNIT_MODE_RECEIVER)
    {
        return;
    }
    m_Log.debug("HandleEvent(): label %s, inst %s, oldVal %s, newVal %s", label.c_str(),
                instance.ToString().c_str(), oldVal.c_str(), newVal.c_str());
    const uint32_t value = CSF::CParam(newVal).ToUInt32(0);
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        VideoDecoder::Settings_t& settings = m_Values.settings;
        if (label == "inputselectionActiveSrc")
        {
            Record(m_Values.activeSource, value);
        }
        else if (label == "inputselectionIpGroup")
        {
            Record(m_Values.ipGroup, value);
        }
        else if (label == "videodecodeNativeFormat")
        {
            Record(settings.nativeFormat, value);
        }
        else if (label == "videodecodeNativeTimingStandard")
        {
            Record(settings.nativeTimingStd, value);
        }
        else if (label == "videodecodeNativeChromaFormat")
        {
            Record(settings.nativeChromaFormat, value);
        }
        else if (label == "videodecodeNativeColorDepth")
        {
            Record(settings.nativeColorDepth, value);
        }
        else if (label == "testmodedecodeEnable")
        {
            Record(m_Values.testModeEnable, value);
        }
    }
    // A subscribed variable's change is treated like a finished transaction, so it posts its
    // commit without waiting for a TransactionDone event.
    HandleCsfEvent(CSF::ICsfHandler::TransactionDone);
}

// Restarts the delay on each call while a change is pending, which merges bursts. With a change at
// 0 ms and another finished transaction at 150 ms, the commit runs at 350 ms instead of 200 ms,
// even if the second one changed nothing.
void DecoderController::HandleCsfEvent(CSF::CsfEvent_e event)
{
    if (m_UnitMode != UNIT_MODE_RECEIVER || event != CSF::ICsfHandler::TransactionDone)
    {
        return;
    }
    std::lock_guard<std::mutex> lock(m_Mutex);
    // Without this test every finished transaction, related to decoding or not, would stop the
    // status and the monitor and commit the decoder again.
    if (!m_Changed)
    {
        return;
    }
    // May also drop a start-up commit that has not run yet. Nothing is lost, since the new commit
    // pushes the full set of values. Status publishing pauses meanwhile: 200 ms to the commit plus
    // 200 ms to the first UpdateStatus makes about 400 ms.
    CancelEvents();
    m_CommitEvent =
        m_Schedule.AddEvent(XP::MakeFunctor(&DecoderController::ApplyUpdates, this), COMMIT_DELAY_MS);
}

void DecoderController::ApplyUpdates()
{
    if (m_UnitMode != UNIT_MODE_RECEIVER)
    {
        m_Log.debug("ApplyUpdates(): Unit mode(%u) is not match", static_cast<unsigned>(m_UnitMode));
        return;
    }
    Values_t values;
    bool changed;
    bool sourceChanged;
    Choice_e choice;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        values = m_Values;
        changed = m_Changed;
        // Lowered under the same lock that copies the values, so a change recorded while the
        // decoders are being driven below raises the flag again and gets its own commit.
        m_Changed = false;
        choice = GetInputSource(values.activeSource, values.ipGroup);
        // Compared with the previous commit's choice before that is overwritten. At the first
        // commit the previous choice is none.
        sourceChanged = choice != m_Choice;
        m_Choice = choice;
    }
    bool active = false;
    for (const auto& [group, decoder] : m_Decoders)
    {
        // The choice is the group's value plus one, so CHOICE_NONE matches no group and every
        // decoder takes the disabling branch.
        if (static_cast<uint32_t>(group) + 1 == choice)
        {
            active = true;
            const VideoDecoder::Settings_t& s = values.settings;
            // Any stored value other than ENABLE_ENABLED disables the decoder. The setters all
            // come before CommitConfig, so one commit covers the complete set.
            decoder->SetState(values.decodeState == ENABLE_ENABLED);
            decoder->SetNativeFormat(s.nativeFormat);
            decoder->SetNativeTimingStd(s.nativeTimingStd);
            decoder->SetNativeChromaFormat(s.nativeChromaFormat);
            decoder->SetNativeColorDepth(s.nativeColorDepth);
            decoder->SetFormatMode(s.formatMode);
            decoder->SetManualFormat(s.manualFormat);
            decoder->SetColorMode(s.colorMode);
            decoder->SetChromaFormat(s.outputChromaFormat);
            decoder->SetColorDepth(s.outputColorDepth);
        }
        else
        {
            decoder->SetState(false);
        }
        // After a source change every decoder is committed, so the one just deselected also gets a
        // commit for its disabled state. Otherwise only a decoder that reports itself enabled is
        // committed.
        if (sourceChanged || decoder->GetState())
        {
            decoder->CommitConfig();
        }
    }
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (active)
    {
        // UpdateStatus works on the decoder without the lock, so it can re-arm itself after
        // HandleCsfEvent has cancelled the events. Cancelling again here prevents two status
        // chains from running side by side.
        m_StatusEvent.Cancel();
        m_StatusEvent =
            m_Schedule.AddEvent(XP::MakeFunctor(&DecoderController::UpdateStatus, this), STATUS_PERIOD_MS);
    }
    const std::shared_ptr<VideoDecoder> jpegXs = GetDecoder(AV_GROUP_JPEG_XS);
    if (changed && jpegXs && jpegXs->GetState())
    {
        // A commit with a real change gives the monitor a fresh start: earlier unlocked runs and
        // resets belong to the old settings and must not count against the new ones.
        m_UnlockTicks = 0;
        m_ResetCount = 0;
        if (values.monitorEnable == ENABLE_ENABLED && values.testModeEnable == ENABLE_DISABLED)
        {
            m_MonitorEvent.Cancel();
            m_MonitorEvent = m_Schedule.AddEvent(XP::MakeFunctor(&DecoderController::MonitorProcess, this),
                                                 MONITOR_PERIOD_MS);
        }
    }
}

// Looks up without inserting, so the map stays unchanged and can be read from several threads
// without m_Mutex. Returns null for a group whose decoder was not built.
std::shared_ptr<VideoDecoder> DecoderController::GetDecoder(AVGroup_e group) const
{
    const auto found = m_Decoders.find(group);
    return found == m_Decoders.end() ? nullptr : found->second;
}

void DecoderController::UpdateStatus()
{
    Choice_e choice;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        choice = m_Choice;
    }
    // Has to come before the subtraction below: the choice is unsigned, so 0 - 1 would wrap to
    // 4294967295 and not name a group.
    if (choice == CHOICE_NONE)
    {
        return;
    }
    const std::shared_ptr<VideoDecoder> decoder = GetDecoder(static_cast<AVGroup_e>(choice - 1));
    // Returning here ends the chain, because the event is re-armed only at the end. The published
    // variables keep their last values until a commit starts the chain again.
    if (!decoder || !decoder->GetState())
    {
        return;
    }
    // Zeroed first, so a field that GetStatus leaves alone is published as 0 and not as an
    // indeterminate value.
    VideoDecoder::Status_t status{};
    decoder->GetStatus(status);
    // Every field, the unsigned 32-bit ones included, fits a signed 64-bit value.
    const auto publish = [this](const char* name, int64_t value)
    { static_cast<void>(m_Engine.UpdateVar(name, m_Instance, XP::Str::ToStr(value))); };
    publish("videodecodeOutputFormat", status.outputFormat);
    publish("videodecodeOutputTimingStandard", status.outputTimingStd);
    publish("videodecodeOutputChromaFormat", status.outputChromaFormat);
    publish("videodecodeOutputColorDepth", status.outputColorDepth);
    publish("videodecodeConvertOutputChromaFormat", status.convertOutputChromaFormat);
    publish("videodecodeConvertOutputColorDepth", status.convertOutputColorDepth);
    publish("videodecodeCodec", status.codec);
    publish("videodecodeWidth", status.width);
    publish("videodecodeHeight", status.height);
    publish("videodecodeScanType", status.scanType);
    publish("videodecodeFrameRate", status.frameRate);
    publish(STATUS, status.status);
    publish("videodecodeInBitrateStatus", status.inBitrate);
    publish("videodecodeOutBitrateStatus", status.outBitrate);
    // Kept for MonitorProcess, which runs on the same schedule and so needs no lock to read it.
    m_LastStatus = status.status;
    // Re-armed after the work is done, so the time a run takes adds to the period and runs cannot
    // pile up.
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_StatusEvent =
        m_Schedule.AddEvent(XP::MakeFunctor(&DecoderController::UpdateStatus, this), STATUS_PERIOD_MS);
}

void DecoderController::MonitorProcess()
{
    const std::shared_ptr<VideoDecoder> jpegXs = GetDecoder(AV_GROUP_JPEG_XS);
    if (!jpegXs)
    {
        return;
    }
    const uint32_t connection = ReadUInt("ipmxinputConnectionStatus", IPMX_VIDEO_ROW);
    const uint32_t continuity = ReadUInt("ipmxinputContinuityStatus", IPMX_VIDEO_ROW);
    // All three conditions must hold in the same run. A missing or unreadable connection or
    // continuity value reads as 0 and therefore counts against a reset.
    if (m_LastStatus == 2 && connection == 1 && continuity == 1)
    {
        // With runs 1000 ms apart the ninth unlocked run in a row, after about nine seconds,
        // triggers the reset. One run that misses the condition after eight puts the count back to
        // 0.
        if (++m_UnlockTicks >= MONITOR_UNLOCK_RUNS)
        {
            m_Log.warn(
                "MonitorProcess(): Decoder is unlock counter is greater than the minimum unlock counter "
                "threshold, need to reset decoder to recovery");
            m_UnlockTicks = 0;
            ++m_ResetCount;
            jpegXs->ResetDecoder();
        }
        // Each reset takes nine runs, so the sixth comes on run 54, after a little under a minute.
        // That reset is still carried out; the return below then skips the re-arming, which stops
        // the monitor.
        if (m_ResetCount >= MONITOR_MAX_RESETS)
        {
            m_Log.error(
                "MonitorProcess(): Reset decoder counter is greater than the minimum counter threshold and "
                "it can't recovery, stopped checking.");
            m_ResetCount = 0;
            return;
        }
    }
    else
    {
        m_UnlockTicks = 0;
        m_ResetCount = 0;
    }
    // The monitor ends itself when the JPEG XS decoder is disabled. Only a commit that carries a
    // change starts it again.
    if (jpegXs->GetState())
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_MonitorEvent =
            m_Schedule.AddEvent(XP::MakeFunctor(&DecoderController::MonitorProcess, this), MONITOR_PERIOD_MS);
    }
}

// Null both when the group has no decoder and when its entry is of another type; the cast accepts
// a null pointer, so the lookup needs no check of its own.
std::shared_ptr<AvcHevcDecoder> DecoderController::GetAvcHevcDecoder() const
{
    return std::dynamic_pointer_cast<AvcHevcDecoder>(GetDecoder(AV_GROUP_AVC_HEVC));
}

size_t DecoderController::SubscribeHdr10Meta(const XP::CFunctor<void(const Hdr10Meta_t&)>& functor)
{
    const std::shared_ptr<AvcHevcDecoder> decoder = GetAvcHevcDecoder();
    return decoder ? decoder->SubscribeHdr10Meta(functor) : 0;
}

size_t DecoderController::UnsubscribeHdr10Meta(const XP::CFunctor<void(const Hdr10Meta_t&)>& functor)
{
    const std::shared_ptr<AvcHevcDecoder> decoder = GetAvcHevcDecoder();
    return decoder ? decoder->UnsubscribeHdr10Meta(functor) : 0;
}

size_t DecoderController::SubscribeSendPrivateCtl(const XP::CFunctor<void()>& functor)
{
    const std::shared_ptr<AvcHevcDecoder> decoder = GetAvcHevcDecoder();
    return decoder ? decoder->SubscribeSendPrivateCtl(functor) : 0;
}

size_t DecoderController::UnsubscribeSendPrivateCtl(const XP::CFunctor<void()>& functor)
{
    const std::shared_ptr<AvcHevcDecoder> decoder = GetAvcHevcDecoder();
    return decoder ? decoder->UnsubscribeSendPrivateCtl(functor) : 0;
}

void DecoderController::ReceiveStreamStopped()
{
    // A unit without this decoder leaves silently here. The warning at the end is thus reached
    // only when the group has an entry that is not an AvcHevcDecoder.
    if (m_Decoders.count(AV_GROUP_AVC_HEVC) == 0)
    {
        return;
    }
    if (const std::shared_ptr<AvcHevcDecoder> decoder = GetAvcHevcDecoder())
    {
        decoder->ReceiveStreamStopped();
        return;
    }
    m_Log.warn("%s: expect VcuDecoder", "ReceiveStreamStopped");
}
