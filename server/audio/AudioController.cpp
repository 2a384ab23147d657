/*
 * Keeps the unit's audio routing, formats, volumes and Dante service in step with the engine's
 * variables. HandleEvent and ExecuteOp turn notices and operations into fields of m_State and bits
 * in m_Marks, both guarded by m_Mutex, while UpdateVars refreshes the fields by reading the
 * engine. A changed value leads to CommitConfig on m_Schedule, which copies the state, takes the
 * marks it can apply and sets the chips. With Dante fitted it then posts UpdateDanteAudio on a
 * separate schedule, which consumes its own marks. Methods ending in Locked expect the caller to
 * hold m_Mutex.
 */
#include "audio/AudioController.h"

#include <functional>

#include <log4cpp/Category.hh>

#include "csf/CDbThread.h"
#include "csf/COpS.h"
#include "csf/CServerDataEngine.h"
#include "csfserver/CCsfServer.h"
#include "drivers/AnalogAudioHal.h"
#include "drivers/DanteAudioHal.h"
#include "drivers/DigitalAudioHal.h"
#include "drivers/IpmxFpgaHal.h"
#include "server/CommonInterface.h"
#include "server/DiscoverFeatures.h"
#include "xp/CThread.h"
#include "xp/Str.h"

namespace
{

constexpr uint32_t STATUS_PERIOD_MS = 2000;
constexpr uint32_t DANTE_CHECK_PERIOD_MS = 1000;
// About 30 minutes of one-second checks before a service no longer needed is stopped.
constexpr uint32_t DANTE_IDLE_CHECKS = 1800;
// Wide enough to swallow jitter, yet far below the 3900 Hz between 44100 and 48000, so a switch
// between those two still counts as a change.
constexpr unsigned MEASURED_RATE_STEP_HZ = 1024;

const CSF::COid UNIT_WIDE(".0");
const CSF::COid ONE(".1");

// The process-wide measured transmit rate (see GetOutputMeasuredSampleRate).
std::atomic<unsigned> g_MeasuredSampleRate{0};

// Maps a channel layout code to a mask of low bits: code 0 gives 1, codes 1 to 3 give 3, codes 4
// to 11 give 7 and anything higher gives 15. So 11 still yields 7, while 12 yields 15.
uint32_t ChannelMask(uint32_t layout)
{
    if (layout == 0)
    {
        return 1;
    }
    if (layout <= 3)
    {
        return 3;
    }
    return layout <= 11 ? 7 : 15;
}

// The count is kept in m_State next to the layout it came from, so each place that stores a layout
// must call this again.
uint32_t LayoutChannels(uint32_t layout)
{
    return static_cast<uint32_t>(
        CommonInterface::GetTranslateAudioChannelNumberLayout(static_cast<AudioChannelLayout_e>(layout)));
}

// State fields hold rates as enum codes; the FPGA and Dante calls take the Hz value that this
// returns.
unsigned RateHz(uint32_t rate)
{
    return IpmxCommon::GetTranslateAudioSampleRate(static_cast<AudioSampleRate_e>(rate));
}

}  // namespace

// Subscribes before the first values are read, so a change made during start-up arrives as a
// notice instead of being lost. UpdateVars, Initialize and CommitConfig are then queued in that
// order, to load the state, prepare the hardware and apply the first configuration.
AudioController::AudioController(const CSF::COid& instance, CSF::CCsfServer& server, XP::CSchedule& schedule,
                                 IpmxFpgaHal& ipmxFpga, DigitalAudioHal& digitalAudio,
                                 AnalogAudioHal& analogAudio, DanteAudioHal& danteAudio)
    : CSF::IManagedEventSink("AudioController"),
      m_Log(log4cpp::Category::getInstance("qvl.audioController")),
      m_Engine(server.GetDataEngine()),
      m_Schedule(schedule),
      m_DanteThread(std::make_unique<CSF::CDbThread>(
          m_Engine, XP::MakeFunctor(&XP::CSchedule::ProcessSchedule, &m_DanteSchedule),
          XP::CThread::GetPriority(), "QVL-Audio")),
      m_IpmxFpga(ipmxFpga),
      m_DigitalAudio(digitalAudio),
      m_AnalogAudio(analogAudio),
      m_DanteAudio(danteAudio),
      m_Instance(instance)
{
    // A refused registration is logged by the engine; the unit runs on without it.
    static_cast<void>(server.RegCsfEventHandler(this));
    // Decides for the object's lifetime whether Dante variables are read, its chip is set and its
    // service is managed. Without the feature the thread is not started.
    m_Dante = DiscoverFeatures::Instance().IsFeatureSupported(DiscoverFeatures::FEATURE_DANTE);
    if (m_Dante && !m_DanteThread->Run())
    {
        m_Log.error("AudioController(): the Dante service thread did not start");
    }
    m_UnitMode = CommonInterface::GetUnitMode(m_Engine, m_Log);
    m_Log.debug("AudioController(): instance %s, unit mode %d", m_Instance.ToString().c_str(),
                static_cast<int>(m_UnitMode));
    BuildDataGroup();

    // Notices are already subscribed and may post a commit from another thread, so the event
    // handles are assigned under the lock that guards them elsewhere.
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_StartEvents.push_back(m_Schedule.AddEvent(XP::MakeFunctor(&AudioController::UpdateVars, this), 0));
    m_StartEvents.push_back(m_Schedule.AddEvent(XP::MakeFunctor(&AudioController::Initialize, this), 0));
    m_CommitEvent = m_Schedule.AddEvent(XP::MakeFunctor(&AudioController::CommitConfig, this), 0);
    m_StatusEvent =
        m_Schedule.AddEvent(XP::MakeFunctor(&AudioController::UpdateStatus, this), STATUS_PERIOD_MS, true);
}

AudioController::~AudioController()
{
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_StatusEvent.Cancel();
        m_CommitEvent.Cancel();
        for (XP::CSchedule::CEvent& event : m_StartEvents)
        {
            event.Cancel();
        }
        m_ReadEvent.Cancel();
    }
    // UpdateDanteAudio posts itself again at the end of a pass, so its thread is cancelled first;
    // cancelling the event beforehand could leave a freshly posted one behind.
    m_DanteThread->Cancel();
    m_DanteEvent.Cancel();
    // Walks the list that BuildDataGroup filled, so the names and patterns released here are
    // exactly those subscribed there.
    for (const auto& [name, pattern] : m_Subscriptions)
    {
        static_cast<void>(m_Engine.UnsubscribeVar(name, this, pattern));
    }
    m_Engine.ForgetHandler(this);
    m_Log.debug("~AudioController()");
}

// Creates the variable groups and subscriptions that suit the unit mode and the Dante feature.
// Variables of the groups made here reach the controller as operations in ExecuteOp, the
// subscribed ones as notices in HandleEvent. A new subscription also needs a row in that method's
// table, or its notices are dropped.
void AudioController::BuildDataGroup()
{
    static_cast<void>(m_Engine.CreateGroup("AnalogAudio", m_Instance, this));
    if (m_Dante)
    {
        static_cast<void>(m_Engine.CreateGroup("DanteDevice", m_Instance, this));
    }
    if (m_UnitMode == UNIT_MODE_TRANSMITTER)
    {
        static_cast<void>(m_Engine.CreateGroup("St2110OutputAudio", m_Instance, this));
    }
    else if (m_UnitMode == UNIT_MODE_RECEIVER)
    {
        static_cast<void>(m_Engine.CreateGroup("St2110InputAudio", m_Instance, this));
    }

    m_Subscriptions = {{"inputselectionActiveSrc", ".%"},          {"outputState", ".0"},
                       {"inputselectionAudioSource", ".0"},        {"inputselectionAudioSourceType", ".0"},
                       {"inputselectionAudioSampleRate", ".0"},    {"inputselectionAudioBitDepth", ".0"},
                       {"inputselectionAudioChannelNumber", ".0"}, {"inputselectionAudioChannelLayout", ".0"},
                       {"hdmiinputAudioSourceType", ".1"},         {"hdmiinputAudioChannelSamples", ".1"},
                       {"hdmiinputAudioBitDepth", ".1"},           {"hdmiinputAudioChannelNumber", ".1"},
                       {"hdmiinputAudioChannelLayout", ".1"}};
    if (m_UnitMode == UNIT_MODE_TRANSMITTER)
    {
        m_Subscriptions.push_back({"audioencodeOutputCodecType", ".1"});
    }
    else if (m_UnitMode == UNIT_MODE_RECEIVER)
    {
        for (const char* name :
             {"audiodecodeNativeCodecType", "st2110inputaudioMode", "st2110inputaudioSampleRate",
              "st2110inputaudioBitDepth", "st2110inputaudioPacketInterval", "st2110inputaudioChannelNumber",
              "st2110inputaudioChannelLayout", "st2110inputaudioAes67Enable",
              "st2110inputaudioAes67ChannelMask", "st2110inputaudioAes67SampleRate",
              "st2110inputaudioAes67BitDepth", "st2110inputaudioAes67PacketInterval",
              "st2110inputaudioAes67ChannelNumber", "hdmioutputAudioVolumeControl",
              "hdmioutputAudioOutputMuteEnable"})
        {
            m_Subscriptions.push_back({name, ".1"});
        }
        m_Subscriptions.push_back({"inputselectionAudioIpGroup", ".0"});
    }
    if (m_Dante)
    {
        for (const char* name :
             {"danteaudioinputSampleRate", "danteaudiooutputAudioSource", "danteaudiooutputEnable",
              "danteaudiooutputVolumeControl", "danteaudiooutputMuteEnable"})
        {
            m_Subscriptions.push_back({name, ".1"});
        }
    }
    for (const auto& [name, pattern] : m_Subscriptions)
    {
        static_cast<void>(m_Engine.SubscribeVar(name, this, pattern));
    }
}

// Returns the bare number. Cutting volumes to a byte and translating rates is left to the caller,
// which must treat a value just as HandleEvent and ExecuteOp do for the same field.
uint32_t AudioController::ReadUInt(const std::string& name, const CSF::COid& instance)
{
    return m_Engine.GetVar(CSF::CDataEngine::DB_AUTH_USER, name, instance).Val().ToUInt32(0);
}

// Loads the state optimistically: it notes m_Stores, reads the variables without the lock and
// keeps the result only if no store happened meanwhile. Otherwise the whole set is dropped and
// read again, so an older value cannot overwrite a newer one.
void AudioController::UpdateVars()
{
    const bool transmitter = m_UnitMode == UNIT_MODE_TRANSMITTER;
    const bool receiver = m_UnitMode == UNIT_MODE_RECEIVER;
    // Read without the lock (reads may wait on the engine), stored under it.
    State_t read;
    uint64_t stores = 0;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        // Starting from the current state keeps the fields that are not read in this unit mode or
        // without Dante; a default State_t would reset them.
        read = m_State;
        stores = m_Stores;
    }
    read.outputState = ReadUInt("outputState", UNIT_WIDE);
    read.audioSource = ReadUInt("inputselectionAudioSource", UNIT_WIDE);
    read.selType = ReadUInt("inputselectionAudioSourceType", UNIT_WIDE);
    read.selRate = ReadUInt("inputselectionAudioSampleRate", UNIT_WIDE);
    read.selDepth = ReadUInt("inputselectionAudioBitDepth", UNIT_WIDE);
    read.selChannels = ReadUInt("inputselectionAudioChannelNumber", UNIT_WIDE);
    read.selLayout = ReadUInt("inputselectionAudioChannelLayout", UNIT_WIDE);
    // Derived from the layout just read, so the two always enter m_State as a pair.
    read.selLayoutChannels = LayoutChannels(read.selLayout);
    read.analogDirection = ReadUInt("analogaudioDirection", m_Instance);
    read.analogSource = ReadUInt("analogaudioInputAudioSource", m_Instance);
    read.analogEnable = ReadUInt("analogaudioOutputEnable", m_Instance);
    read.analogVolume = ReadUInt("analogaudioOutputVolumeControl", m_Instance) & 0xFF;
    read.analogMute = ReadUInt("analogaudioOutputMuteEnable", m_Instance);
    read.tone = ReadUInt("analogaudioToneEnable", m_Instance);
    if (m_Dante)
    {
        read.dantePrefix =
            m_Engine.GetVar(CSF::CDataEngine::DB_AUTH_USER, "dantedevicePrefix", m_Instance).Val().ToString();
        read.danteInterface = CommonInterface::GetTranslateNetworkName(
            static_cast<NetworkConnector_e>(ReadUInt("dantedeviceNic", m_Instance)));
        read.danteSource = ReadUInt("danteaudiooutputAudioSource", ONE);
        read.danteEnable = ReadUInt("danteaudiooutputEnable", ONE);
        read.danteVolume = ReadUInt("danteaudiooutputVolumeControl", ONE) & 0xFF;
        read.danteMute = ReadUInt("danteaudiooutputMuteEnable", ONE);
    }
    read.hdmiType = ReadUInt("hdmiinputAudioSourceType", ONE);
    // The state holds the translated rate, not the variable's raw number. HandleEvent translates
    // in the same way, otherwise an unchanged rate would look like a change.
    read.hdmiRate = IpmxCommon::GetTranslateAudioSampleRate(ReadUInt("hdmiinputAudioChannelSamples", ONE));
    read.hdmiDepth = ReadUInt("hdmiinputAudioBitDepth", ONE);
    if (transmitter)
    {
        read.intervalMode = ReadUInt("st2110outputaudioPacketIntervalMode", m_Instance);
        read.outputInterval = ReadUInt("st2110outputaudioPacketInterval", m_Instance);
        read.hdmiChannels = ReadUInt("hdmiinputAudioChannelNumber", ONE);
        read.hdmiLayout = ReadUInt("hdmiinputAudioChannelLayout", ONE);
        read.channelSelect = ReadUInt("st2110outputaudioChannelSelect", m_Instance);
        read.encoderCodec = ReadUInt("audioencodeOutputCodecType", ONE);
        read.ipVolume = ReadUInt("st2110outputaudioVolumeControl", m_Instance) & 0xFF;
        read.ipMute = ReadUInt("st2110outputaudioMuteEnable", m_Instance);
        read.st2110On = ReadUInt("st2110outputaudioState", m_Instance) == 1;
    }
    if (receiver)
    {
        read.rxMode = ReadUInt("st2110inputaudioMode", m_Instance);
        read.rxRate = ReadUInt("st2110inputaudioSampleRate", m_Instance);
        read.rxDepth = ReadUInt("st2110inputaudioBitDepth", m_Instance);
        read.rxInterval = ReadUInt("st2110inputaudioPacketInterval", m_Instance);
        read.rxChannels = ReadUInt("st2110inputaudioChannelNumber", m_Instance);
        read.rxLayout = ReadUInt("st2110inputaudioChannelLayout", m_Instance);
        read.rxLayoutChannels = LayoutChannels(read.rxLayout);
        read.decoderCodec = ReadUInt("audiodecodeNativeCodecType", ONE);
        read.audioIpGroup = ReadUInt("inputselectionAudioIpGroup", UNIT_WIDE);
        read.aesEnable = ReadUInt("st2110inputaudioAes67Enable", m_Instance);
        read.aesMask = ReadUInt("st2110inputaudioAes67ChannelMask", m_Instance);
        read.aesRate = ReadUInt("st2110inputaudioAes67SampleRate", m_Instance);
        read.aesDepth = ReadUInt("st2110inputaudioAes67BitDepth", m_Instance);
        read.aesInterval = ReadUInt("st2110inputaudioAes67PacketInterval", m_Instance);
        read.aesChannels = ReadUInt("st2110inputaudioAes67ChannelNumber", m_Instance);
        read.hdmiVolume = ReadUInt("hdmioutputAudioVolumeControl", ONE) & 0xFF;
        read.hdmiMute = ReadUInt("hdmioutputAudioOutputMuteEnable", ONE);
    }
    std::lock_guard<std::mutex> lock(m_Mutex);
    // Operations of an unfinished transaction have already been stored in m_State, and the values
    // read here may predate them. The read is dropped, and HandleCsfEvent posts a new one when the
    // transaction is done.
    if (m_OpsPending)
    {
        m_ReadAgain = true;
        return;
    }
    if (m_Stores != stores)
    {
        // A notice stored a newer value while the others were read: the engine holds it now.
        PostReadLocked();
        return;
    }
    // The two values known only from notices keep what arrived while the others were read.
    read.activeInput = m_State.activeInput;
    read.danteInputRate = m_State.danteInputRate;
    // Storing the values sets neither marks nor m_Changed, so a repeated read does not by itself
    // post a commit. What needs applying was marked by the notice or operation that brought it.
    m_State = read;
    // The HDMI rate or the interval mode may have been loaded just now, and in automatic mode the
    // packet interval depends on both.
    if (transmitter)
    {
        CorrectConfigLocked();
    }
}

// Runs once, ahead of the first commit. Units that are not transmitters start muted, so nothing is
// heard until SetAudioOutput lifts the mute after a commit has set up the path.
void AudioController::Initialize()
{
    if (m_UnitMode == UNIT_MODE_TRANSMITTER)
    {
        m_DigitalAudio.OpenI2sInput();
    }
    else
    {
        m_IpmxFpga.SetAudioOutputMute(true);
    }
}

// Forces the digital set-up to run again although no value has changed, by setting its mark and
// posting the commit directly. The pending Dante check is cancelled because that commit posts a
// new one.
void AudioController::ResetConfig()
{
    m_Log.debug("%s(%u)", "ResetConfig", static_cast<unsigned>(__LINE__));
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Marks |= MARK_DIGITAL;
    m_DanteEvent.Cancel();
    PostCommitLocked();
}

// Replaces a read that is still waiting, so several requests in a row end in one pass of
// UpdateVars.
void AudioController::PostReadLocked()
{
    m_ReadEvent.Cancel();
    m_ReadEvent = m_Schedule.AddEvent(XP::MakeFunctor(&AudioController::UpdateVars, this), 0);
}

// Replaces a commit that is still waiting. A burst of notices thus ends in one pass, which finds
// all their marks gathered in m_Marks.
void AudioController::PostCommitLocked()
{
    m_CommitEvent.Cancel();
    m_CommitEvent = m_Schedule.AddEvent(XP::MakeFunctor(&AudioController::CommitConfig, this), 0);
}

// Closes the group of operations that ExecuteOp has stored: a read that was put off is posted
// first, then the commit if a value changed.
void AudioController::HandleCsfEvent(CSF::CsfEvent_e event)
{
    if (event != CSF::ICsfHandler::TransactionDone)
    {
        return;
    }
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_OpsPending = false;
    if (m_ReadAgain)
    {
        m_ReadAgain = false;
        PostReadLocked();
    }
    TransactionDoneLocked();
}

// Posts a commit if some value changed since the last one was posted. Marks set by a repeated,
// equal value do not cause a commit; they stay in m_Marks and are applied with the next one. The
// waiting Dante pass is cancelled because the commit posts its own.
void AudioController::TransactionDoneLocked()
{
    if (!m_Changed)
    {
        return;
    }
    m_DanteEvent.Cancel();
    PostCommitLocked();
    m_Changed = false;
}

void AudioController::HandleEvent(const std::string& label, const CSF::COid& instance,
                                  const std::string& oldVal, const std::string& newVal,
                                  const CSF::CParam& /*param*/)
{
    m_Log.debug("%s label %s, inst %s, oldVal %s, newVal %s", "HandleEvent", label.c_str(),
                instance.ToString().c_str(), oldVal.c_str(), newVal.c_str());
    // Each notice is read as its rule says; an accepted value is stored, a changed one makes a
    // commit due, and the marks are set in any case.
    static const Watch_t WATCHES[] = {
        {"inputselectionActiveSrc", RULE_NOT_ZERO, &State_t::activeInput, MARK_DIGITAL},
        {"outputState", RULE_NOT_ZERO, &State_t::outputState, MARK_DIGITAL | MARK_ANALOG | MARK_DANTE},
        {"inputselectionAudioSource", RULE_NOT_ZERO, &State_t::audioSource, MARK_DIGITAL | MARK_DANTE},
        {"inputselectionAudioSourceType", RULE_SOURCE_TYPE, &State_t::selType, MARK_DIGITAL},
        {"inputselectionAudioSampleRate", RULE_NOT_ZERO, &State_t::selRate, MARK_DIGITAL},
        {"inputselectionAudioBitDepth", RULE_NOT_ZERO, &State_t::selDepth, MARK_DIGITAL | MARK_OUTPUT_STATE},
        {"inputselectionAudioChannelNumber", RULE_CHANNELS, &State_t::selChannels, MARK_DIGITAL},
        {"inputselectionAudioChannelLayout", RULE_ANY, &State_t::selLayout, MARK_DIGITAL},
        {"hdmiinputAudioSourceType", RULE_SOURCE_TYPE, &State_t::hdmiType, MARK_DIGITAL | MARK_OUTPUT_STATE},
        {"hdmiinputAudioChannelSamples", RULE_NOT_ZERO, &State_t::hdmiRate, MARK_DIGITAL | MARK_CORRECTION},
        {"hdmiinputAudioBitDepth", RULE_NOT_ZERO, &State_t::hdmiDepth, MARK_DIGITAL},
        {"hdmiinputAudioChannelNumber", RULE_NOT_ZERO_CHANNELS, &State_t::hdmiChannels, MARK_DIGITAL},
        {"hdmiinputAudioChannelLayout", RULE_ANY, &State_t::hdmiLayout, MARK_DIGITAL},
        {"audioencodeOutputCodecType", RULE_ANY, &State_t::encoderCodec, 0},
        {"audiodecodeNativeCodecType", RULE_ANY, &State_t::decoderCodec, 0},
        {"inputselectionAudioIpGroup", RULE_ANY, &State_t::audioIpGroup, 0},
        {"st2110inputaudioMode", RULE_SOURCE_TYPE, &State_t::rxMode, MARK_DIGITAL | MARK_OUTPUT_STATE},
        {"st2110inputaudioSampleRate", RULE_NOT_ZERO, &State_t::rxRate, MARK_DIGITAL},
        {"st2110inputaudioBitDepth", RULE_NOT_ZERO, &State_t::rxDepth, MARK_DIGITAL | MARK_OUTPUT_STATE},
        {"st2110inputaudioPacketInterval", RULE_NOT_ZERO, &State_t::rxInterval, MARK_DIGITAL},
        {"st2110inputaudioChannelNumber", RULE_CHANNELS, &State_t::rxChannels, MARK_DIGITAL},
        {"st2110inputaudioChannelLayout", RULE_ANY, &State_t::rxLayout, MARK_DIGITAL},
        {"st2110inputaudioAes67Enable", RULE_NOT_ZERO, &State_t::aesEnable, MARK_DIGITAL},
        {"st2110inputaudioAes67ChannelMask", RULE_MASK, &State_t::aesMask, MARK_DIGITAL},
        {"st2110inputaudioAes67SampleRate", RULE_NOT_ZERO, &State_t::aesRate, MARK_DIGITAL},
        {"st2110inputaudioAes67BitDepth", RULE_NOT_ZERO, &State_t::aesDepth, MARK_DIGITAL},
        {"st2110inputaudioAes67PacketInterval", RULE_NOT_ZERO, &State_t::aesInterval, MARK_DIGITAL},
        {"st2110inputaudioAes67ChannelNumber", RULE_NOT_ZERO, &State_t::aesChannels, MARK_DIGITAL},
        {"hdmioutputAudioVolumeControl", RULE_BYTE, &State_t::hdmiVolume, MARK_VOLUME_HDMI},
        {"hdmioutputAudioOutputMuteEnable", RULE_NOT_ZERO, &State_t::hdmiMute, MARK_VOLUME_HDMI},
        {"danteaudioinputSampleRate", RULE_NOT_ZERO, &State_t::danteInputRate, MARK_DIGITAL | MARK_DANTE},
        {"danteaudiooutputAudioSource", RULE_NOT_ZERO, &State_t::danteSource, MARK_DANTE},
        {"danteaudiooutputEnable", RULE_NOT_ZERO, &State_t::danteEnable, MARK_DANTE},
        {"danteaudiooutputVolumeControl", RULE_BYTE, &State_t::danteVolume, MARK_VOLUME_DANTE},
        {"danteaudiooutputMuteEnable", RULE_NOT_ZERO, &State_t::danteMute, MARK_VOLUME_DANTE},
    };
    // The instance plays no part in the search: the subscription patterns have already limited it,
    // and the name alone selects the row. An unlisted name ends here without touching the state.
    const Watch_t* watch = nullptr;
    for (const Watch_t& w : WATCHES)
    {
        if (label == w.name)
        {
            watch = &w;
            break;
        }
    }
    if (watch == nullptr)
    {
        return;
    }
    uint32_t value = 0;
    const bool readable = XP::Str::FromStr(newVal, value);
    // A value refused by its rule returns before the lock is taken, so it leaves the state, the
    // marks and m_Stores as they were.
    switch (watch->rule)
    {
        case RULE_NOT_ZERO:
            if (value == 0)
            {
                return;
            }
            break;
        case RULE_ANY:
            break;
        case RULE_SOURCE_TYPE:
            // Unreadable text counts as PCM, but a readable number below the compressed type is
            // refused.
            value = readable ? value : static_cast<uint32_t>(AUDIO_SOURCE_TYPE_PCM);
            if (value < AUDIO_SOURCE_TYPE_COMPRESSED)
            {
                return;
            }
            break;
        case RULE_CHANNELS:
            // Unreadable text counts as stereo. A readable 0 passes, unlike under the next rule,
            // which refuses it.
            value = readable ? value : 2;
            break;
        case RULE_NOT_ZERO_CHANNELS:
            value = readable ? value : 2;
            if (value == 0)
            {
                return;
            }
            break;
        case RULE_MASK:
            // Masks 0 to 3 pass, 0 included; from 4 upward the notice is ignored and the previous
            // mask stands.
            if (value > 3)
            {
                return;
            }
            break;
        case RULE_BYTE:
            // Keeps the low eight bits, as UpdateVars does, so 300 becomes 44. SetOutputVolume
            // relies on this when it narrows the value to a byte.
            value &= 0xFF;
            break;
    }
    // Comes after the rule, so the zero check has seen the raw number and the comparison below
    // sees the translated one.
    if (watch->field == &State_t::hdmiRate)
    {
        value = IpmxCommon::GetTranslateAudioSampleRate(value);
    }

    std::lock_guard<std::mutex> lock(m_Mutex);
    // Counted even when the value turns out equal, because an UpdateVars that is reading right now
    // cannot tell whether it read before or after this notice.
    ++m_Stores;
    uint32_t& field = m_State.*(watch->field);
    if (field != value)
    {
        field = value;
        m_Changed = true;
    }
    // A layout and its channel count must change together, since GetAudioChannelInfo takes the
    // mask from one and the number of pairs from the other.
    if (watch->field == &State_t::selLayout)
    {
        m_State.selLayoutChannels = LayoutChannels(value);
    }
    else if (watch->field == &State_t::rxLayout)
    {
        m_State.rxLayoutChannels = LayoutChannels(value);
    }
    // MARK_CORRECTION is a request to this method, not work for a commit. Left in m_Marks it would
    // stay there, as no later step clears it.
    m_Marks |= watch->marks & ~MARK_CORRECTION;
    if ((watch->marks & MARK_CORRECTION) != 0 && m_UnitMode == UNIT_MODE_TRANSMITTER)
    {
        CorrectConfigLocked();
    }
    // A notice does not wait for an end-of-transaction event, so a changed value posts its commit
    // at once.
    TransactionDoneLocked();
}

// Stores one operation of a transaction. The commit is not posted here but in HandleCsfEvent, so
// operations that belong together can be applied in one pass. Any label raises m_Stores and
// m_OpsPending, even one that matches no branch below, which makes an UpdateVars under way read
// again.
void AudioController::ExecuteOp(CSF::COpS& op, CSF::CTxnS& /*txn*/, CSF::CServerDataEngine& /*engine*/)
{
    const std::string& label = op.Label();
    m_Log.debug("%s(%u) %s", "ExecuteOp", static_cast<unsigned>(__LINE__), label.c_str());
    const uint32_t value = op.Value().ToUInt32(0);
    std::lock_guard<std::mutex> lock(m_Mutex);
    ++m_Stores;
    m_OpsPending = true;
    // Marks are set even for an equal value, whereas m_Changed, which decides whether a commit is
    // posted, needs a real difference.
    auto store = [this](uint32_t& field, uint32_t stored, uint32_t marks)
    {
        if (field != stored)
        {
            field = stored;
            m_Changed = true;
        }
        m_Marks |= marks;
    };
    const bool transmitter = m_UnitMode == UNIT_MODE_TRANSMITTER;
    if (label == "st2110outputaudioPacketInterval" || label == "st2110outputaudioPacketIntervalMode")
    {
        store(label == "st2110outputaudioPacketInterval" ? m_State.outputInterval : m_State.intervalMode,
              value, MARK_DIGITAL);
        if (transmitter)
        {
            CorrectConfigLocked();
        }
    }
    else if (label == "st2110outputaudioChannelSelect")
    {
        store(m_State.channelSelect, value, MARK_DIGITAL);
    }
    else if (label == "analogaudioDirection")
    {
        store(m_State.analogDirection, value, MARK_ANALOG);
    }
    else if (label == "analogaudioOutputEnable")
    {
        store(m_State.analogEnable, value, MARK_ANALOG);
    }
    else if (label == "analogaudioToneEnable")
    {
        // Zero is ignored and leaves the tone as it was. The volume mark goes along because
        // SetOutputVolume uses a fixed step while the tone plays, and has to return to the user's
        // volume afterwards.
        if (value != 0)
        {
            store(m_State.tone, value, MARK_ANALOG | MARK_VOLUME_ANALOG);
        }
    }
    else if (label == "analogaudioInputAudioSource")
    {
        // Needs no analog mark, because SetAudioSource routes the source in each commit with the
        // output on. The Dante mark is needed, as choosing or leaving Dante here changes whether
        // its service is required.
        store(m_State.analogSource, value, MARK_DANTE);
    }
    else if (label == "dantedevicePrefix" || label == "dantedeviceNic")
    {
        const std::string text =
            label == "dantedevicePrefix"
                ? op.Value().ToString()
                : CommonInterface::GetTranslateNetworkName(static_cast<NetworkConnector_e>(value));
        std::string& field = label == "dantedevicePrefix" ? m_State.dantePrefix : m_State.danteInterface;
        if (field != text)
        {
            field = text;
            m_Changed = true;
        }
        // Both marks are needed: UpdateDanteAudio looks at the service mark only when the Dante
        // mark is set too.
        m_Marks |= MARK_SERVICE_CONFIG | MARK_DANTE;
    }
    else if (label == "st2110outputaudioVolumeControl" || label == "st2110outputaudioMuteEnable")
    {
        const bool volume = label == "st2110outputaudioVolumeControl";
        store(volume ? m_State.ipVolume : m_State.ipMute, volume ? (value & 0xFF) : value, MARK_VOLUME_IP);
    }
    else if (label == "analogaudioOutputVolumeControl" || label == "analogaudioOutputMuteEnable")
    {
        const bool volume = label == "analogaudioOutputVolumeControl";
        store(volume ? m_State.analogVolume : m_State.analogMute, volume ? (value & 0xFF) : value,
              MARK_VOLUME_ANALOG);
    }
    else if (label == "st2110outputaudioState")
    {
        // Only 1 means on; 0, 2 or any other number switches the stream off.
        const bool on = value == 1;
        if (m_State.st2110On != on)
        {
            m_State.st2110On = on;
            m_Changed = true;
        }
        m_Marks |= MARK_OUTPUT_STATE;
    }
}

// Settles the transmitter's packet interval. In manual mode the engine's value stands, in any
// other mode it is derived from the HDMI input's sample rate. The result goes both into m_State,
// for the next commit, and back to the engine, so that the published variable shows the interval
// in use.
void AudioController::CorrectConfigLocked()
{
    uint32_t interval = ReadUInt("st2110outputaudioPacketInterval", m_Instance);
    if (m_State.intervalMode == MODE_MANUAL)
    {
        m_Log.debug("%s The audio packet interval is changed to manual", "CorrectConfig");
    }
    else
    {
        m_Log.debug("%s The audio packet interval is changed to auto", "CorrectConfig");
        interval = IpmxCommon::GetAudioPacketInterval(static_cast<AudioSampleRate_e>(m_State.hdmiRate));
    }
    m_State.outputInterval = interval;
    UpdateAudioPacketInterval(static_cast<AudioPacketInterval_e>(interval));
}

void AudioController::UpdateAudioPacketInterval(AudioPacketInterval_e interval)
{
    static_cast<void>(
        m_Engine.UpdateVar("st2110outputaudioPacketInterval", m_Instance, std::to_string(interval)));
}

// Applies the state to the hardware in a fixed order: sources, stream selection, analog port,
// digital formats, output enable, volumes and at last the Dante pass.
void AudioController::CommitConfig()
{
    // The chips are set from a copy taken under the lock and without holding it: the output
    // chip's mailbox handshakes and the analog port's settling take their time, and a notice
    // must never wait for them. A notice that comes meanwhile sets its marks again and posts
    // the next commit.
    State_t state;
    uint32_t marks = 0;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        state = m_State;
        marks = m_Marks;
        uint32_t applied = MARK_OUTPUT_STATE | MARK_VOLUMES;
        // While the output is off the routing and digital set-up wait, their marks kept.
        if (state.outputState != 2)
        {
            applied |= MARK_ANALOG | MARK_DIGITAL;
        }
        // The local copy keeps the work of this pass and m_Marks keeps the rest. With the output
        // off (state 2) and the digital and IP volume marks set, the volume is applied now and the
        // digital mark waits. Dante marks are not touched, as UpdateDanteAudio clears them.
        marks &= applied;
        m_Marks &= ~applied;
    }
    if (state.outputState != 2)
    {
        // Sources and stream selection are set in each pass with the output on, without asking for
        // a mark; the codec and IP group notices rely on that, as they set none.
        SetAudioSource(state);
        SetAudioSelection(state);
        // Must precede the digital set-up: it may replace an analog source in the local state, and
        // SetDigitalAudio takes its sample rate from the source it finds there.
        SetAnalogAudio(state, marks);
        if ((marks & MARK_DIGITAL) != 0)
        {
            SetDigitalAudio(state);
        }
    }
    // Runs after the formats are set, so when one commit does both, the mute is lifted or the
    // stream enabled on a configured path.
    if ((marks & MARK_OUTPUT_STATE) != 0)
    {
        SetAudioOutput(state);
    }
    if ((marks & MARK_VOLUMES) != 0)
    {
        SetOutputVolume(state, marks);
    }
    // Posted even without a Dante mark, because whoever posted this commit may have cancelled the
    // periodic check. It runs on the Dante schedule, so restarting the service does not hold up
    // later commits.
    if (m_Dante)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_DanteEvent.Cancel();
        m_DanteEvent = m_DanteSchedule.AddEvent(XP::MakeFunctor(&AudioController::UpdateDanteAudio, this), 0);
    }
}

// Repeats every two seconds and publishes what the hardware reports. It reads no configuration
// from m_State and so needs no lock.
void AudioController::UpdateStatus()
{
    static_cast<void>(m_Engine.UpdateVar("analogaudioInputStatus", m_Instance,
                                         std::to_string(m_AnalogAudio.GetInputStatus())));
    static_cast<void>(m_Engine.UpdateVar("analogaudioOutputStatus", m_Instance,
                                         std::to_string(m_AnalogAudio.GetOutputStatus())));
    if (m_UnitMode == UNIT_MODE_TRANSMITTER)
    {
        const unsigned rate = GetOutputMeasuredSampleRate(m_IpmxFpga.GetAudioTxSampleRate());
        static_cast<void>(
            m_Engine.UpdateVar("st2110outputaudioMeasuredSampleRate", m_Instance, std::to_string(rate)));
    }
}

// Compares with the last published rate, not with the last reading. With 48000 kept, 48300 is 300
// away and 48000 is returned again; 44100 is 3900 away and replaces it. The start value is 0, so a
// first reading of 48000 is taken at once, and a drop to 0 is taken too.
unsigned AudioController::GetOutputMeasuredSampleRate(unsigned reading)
{
    unsigned kept = g_MeasuredSampleRate.load();
    // The larger value is put first because an unsigned difference below zero would wrap to a huge
    // distance.
    const unsigned distance = reading > kept ? reading - kept : kept - reading;
    // A reading jitters by a few hundred Hz around the true rate; only a real change of rate
    // is published.
    if (distance >= MEASURED_RATE_STEP_HZ)
    {
        g_MeasuredSampleRate.store(reading);
        kept = reading;
    }
    return kept;
}

// Decides whether the Dante service is needed, starts or stops it, and then acts as a one-second
// check that counts idle time. m_DanteNeed, m_IdleChecks and m_IdleStopped are used here without
// the lock, since this method runs on the Dante schedule; use from another thread would need
// protection.
void AudioController::UpdateDanteAudio()
{
    State_t state;
    bool danteMark = false;
    bool serviceConfig = false;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        state = m_State;
        danteMark = (m_Marks & MARK_DANTE) != 0;
        // The service mark is taken only together with the Dante mark. Alone it would stay set for
        // a later pass instead of being cleared unused.
        serviceConfig = danteMark && (m_Marks & MARK_SERVICE_CONFIG) != 0;
        m_Marks &= ~(MARK_DANTE | (serviceConfig ? MARK_SERVICE_CONFIG : 0u));
    }
    if (danteMark)
    {
        m_Log.debug("%s(%u) Dante config is changed", "UpdateDanteAudio", static_cast<unsigned>(__LINE__));
        m_DanteNeed = DANTE_NEED_NO;
        // The input side is in use when the digital or the analog path plays Dante while the
        // output is not off. The published status, 1 or 2, describes this input side alone.
        if (state.outputState != 2 &&
            (state.audioSource == INPUT_AUDIO_SOURCE_DANTE || state.analogSource == INPUT_AUDIO_SOURCE_DANTE))
        {
            static_cast<void>(m_Engine.UpdateVar("danteaudioinputEnableStatus", ONE, "1"));
            m_DanteNeed = DANTE_NEED_YES;
        }
        else
        {
            static_cast<void>(m_Engine.UpdateVar("danteaudioinputEnableStatus", ONE, "2"));
        }
        // A Dante output also needs the service, even if no path plays the Dante input. Anything
        // but an explicit "disabled" counts, including a value of 0.
        if (state.danteEnable != ENABLE_DISABLED)
        {
            m_DanteNeed = DANTE_NEED_YES;
        }
        m_DanteAudio.SetAudioInputMclk(RateHz(state.danteInputRate));
        if (serviceConfig)
        {
            // The file is written before the restart so that the service comes up with the new
            // prefix and interface. If it is not needed it is stopped, and a later start finds the
            // file already up to date.
            static_cast<void>(m_DanteDep.UpdateConfigFile({state.dantePrefix, state.danteInterface}));
            if (m_DanteNeed == DANTE_NEED_NO)
            {
                m_DanteDep.Stop();
            }
            else
            {
                m_DanteDep.Restart();
                m_IdleStopped = false;
            }
        }
        else if (m_DanteNeed == DANTE_NEED_YES && (!m_DanteDep.IsRunning() || m_IdleStopped))
        {
            m_DanteDep.Restart();
            m_IdleStopped = false;
        }
        m_IdleChecks = 0;
    }
    // Each pass without need adds one. The limit is passed at the 1801st count, a little over 30
    // minutes at one pass a second, and any pass with a Dante mark starts again from 0.
    if (m_DanteNeed == DANTE_NEED_NO && !m_IdleStopped)
    {
        ++m_IdleChecks;
        if (m_IdleChecks > DANTE_IDLE_CHECKS)
        {
            m_Log.info("The dante does not need to be used for a long time, need to stop dep service.");
            m_DanteDep.Stop();
            m_IdleChecks = 0;
            m_IdleStopped = true;
            // Leaves without posting another check. The next commit posts one, and m_IdleStopped
            // then keeps the count from running and the service from being stopped again.
            return;
        }
    }
    // Locked because CommitConfig replaces the same handle from another thread. A pass it posted
    // meanwhile is exchanged for this one a second later; the marks it was meant for are still in
    // m_Marks and are handled then.
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_DanteEvent.Cancel();
    m_DanteEvent = m_DanteSchedule.AddEvent(XP::MakeFunctor(&AudioController::UpdateDanteAudio, this),
                                            DANTE_CHECK_PERIOD_MS);
}

// Turns a volume into a chip step using two slopes that meet without a gap: 0 gives 0, 50 gives 8,
// 100 gives 16, 101 gives 17 and 200 gives 32. There is no upper limit in here, so the byte's
// maximum of 255 gives 40.
unsigned char AudioController::CalculateVolume(unsigned char volume)
{
    const unsigned v = volume;
    // Rounded to the nearest step, halves away from zero.
    if (v <= 100)
    {
        return static_cast<unsigned char>((v * 32 + 100) / 200);
    }
    return static_cast<unsigned char>(((v - 101) * 30 + 99) / 198 + 17);
}

// A type without a case of its own, 0 included, is treated as plain PCM.
AudioMode_e AudioController::GetDigitalAudioMode(AudioSourceType_e type)
{
    switch (type)
    {
        case AUDIO_SOURCE_TYPE_COMPRESSED:
            return AUDIO_MODE_RAW;
        case AUDIO_SOURCE_TYPE_HBR:
            return AUDIO_MODE_HBR;
        case AUDIO_SOURCE_TYPE_PCM_MULTI:
            return AUDIO_MODE_PCM_MULTI;
        default:
            return AUDIO_MODE_PCM;
    }
}

// Only 0 stands for 16 bits; any other number gives 24.
AudioBitDepth_e AudioController::GetTranslateAudioBitDepth(unsigned bits)
{
    return bits == 0 ? AUDIO_BIT_DEPTH_16 : AUDIO_BIT_DEPTH_24;
}

// Locks for callers outside a commit. Code that already works on a copy of the state calls
// SourceRate directly.
AudioSampleRate_e AudioController::GetAudioSampleRate(InputAudioSource_e source)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return static_cast<AudioSampleRate_e>(SourceRate(m_State, source));
}

// Works on the state it is given, so a commit sees one consistent set of values. Sources without a
// rate of their own, such as the analog input, count as 48 kHz.
uint32_t AudioController::SourceRate(const State_t& s, uint32_t source)
{
    switch (source)
    {
        case INPUT_AUDIO_SOURCE_HDMI:
            return s.hdmiRate;
        case INPUT_AUDIO_SOURCE_DANTE:
            return s.danteInputRate;
        case INPUT_AUDIO_SOURCE_IP_STREAM:
            return s.rxRate;
        default:
            return AUDIO_SAMPLE_RATE_48000;
    }
}

// Only HDMI and the IP stream carry a depth in the state; the others, Dante among them, count as
// 24 bits.
AudioBitDepth_e AudioController::GetAudioBitDepth(InputAudioSource_e source)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    switch (source)
    {
        case INPUT_AUDIO_SOURCE_HDMI:
            return static_cast<AudioBitDepth_e>(m_State.hdmiDepth);
        case INPUT_AUDIO_SOURCE_IP_STREAM:
            return static_cast<AudioBitDepth_e>(m_State.rxDepth);
        default:
            return AUDIO_BIT_DEPTH_24;
    }
}

// The codec passed along is the decoder's, which is loaded and subscribed on receivers; in other
// modes it keeps its initial value.
void AudioController::SetAudioSource(const State_t& s)
{
    const auto codec = static_cast<AudioCodecType_e>(s.decoderCodec);
    m_DigitalAudio.SetAudioSource(m_UnitMode, static_cast<InputAudioSource_e>(s.audioSource), codec);
    // The test tone overrides the source in this call alone. The selected source stays in the
    // state and is routed again by a commit after the tone is switched off.
    const uint32_t analog =
        s.tone == ENABLE_ENABLED ? static_cast<uint32_t>(INPUT_AUDIO_SOURCE_TEST_TONE) : s.analogSource;
    m_AnalogAudio.SetAudioSource(static_cast<InputAudioSource_e>(analog), codec);
    if (m_Dante)
    {
        m_DanteAudio.SetAudioSource(static_cast<InputAudioSource_e>(s.danteSource), codec);
    }
}

// On a receiver the audio input and the recovered clock must follow the same stream, so one index
// selects both: 0 for the IPMX group, 1 for any other. Other units have no stream to select and
// set the output codec instead, 1 for PCM and 2 for the rest.
void AudioController::SetAudioSelection(const State_t& s)
{
    if (m_UnitMode == UNIT_MODE_RECEIVER)
    {
        const unsigned index = s.audioIpGroup == INPUT_IP_GROUP_IPMX ? 0 : 1;
        m_IpmxFpga.SetAudioIpmxInputSeletion(index);
        m_IpmxFpga.SetAudioClockRcvChannel(
            IpmxCommon::GetFpgaRtpChannel(static_cast<unsigned char>(index), IpmxCommon::IPMX_TYPE_AUDIO));
        return;
    }
    m_IpmxFpga.SetAudioIpmxOutputCodecType(s.encoderCodec == AUDIO_CODEC_TYPE_PCM ? 1 : 2);
}

// Takes the state by reference because CheckConfig may replace sources in it, and the rest of the
// commit must see the replacement.
void AudioController::SetAnalogAudio(State_t& s, uint32_t marks)
{
    if ((marks & MARK_ANALOG) == 0)
    {
        return;
    }
    m_Log.debug("%s(%u) Analog audio config is changed", "SetAnalogAudio", static_cast<unsigned>(__LINE__));
    if (s.analogDirection == 1)
    {
        m_AnalogAudio.SetDirectionAsInput();
        return;
    }
    m_AnalogAudio.SetDirectionAsOutput(static_cast<Enable_e>(s.analogEnable));
    CheckConfig(s);
}

// An analog port that works as an output cannot deliver input as well. Each sink that still plays
// the analog input is therefore moved to the unit's main source, HDMI on a transmitter and the IP
// stream otherwise.
void AudioController::CheckConfig(State_t& s)
{
    if (s.analogDirection != 2)
    {
        return;
    }
    const uint32_t fallback =
        m_UnitMode == UNIT_MODE_TRANSMITTER ? INPUT_AUDIO_SOURCE_HDMI : INPUT_AUDIO_SOURCE_IP_STREAM;
    const auto codec = static_cast<AudioCodecType_e>(s.decoderCodec);
    const std::string text = std::to_string(fallback);
    // The sinks that can take the analog input, each with its chip call and its variable.
    struct Sink_t
    {
        bool present;
        uint32_t State_t::*field;
        const char* what;  // names the sink in the log line
        const char* variable;
        const CSF::COid& instance;
        std::function<void(InputAudioSource_e)> apply;
    };
    // The field pointer lets one loop serve both the commit's copy and m_State. The instances are
    // held by reference, which holds because the constants and m_Instance outlive this array.
    const Sink_t sinks[] = {
        {true, &State_t::audioSource, "digital audio input", "inputselectionAudioSource", UNIT_WIDE,
         [&](InputAudioSource_e source) { m_DigitalAudio.SetAudioSource(m_UnitMode, source, codec); }},
        {true, &State_t::analogSource, "analog audio input", "analogaudioInputAudioSource", m_Instance,
         [&](InputAudioSource_e source) { m_AnalogAudio.SetAudioSource(source, codec); }},
        {m_Dante, &State_t::danteSource, "dante output input", "danteaudiooutputAudioSource", ONE,
         [&](InputAudioSource_e source) { m_DanteAudio.SetAudioSource(source, codec); }},
    };
    for (const Sink_t& sink : sinks)
    {
        if (!sink.present || s.*sink.field != INPUT_AUDIO_SOURCE_ANALOG)
        {
            continue;
        }
        m_Log.info(
            "%s(%u) The analog audio direction is output and %s source is analog, default input source",
            "CheckConfig", static_cast<unsigned>(__LINE__), sink.what);
        // The copy changes whatever happens to m_State below, so that this commit finishes with
        // the source that the chip was given.
        s.*sink.field = fallback;
        sink.apply(static_cast<InputAudioSource_e>(fallback));
        // The stored source takes the fallback unless a newer value came while the chips were
        // set: that value stands, and the commit it posted applies it.
        bool adopted = false;
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            if (m_State.*sink.field == INPUT_AUDIO_SOURCE_ANALOG)
            {
                m_State.*sink.field = fallback;
                adopted = true;
            }
        }
        // Published only if the fallback was stored; otherwise it would overwrite the newer choice
        // in the engine.
        if (adopted)
        {
            static_cast<void>(m_Engine.UpdateVar(sink.variable, sink.instance, text));
        }
    }
}

// Gives the channel mask and the number of channel pairs. A receiver takes both from the stream's
// layout and ignores the mode; other units decide by the audio source.
void AudioController::GetAudioChannelInfo(const State_t& s, AudioMode_e mode, uint32_t& mask,
                                          uint32_t& pairs) const
{
    if (m_UnitMode == UNIT_MODE_RECEIVER)
    {
        mask = ChannelMask(s.rxLayout);
        pairs = s.rxLayoutChannels / 2;
        return;
    }
    switch (s.audioSource)
    {
        case INPUT_AUDIO_SOURCE_DANTE:
        case INPUT_AUDIO_SOURCE_ANALOG:
            // Dante and analog audio are handled as a single stereo pair, whatever layout is
            // selected.
            mask = 1;
            pairs = 1;
            break;
        case INPUT_AUDIO_SOURCE_HDMI:
        case INPUT_AUDIO_SOURCE_IP_STREAM:
            // High-bit-rate audio fills four pairs, hence mask 15, and a raw bitstream fits into
            // one. The selected layout matters for PCM alone: with 6 channels it gives 3 pairs.
            if (mode == AUDIO_MODE_HBR)
            {
                mask = 15;
                pairs = 4;
            }
            else if (mode == AUDIO_MODE_RAW)
            {
                mask = 1;
                pairs = 1;
            }
            else
            {
                mask = ChannelMask(s.selLayout);
                pairs = s.selLayoutChannels / 2;
            }
            break;
        // For an unlisted source both outputs keep what the caller passed in, so it has to
        // initialise them.
        default:
            break;
    }
}

// Collects the parameters for the FPGA calls in SetDigitalAudio. Words 1 to 3 serve both
// directions; the mask in word 4 goes to the transmitter's call, the clock in word 6 to the
// receiver's, and the pairs in word 5 to both.
void AudioController::GetTranslateDigitalAudioConfig(const State_t& s, AudioMode_e mode,
                                                     DigitalAudioConfig_t& config) const
{
    const bool receiver = m_UnitMode == UNIT_MODE_RECEIVER;
    const unsigned hz = RateHz(receiver ? s.rxRate : SourceRate(s, s.audioSource));
    unsigned clockHz = hz;
    // The receiver's audio clock runs on the 48 kHz family: a 44.1 kHz family stream is clocked
    // with the word of its 48 kHz counterpart.
    if (receiver && (hz == 44100 || hz == 88200 || hz == 176400))
    {
        // Dividing first is exact for these three rates: 88200 / 44100 is 2, giving 96000. Word 1
        // still reports the stream's true rate.
        clockHz = hz / 44100 * 48000;
    }
    const uint32_t interval = receiver ? s.rxInterval : s.outputInterval;
    config.words[0] = 0;
    config.words[1] = hz;
    config.words[2] = 1;
    // A flag for 1 ms packets; every other interval gives 0.
    config.words[3] = interval == AUDIO_PACKET_INTERVAL_1MS ? 1 : 0;
    GetAudioChannelInfo(s, mode, config.words[4], config.words[5]);
    // For 48000 this is 4800 * 512 = 2457600, and a 44100 stream on a receiver gets the same word.
    config.words[6] = clockHz / 10 * 512;
}

// Sets up two separate things from one state: the IP stream's format in the FPGA, then the audio
// description, mode and sample rate of the digital output. Their formats come from different
// fields, so the mode is worked out once for each.
void AudioController::SetDigitalAudio(const State_t& s)
{
    m_Log.debug("%s(%u) Digital audio config is changed", "SetDigitalAudio", static_cast<unsigned>(__LINE__));
    const bool transmitter = m_UnitMode == UNIT_MODE_TRANSMITTER;
    const bool receiver = m_UnitMode == UNIT_MODE_RECEIVER;
    const bool aes67 = s.aesEnable == ENABLE_ENABLED;
    const AudioMode_e streamMode =
        GetDigitalAudioMode(static_cast<AudioSourceType_e>(receiver ? s.rxMode : s.selType));
    DigitalAudioConfig_t config;
    GetTranslateDigitalAudioConfig(s, streamMode, config);
    const uint32_t* w = config.words;
    if (transmitter)
    {
        m_IpmxFpga.SetAudioIpmxOutput(w[1], w[2], w[3], w[4], w[5]);
    }
    else
    {
        // The two input modes exclude each other. The AES67 call brings its own rate, interval and
        // channels; the plain path must first switch AES67 and its clock source off, or the
        // earlier mode would stay active.
        if (aes67)
        {
            m_IpmxFpga.SetAudioIpmxInputAes67(1, 1, s.aesMask, 0, RateHz(s.aesRate), 1,
                                              s.aesInterval == AUDIO_PACKET_INTERVAL_1MS ? 1 : 0,
                                              s.aesChannels);
        }
        else
        {
            m_IpmxFpga.SetAudioIpmxInputAes67Enable(0);
            m_IpmxFpga.SetAudioIpmxInputAes67ClockSource(0);
            m_IpmxFpga.SetAudioIpmxInput(w[1], w[2], w[3], w[5], w[6]);
        }
        m_DigitalAudio.SetOutput(0);
    }

    // The HDMI output's description of the audio: PCM only; a bitstream is described by its
    // own stream header (an all-zero description).
    const AudioMode_e mode =
        GetDigitalAudioMode(static_cast<AudioSourceType_e>(transmitter ? s.hdmiType : s.selType));
    const bool pcm = mode == AUDIO_MODE_PCM || mode == AUDIO_MODE_PCM_MULTI;
    uint32_t coding = 0, channels = 0, rate = 0, depth = 0, layout = 0;
    // For anything but PCM, or in a unit that is neither transmitter nor receiver, all five values
    // stay 0.
    if (pcm && transmitter)
    {
        coding = 1;
        channels = s.hdmiChannels;
        rate = s.hdmiRate;
        depth = s.hdmiDepth;
        layout = s.hdmiLayout;
    }
    else if (pcm && receiver)
    {
        coding = 1;
        // With AES67 the description follows the AES67 settings instead of the selected input, and
        // as these include no layout, code 0 is sent.
        channels = aes67 ? s.aesChannels : s.selChannels;
        rate = aes67 ? s.aesRate : s.selRate;
        depth = aes67 ? s.aesDepth : s.selDepth;
        layout = aes67 ? 0 : s.selLayout;
    }
    // An all-zero description still counts one channel, so the InfoFrame's count field is 0.
    const uint32_t shownChannels = channels == 0 ? 1 : channels;
    m_Log.debug(
        "%s(%u) audioMode=%d(1=pcm/2=pcm_multi/3=hbr/4=raw), sampleRate=%d, bitDepth(1=16bit/3=24bit)=%d, "
        "chnNum=%d, chnLayout=0x%x",
        "SetDigitalAudio", static_cast<unsigned>(__LINE__), static_cast<int>(mode), static_cast<int>(rate),
        static_cast<int>(depth), static_cast<int>(shownChannels), layout);

    DigitalAudioHal::DigitalAudioMode_e outputMode = DigitalAudioHal::DIGITAL_AUDIO_MODE_PCM;
    // The active IP input is tested first and so wins over a high-bit-rate or raw mode.
    // Multichannel PCM has no case here and stays with plain PCM.
    if (s.activeInput == INPUT_TYPE_IP_STREAM)
    {
        outputMode = DigitalAudioHal::DIGITAL_AUDIO_MODE_IP_STREAM;
    }
    else if (mode == AUDIO_MODE_HBR)
    {
        outputMode = DigitalAudioHal::DIGITAL_AUDIO_MODE_HBR;
    }
    else if (mode == AUDIO_MODE_RAW)
    {
        outputMode = DigitalAudioHal::DIGITAL_AUDIO_MODE_RAW;
    }
    m_DigitalAudio.SetAudioOutputMode(outputMode);
    // The count field holds channels minus one: 2 is sent as 1 and 8 as 7. shownChannels is at
    // least 1, so the subtraction cannot wrap.
    m_DigitalAudio.SetOutputAudioInfoFrame(
        static_cast<unsigned char>(coding), static_cast<unsigned char>(shownChannels - 1),
        static_cast<unsigned char>(rate), static_cast<unsigned char>(depth),
        static_cast<unsigned char>(layout));
    m_DigitalAudio.SetLontiumAudioMode(mode);

    // A transmitter's chip follows the HDMI rate whatever source feeds the stream. Elsewhere the
    // source decides, and with AES67 its own rate replaces the normal stream rate, provided the IP
    // stream is what is being played.
    uint32_t chipRate = transmitter ? s.hdmiRate : SourceRate(s, s.audioSource);
    if (aes67 && s.audioSource == INPUT_AUDIO_SOURCE_IP_STREAM)
    {
        chipRate = s.aesRate;
    }
    m_DigitalAudio.SetLontiumAudioSampleRate(static_cast<AudioSampleRate_e>(chipRate));
}

// Switches a transmitter's stream on or off as stored. On other units it lifts the mute that
// Initialize has set, and does so on each output-state mark.
void AudioController::SetAudioOutput(const State_t& s)
{
    if (m_UnitMode == UNIT_MODE_TRANSMITTER)
    {
        m_Log.info("Set ST2110 audio output enable: %d", s.st2110On ? 1 : 0);
        m_IpmxFpga.SetSt2110AudioOutputEnable(s.st2110On);
        return;
    }
    m_IpmxFpga.SetAudioOutputMute(false);
}

// Writes only the outputs whose mark is set, so changing one volume leaves the others' hardware
// alone. This works with the output switched off too, because CommitConfig does not hold volume
// marks back.
void AudioController::SetOutputVolume(const State_t& s, uint32_t marks)
{
    // Mute is realised as step 0. The stored volume is kept, so unmuting restores it without
    // another volume notice.
    auto step = [](uint32_t volume, uint32_t mute)
    { return mute == ENABLE_ENABLED ? 0 : CalculateVolume(static_cast<unsigned char>(volume)); };
    if ((marks & MARK_VOLUME_IP) != 0)
    {
        m_Log.debug("%s(%u) The ipmx output volume is changed", "SetOutputVolume",
                    static_cast<unsigned>(__LINE__));
        m_IpmxFpga.SetAudioIpmxOutputVolume(step(s.ipVolume, s.ipMute));
    }
    if ((marks & MARK_VOLUME_HDMI) != 0)
    {
        m_Log.debug("%s(%u) The digital audio output volume is changed", "SetOutputVolume",
                    static_cast<unsigned>(__LINE__));
        m_DigitalAudio.SetOutputVolume(step(s.hdmiVolume, s.hdmiMute));
    }
    if ((marks & MARK_VOLUME_ANALOG) != 0)
    {
        m_Log.debug("%s(%u) The analog audio output volume is changed", "SetOutputVolume",
                    static_cast<unsigned>(__LINE__));
        // The tone plays at a fixed, quiet step whatever the volume.
        constexpr unsigned char TONE_STEP = 4;
        // Mute is bypassed as well while the tone plays. Step 4 is what CalculateVolume gives for
        // volumes 22 to 28.
        m_AnalogAudio.SetOutputVolume(s.tone == ENABLE_ENABLED ? TONE_STEP
                                                               : step(s.analogVolume, s.analogMute));
    }
    // Without the Dante feature its chip is not touched, even if the mark should be set.
    if (m_Dante && (marks & MARK_VOLUME_DANTE) != 0)
    {
        m_Log.debug("%s(%u) The dante audio output volume is changed", "SetOutputVolume",
                    static_cast<unsigned>(__LINE__));
        m_DanteAudio.SetOutputVolume(step(s.danteVolume, s.danteMute));
    }
}
