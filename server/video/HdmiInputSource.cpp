/*
 * Follows one local HDMI or USB-C input: it sets up the receiver chip and the MIPI and audio ports
 * from the configuration, and publishes what the chip measures. Notices change m_Config under
 * m_Mutex and post CommitConfig, which applies a copy of it to the hardware. For a local input
 * CommitConfig then starts two jobs, UpdateStatus for the measured values and HotPlugProcess for
 * the cable, while RestoreProcess runs on its own timer as a watchdog. Hardware calls are made
 * with m_Mutex released, and methods ending in Locked need it held.
 */
#include "video/HdmiInputSource.h"

#include <log4cpp/Category.hh>

#include <vector>

#include "csf/CServerDataEngine.h"
#include "csfserver/CCsfServer.h"
#include "drivers/DigitalAudioHal.h"
#include "drivers/MipiControlHal.h"
#include "server/CommonInterface.h"
#include "server/NoticeValue.h"
#include "xp/CFunctor.h"

// Holds true until HotPlugProcess has its first settled USB-C sample.
std::atomic<bool> g_usbConnectStatus{true};

namespace
{

// With ten runs per chip read, the chip is read about every 5 s, while the audio sample rate is
// read on every run.
constexpr uint32_t STATUS_PERIOD_MS = 500;
constexpr uint32_t HOT_PLUG_FIRST_MS = 1000;
constexpr uint32_t HOT_PLUG_STEADY_MS = 1000;
constexpr uint32_t HOT_PLUG_CONFIRM_MS = 200;
constexpr uint32_t RESTORE_PERIOD_MS = 1000;

// Status runs between two reads of the chip: the chip is read every tenth run.
constexpr unsigned STATUS_RUNS_PER_CHIP_READ = 10;
// USB-C samples that may change in a row before the line is taken as it is.
constexpr unsigned USBC_DEBOUNCE_STEPS = 5;
// The watchdog's limits in one open period: chip resets (the last one gives up), MIPI
// transmitter resets, and runs without a picture before a chip reset.
constexpr unsigned CHIP_RESET_LIMIT = 5;
constexpr unsigned MIPI_TX_RESET_LIMIT = 6;
constexpr unsigned MISS_LIMIT = 12;
// Seconds the watchdog reports per chip reset: twelve runs, counted twice as on the unit.
constexpr unsigned SECONDS_PER_CHIP_RESET = MISS_LIMIT * 2;

const CSF::COid HDMI_INPUT_UNIT_WIDE(".0");
const CSF::COid EDID_INSTANCE(".1");
const CSF::COid TEST_MODE_INSTANCE(".1");

// One row of the tables below, which Subscribe and Unsubscribe both walk, so that the two stay
// matched.
struct Subscription_t
{
    const char* name;
    const char* pattern;
};
// Every mode's subscriptions; a receiver adds the decode test mode.
const Subscription_t SUBSCRIPTIONS[] = {
    {"inputselectionActiveSrc", ".%"},
    {"inputselectionActiveVideoFormat", ".%"},
    {"inputselectionActiveVideoTimingStandard", ".%"},
    {"inputselectionInputEnable", ".%"},
    {"inputselectionLoopBackEnable", ".%"},
    {"inputselectionRestoreEnable", ".%"},
    {"inputselectionActiveVideoChromaFormat", ".0"},
    {"inputselectionActiveVideoColorDepth", ".0"},
    {"outputState", ".0"},
    {"edidUpdateFlag", ".1"},
    {"hdrStatus", ".0"},
    {"unitEconomyMode", ".%"},
};
const Subscription_t RECEIVER_SUBSCRIPTION = {"testmodedecodeEnable", ".1"};

}  // namespace

// Timing standard, colorimetry and connection status are left out. UpdateStatus uses this
// comparison to decide whether to read the colorimetry again, so a difference in those three alone
// does not count here, while a new audio sample rate does.
bool HdmiInputSource::HdmiInputStatus_t::operator==(const HdmiInputStatus_t& other) const
{
    return videoFormat == other.videoFormat && chromaFormat == other.chromaFormat &&
           colorDepth == other.colorDepth && audioSourceType == other.audioSourceType &&
           audioChannelNumber == other.audioChannelNumber &&
           audioChannelNumberLayout == other.audioChannelNumberLayout &&
           audioChannelLayout == other.audioChannelLayout && audioSampleRate == other.audioSampleRate &&
           audioBitDepth == other.audioBitDepth;
}

// GoogleTest finds a PrintTo of this form by argument lookup and uses it to show the value in a
// failed assertion.
void PrintTo(const HdmiInputSource::HdmiInputStatus_t& s, std::ostream* os)
{
    *os << "{format " << s.videoFormat << "/" << s.timingStandard << ", chroma " << s.chromaFormat
        << ", depth " << s.colorDepth << ", colorimetry " << s.colorimetry << ", audio " << s.audioSourceType
        << " " << s.audioChannelNumber << "/" << s.audioChannelNumberLayout << " layout "
        << s.audioChannelLayout << " " << s.audioSampleRate << " Hz depth " << s.audioBitDepth
        << ", connection " << s.connectionStatus << "}";
}

// The unit mode is read before Subscribe and UpdateVars because both depend on it. The constructor
// itself opens no port: it posts the first commit, which does so on the schedule, and starts the
// watchdog.
HdmiInputSource::HdmiInputSource(CSF::CCsfServer& server, const CSF::COid& instance, XP::CSchedule& schedule,
                                 Lt8668sxControlHal& receiverChip, MipiControlHal& mipi,
                                 DigitalAudioHal& digitalAudio)
    : CSF::IManagedEventSink("HdmiInputSource"),
      m_Log(log4cpp::Category::getInstance("qvl.HdmiInputSource" + instance.ToString())),
      m_Engine(server.GetDataEngine()),
      m_Schedule(schedule),
      m_Instance(instance),
      m_Chip(receiverChip),
      m_Mipi(mipi),
      m_Audio(digitalAudio)
{
    m_Log.debug("HdmiInputSource(): instance %s", m_Instance.ToString().c_str());
    // A refused table or write is logged by the engine; the input runs on without it.
    static_cast<void>(m_Engine.CreateGroup("HdmiInput", m_Instance, this));
    static_cast<void>(m_Engine.UpdateVar("hdmiinputConnectionStatus", m_Instance, "0"));
    static_cast<void>(m_Engine.UpdateVar("hdmiinputHotPlugStatus", m_Instance, "0"));
    m_UnitMode = CommonInterface::GetUnitMode(m_Engine, m_Log);
    Subscribe();
    UpdateVars();
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        PostCommitLocked();
    }
    RestoreOpen();
}

HdmiInputSource::~HdmiInputSource()
{
    {
        // HandleEvent replaces the commit and restore events on the delivery thread, so they are
        // cancelled under the lock. The status and hot-plug events are assigned only in
        // CommitConfig and HotPlugProcess.
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_CommitEvent.Cancel();
        m_RestoreEvent.Cancel();
    }
    m_StatusEvent.Cancel();
    m_HotPlugEvent.Cancel();
    Unsubscribe();
    m_Engine.ForgetHandler(this);
    m_Log.debug("~HdmiInputSource()");
}

void HdmiInputSource::Subscribe()
{
    for (const Subscription_t& s : SUBSCRIPTIONS)
    {
        static_cast<void>(m_Engine.SubscribeVar(s.name, this, s.pattern));
    }
    if (m_UnitMode == UNIT_MODE_RECEIVER)
    {
        static_cast<void>(
            m_Engine.SubscribeVar(RECEIVER_SUBSCRIPTION.name, this, RECEIVER_SUBSCRIPTION.pattern));
    }
}

void HdmiInputSource::Unsubscribe()
{
    for (const Subscription_t& s : SUBSCRIPTIONS)
    {
        static_cast<void>(m_Engine.UnsubscribeVar(s.name, this, s.pattern));
    }
    // The unit mode has not changed since Subscribe, so the extra subscription is removed exactly
    // when it was made.
    if (m_UnitMode == UNIT_MODE_RECEIVER)
    {
        static_cast<void>(
            m_Engine.UnsubscribeVar(RECEIVER_SUBSCRIPTION.name, this, RECEIVER_SUBSCRIPTION.pattern));
    }
}

bool HdmiInputSource::IsLocalInput(int32_t inputType)
{
    return inputType == INPUT_TYPE_HDMI || inputType == INPUT_TYPE_USBC;
}

// The configuration as it stands; the timing standard keeps the value it has, and the video
// format is this input's own measured one.
void HdmiInputSource::UpdateVars()
{
    auto read = [this](const char* name, const CSF::COid& instance)
    {
        return static_cast<int32_t>(
            m_Engine.GetVar(CSF::CDataEngine::DB_AUTH_USER, name, instance).Val().ToUInt32(0));
    };
    // All values are read before the lock is taken, so m_Mutex is not held across calls into the
    // engine. A value that cannot be read counts as 0.
    const int32_t inputEnable = read("inputselectionInputEnable", HDMI_INPUT_UNIT_WIDE);
    const int32_t loopBack = read("inputselectionLoopBackEnable", HDMI_INPUT_UNIT_WIDE);
    const int32_t chroma = read("inputselectionActiveVideoChromaFormat", HDMI_INPUT_UNIT_WIDE);
    const int32_t depth = read("inputselectionActiveVideoColorDepth", HDMI_INPUT_UNIT_WIDE);
    const int32_t format = read("hdmiinputVideoFormat", m_Instance);
    const int32_t inputType = CommonInterface::GetActiveInputType(m_Engine);
    const int32_t outputState = read("outputState", HDMI_INPUT_UNIT_WIDE);
    const int32_t testMode =
        m_UnitMode == UNIT_MODE_RECEIVER ? read("testmodedecodeEnable", TEST_MODE_INSTANCE) : ENABLE_NONE;

    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Config.inputEnable = inputEnable;
    m_Config.loopBackEnable = loopBack;
    m_Config.chromaFormat = chroma;
    m_Config.colorDepth = depth;
    m_Config.videoFormat = format;
    m_Config.inputType = inputType;
    m_Config.outputState = outputState;
    // In other unit modes the decode test mode is neither read nor stored.
    if (m_UnitMode == UNIT_MODE_RECEIVER)
    {
        m_Config.decodeTestMode = testMode;
    }
    // Both flags are set even if no value differs, so the next commit is not skipped and, on a
    // receiver, may switch the chip again.
    m_ChipFlag = true;
    m_Changed = true;
}

// Raises m_Changed only for a real difference and never clears it, so changes from several notices
// add up until a commit takes them.
void HdmiInputSource::StoreLocked(int32_t& field, int32_t value)
{
    if (field != value)
    {
        field = value;
        m_Changed = true;
    }
}

// Translates one notice into m_Config and posts a commit. The branches that return early either
// refuse the value or have nothing for a commit to apply: the restore switch acts at once, and the
// HDR notice only leaves a request for UpdateStatus.
void HdmiInputSource::HandleEvent(const std::string& label, const CSF::COid& instance,
                                  const std::string& oldVal, const std::string& newVal,
                                  const CSF::CParam& /*param*/)
{
    m_Log.debug("HandleEvent: label %s, inst %s, oldVal %s, newVal %s", label.c_str(),
                instance.ToString().c_str(), oldVal.c_str(), newVal.c_str());
    int32_t value = 0;
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (label == "inputselectionActiveSrc")
    {
        if (!NoticeValue::ReadEnumeration(newVal, value))
        {
            return;
        }
        StoreLocked(m_Config.inputType, value);
        // The chip is switched only when the source moves to or from the IP stream.
        const int32_t old = NoticeValue::ReadFlag(oldVal);
        if (m_Changed && (value == INPUT_TYPE_IP_STREAM || old == INPUT_TYPE_IP_STREAM))
        {
            m_ChipFlag = true;
        }
    }
    else if (label == "inputselectionInputEnable" || label == "inputselectionLoopBackEnable" ||
             label == "testmodedecodeEnable")
    {
        value = NoticeValue::ReadFlag(newVal);
        // A value that reads as 0 is neither enabled nor disabled; the stored setting is kept.
        if (value == 0)
        {
            return;
        }
        StoreLocked(label == "inputselectionInputEnable"      ? m_Config.inputEnable
                    : label == "inputselectionLoopBackEnable" ? m_Config.loopBackEnable
                                                              : m_Config.decodeTestMode,
                    value);
    }
    else if (label == "inputselectionActiveVideoFormat")
    {
        if (!NoticeValue::ReadEnumeration(newVal, value))
        {
            return;
        }
        StoreLocked(m_Config.videoFormat, value);
        // A new picture gives the chip a fresh watchdog period.
        if (m_RestoreState == RESTORE_OPEN)
        {
            RestoreOpenLocked();
        }
    }
    else if (label == "inputselectionActiveVideoChromaFormat" ||
             label == "inputselectionActiveVideoColorDepth")
    {
        if (!NoticeValue::ReadEnumeration(newVal, value))
        {
            return;
        }
        StoreLocked(
            label == "inputselectionActiveVideoChromaFormat" ? m_Config.chromaFormat : m_Config.colorDepth,
            value);
    }
    else if (label == "inputselectionActiveVideoTimingStandard")
    {
        StoreLocked(m_Config.timingStandard, NoticeValue::ReadFlag(newVal));
    }
    else if (label == "outputState")
    {
        StoreLocked(m_Config.outputState, NoticeValue::ReadFlag(newVal));
        // Forced, so that a repeated notice with the same state still sets the ports up again.
        m_Changed = true;
    }
    else if (label == "inputselectionRestoreEnable")
    {
        if (NoticeValue::ReadFlag(newVal) == ENABLE_ENABLED)
        {
            RestoreOpenLocked();
        }
        else
        {
            RestoreCloseLocked();
        }
        return;
    }
    else if (label == "edidUpdateFlag")
    {
        // Only the library's "do it now" counts: the chip holds a new EDID.
        if (newVal != "1")
        {
            return;
        }
        // No field of m_Config changes with an EDID, so without this the commit would return
        // without doing anything.
        m_Changed = true;
    }
    else if (label == "hdrStatus")
    {
        if (IsLocalInput(m_Config.inputType))
        {
            // The chip is not read here on the delivery thread. The next UpdateStatus takes the
            // request and reads it.
            m_ColorimetryRequest.store(true, std::memory_order_release);
        }
        return;
    }
    else if (label == "unitEconomyMode")
    {
        StoreLocked(m_Config.economyRequested, NoticeValue::ReadFlag(newVal));
        m_Changed = true;
    }
    else
    {
        return;
    }
    PostCommitLocked();
}

// Called with m_Mutex held. One commit applies a burst of
// notices: a commit still queued is replaced.
void HdmiInputSource::PostCommitLocked()
{
    m_CommitEvent.Cancel();
    // Scheduled with no delay instead of called: CommitConfig locks m_Mutex, which the caller
    // already holds, and its hardware work stays off the delivery thread.
    m_CommitEvent = m_Schedule.AddEvent(XP::MakeFunctor(&HdmiInputSource::CommitConfig, this), 0);
}

// Works in three steps: an economy mode change, if one is due; a copy of the configuration taken
// under the lock; then the hardware, set from that copy with the lock released. It returns early
// when nothing has changed, or after entering economy mode.
void HdmiInputSource::CommitConfig()
{
    int32_t economy = ENABLE_NONE;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        // The applied value is stored before the switch is made, so a later commit does not repeat
        // it. A change of mode goes on even if m_Changed is not set.
        if (m_Config.economyRequested != m_EconomyApplied)
        {
            m_EconomyApplied = m_Config.economyRequested;
            economy = m_EconomyApplied;
        }
        else if (!m_Changed)
        {
            return;
        }
    }
    // Called without the lock because SetEconomyMode takes it. On leaving economy mode UpdateVars
    // reloads the configuration there, and the code below then applies it.
    if (economy != ENABLE_NONE)
    {
        SetEconomyMode(static_cast<Enable_e>(economy));
        if (economy == ENABLE_ENABLED)
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            m_Changed = false;
            return;
        }
    }

    Config_t config;
    bool switchChip = false;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        // Cleared before the hardware work and not after it: a notice arriving during that work
        // sets it again, and the commit it posts is then not skipped.
        m_Changed = false;
        config = m_Config;
        // The chip is switched only on a receiver whose output is not disabled and whose decode
        // test is off. Until all of that holds m_ChipFlag stays set, so a source change made
        // during a decode test reaches the chip in the commit after the test ends.
        switchChip = m_ChipFlag && m_UnitMode == UNIT_MODE_RECEIVER &&
                     config.outputState != ENABLE_DISABLED && config.decodeTestMode == ENABLE_DISABLED;
        if (switchChip)
        {
            m_ChipFlag = false;
        }
    }
    // Both jobs stop before the ports are changed, and are started again at the end for a local
    // input.
    m_StatusEvent.Cancel();
    m_HotPlugEvent.Cancel();

    const bool local = IsLocalInput(config.inputType);
    const auto format = static_cast<DisplayType_e>(config.videoFormat);
    const auto type = static_cast<InputType_e>(config.inputType);
    const auto chroma = static_cast<VideoChromaFormat_e>(config.chromaFormat);
    const auto depth = static_cast<VideoColorDepth_e>(config.colorDepth);
    const auto standard = static_cast<VideoTimingStandard_e>(config.timingStandard);
    // A disabled output goes before everything else and closes the ports in any unit mode. A
    // receiver whose decode test mode is not ENABLE_DISABLED matches none of the branches, and its
    // ports are left as they are.
    if (config.outputState == ENABLE_DISABLED)
    {
        CloseRx();
    }
    else if (m_UnitMode == UNIT_MODE_TRANSMITTER)
    {
        OpenRx();
        m_Mipi.SetMipiRx(format, type, static_cast<Enable_e>(config.loopBackEnable), chroma, depth, standard);
    }
    else if (m_UnitMode == UNIT_MODE_RECEIVER && config.decodeTestMode == ENABLE_DISABLED)
    {
        if (local)
        {
            // The chip leaves reset before the ports that take its signal are opened. The other
            // branch goes the opposite way, closing the ports before the chip is held in reset.
            if (switchChip)
            {
                m_Log.info("CommitConfig: receiver chip on for input %d", config.inputType);
                if (m_Chip.Enable() != 0)
                {
                    m_Log.error("CommitConfig: the receiver chip's reset line was not released");
                }
            }
            OpenRx();
            m_Mipi.SetLoopBack(format, type, chroma, depth, standard);
        }
        else
        {
            CloseRx();
            if (switchChip)
            {
                m_Log.info("CommitConfig: receiver chip off for input %d", config.inputType);
                if (m_Chip.Disable() != 0)
                {
                    m_Log.error("CommitConfig: the receiver chip was not held in reset");
                }
            }
        }
    }

    // Another source leaves the status and hot-plug jobs stopped: the published values and
    // g_usbConnectStatus keep their last state.
    if (local)
    {
        m_StatusEvent = m_Schedule.AddEvent(XP::MakeFunctor(&HdmiInputSource::UpdateStatus, this),
                                            STATUS_PERIOD_MS, true);
        // Unlike the status job this one runs once; HotPlugProcess posts its own next run, with a
        // delay that depends on what it read.
        m_HotPlugEvent =
            m_Schedule.AddEvent(XP::MakeFunctor(&HdmiInputSource::HotPlugProcess, this), HOT_PLUG_FIRST_MS);
    }
}

// Entering shuts everything down here. Leaving only restarts the watchdog, releases the chip and
// reloads the configuration; opening the ports and starting the jobs is left to the commit that
// follows.
void HdmiInputSource::SetEconomyMode(const Enable_e& mode)
{
    if (mode == ENABLE_ENABLED)
    {
        m_Log.debug("SetEconomyMode: Enter economy mode");
        // The watchdog is closed first, because a chip held in reset gives no picture and would
        // otherwise be counted as failing.
        RestoreClose();
        if (m_Chip.Disable() != 0)
        {
            m_Log.error("SetEconomyMode: the receiver chip was not held in reset");
        }
        CloseRx();
        m_StatusEvent.Cancel();
        m_HotPlugEvent.Cancel();
        return;
    }
    m_Log.debug("SetEconomyMode: Exit economy mode");
    RestoreOpen();
    if (m_Chip.Enable() != 0)
    {
        m_Log.error("SetEconomyMode: the receiver chip's reset line was not released");
    }
    UpdateVars();
}

Colorimetry_e HdmiInputSource::GetInputColorimetry()
{
    // Only the type is copied under the lock, as the chip read that follows should not hold up
    // notices. Any type other than USB-C reads the HDMI side.
    int32_t type = INPUT_TYPE_NONE;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        type = m_Config.inputType;
    }
    return type == INPUT_TYPE_USBC ? m_Chip.GetUsbcInputColorimetry() : m_Chip.GetHdmiInputColorimetry();
}

unsigned HdmiInputSource::GetInputSampleRate()
{
    return m_Audio.GetNonStandardPcmSampleRate();
}

void HdmiInputSource::OpenRx()
{
    m_Mipi.OpenMipiRx();
    m_Audio.OpenAudioRx();
}

void HdmiInputSource::CloseRx()
{
    m_Mipi.CloseMipiRx();
    m_Audio.CloseAudioRx();
}

// Turns the chip's raw readings into the published form. Sample rate and colorimetry are not set
// here; UpdateStatus adds them.
HdmiInputSource::HdmiInputStatus_t HdmiInputSource::GetTranslateStatus(
    const Lt8668sxControlHal::Status_t& chip)
{
    HdmiInputStatus_t status;
    status.videoFormat =
        IpmxCommon::GetTranslateVideoFormat({chip.width, chip.height, chip.frameRate, chip.scanType});
    status.timingStandard = IpmxCommon::GetVideoTimingStd(status.videoFormat, static_cast<int>(chip.hTotal),
                                                          static_cast<int>(chip.vTotal));
    status.chromaFormat = static_cast<VideoChromaFormat_e>(chip.chromaFormat);
    status.colorDepth = static_cast<VideoColorDepth_e>(chip.colorDepth);
    status.audioSourceType = chip.audioSourceType;
    status.audioChannelLayout = chip.audioChannelLayout;
    status.audioBitDepth = chip.audioBitDepth;
    status.audioChannelNumber =
        IpmxCommon::GetTranslateAudioChannels(static_cast<AudioChannelNumber_e>(chip.audioChannels));
    status.audioChannelNumberLayout =
        IpmxCommon::GetTranslateAudioChannels(static_cast<AudioChannelNumber_e>(chip.audioLayoutChannels));
    // One missing value is enough for unlocked. The result is never LOCK_NONE, which is how
    // RestoreProcess can tell that the chip has not been read yet.
    const bool measured = status.chromaFormat != VIDEO_CHROMA_FORMAT_NONE &&
                          status.colorDepth != VIDEO_COLOR_DEPTH_NONE &&
                          status.videoFormat != DISPLAY_TYPE_NONE;
    status.connectionStatus = measured ? LOCK_LOCKED : LOCK_UNLOCKED;
    return status;
}

void HdmiInputSource::UpdateStatus()
{
    const unsigned rate = GetInputSampleRate();
    // Runs between chip reads start from the last status, so only the sample rate and, on request,
    // the colorimetry can change in them.
    HdmiInputStatus_t status = m_LastStatus;
    if (++m_StatusRuns >= STATUS_RUNS_PER_CHIP_READ)
    {
        m_StatusRuns = 0;
        status = GetTranslateStatus(m_Chip.GetStatus());
        // No sample rate means no audio, whatever source type the chip reports.
        if (rate == 0)
        {
            status.audioSourceType = AUDIO_SOURCE_TYPE_NONE;
        }
    }
    status.audioSampleRate = rate;

    // The chip's colorimetry is read when asked for (a new HDR state, a MIPI reset) and when a
    // picture appears or changes; it is cleared when the picture goes, and otherwise the last
    // one stays.
    const Lock_e last = m_LastConnection;
    const Lock_e now = status.connectionStatus;
    // Fetched and cleared in one step, so a request made after this point is kept for the next
    // run.
    bool read = m_ColorimetryRequest.exchange(false, std::memory_order_acq_rel);
    if (!read)
    {
        // A freshly translated status carries no colorimetry of its own, so the last one is copied
        // in before the cases below decide.
        status.colorimetry = m_LastStatus.colorimetry;
        if (now == LOCK_LOCKED)
        {
            // At the first chip read the last connection is LOCK_NONE, so the comparison of the
            // fields decides.
            read = last == LOCK_UNLOCKED || status != m_LastStatus;
        }
        else if (now == LOCK_UNLOCKED && last == LOCK_LOCKED)
        {
            status.colorimetry = COLORIMETRY_NOT_DETERMINED;
        }
    }
    if (read)
    {
        status.colorimetry = GetInputColorimetry();
    }
    m_LastStatus = status;
    m_LastConnection = now;
    PublishStatus(status, m_HotPlugState);
}

// Sends every value on every run, changed or not. They go one at a time in this order, so the
// picture and audio values reach the engine before the connection status.
void HdmiInputSource::PublishStatus(const HdmiInputStatus_t& s, uint32_t hotPlugState)
{
    const std::pair<const char*, uint32_t> values[] = {
        {"hdmiinputVideoFormat", static_cast<uint32_t>(s.videoFormat)},
        {"hdmiinputVideoTimingStandard", static_cast<uint32_t>(s.timingStandard)},
        {"hdmiinputVideoChromaFormat", static_cast<uint32_t>(s.chromaFormat)},
        {"hdmiinputVideoBitDepth", static_cast<uint32_t>(s.colorDepth)},
        {"hdmiinputVideoColorimetry", s.colorimetry},
        {"hdmiinputAudioSourceType", s.audioSourceType},
        {"hdmiinputAudioChannelNumber", s.audioChannelNumber},
        {"hdmiinputAudioChannelNumberLayout", s.audioChannelNumberLayout},
        {"hdmiinputAudioChannelLayout", s.audioChannelLayout},
        {"hdmiinputAudioChannelSamples", s.audioSampleRate},
        {"hdmiinputAudioBitDepth", s.audioBitDepth},
        {"hdmiinputConnectionStatus", static_cast<uint32_t>(s.connectionStatus)},
        {"hdmiinputHotPlugStatus", hotPlugState},
    };
    for (const auto& [name, value] : values)
    {
        static_cast<void>(m_Engine.UpdateVar(name, m_Instance, std::to_string(value)));
    }
}

// Settles two signals in turn: the USB-C line for g_usbConnectStatus, with the faster confirming
// runs, and then the hot-plug state of the active input. A settled change of the latter leads to a
// new commit.
void HdmiInputSource::HotPlugProcess()
{
    const uint32_t usbc = m_Chip.GetUsbcHotPlugState() ? 1 : 0;
    // Two equal samples settle the line. If it keeps changing, as in 0, 1, 0, 1, five changes are
    // counted 200 ms apart and the sixth run takes the sample as it is.
    if (usbc == m_LastUsbcSample || m_UsbcChanges >= USBC_DEBOUNCE_STEPS)
    {
        g_usbConnectStatus.store(usbc == 1);
        m_UsbcChanges = 0;
        // The next run is posted before the rest of the method, so the early return further down
        // still leaves the job alive.
        m_HotPlugEvent =
            m_Schedule.AddEvent(XP::MakeFunctor(&HdmiInputSource::HotPlugProcess, this), HOT_PLUG_STEADY_MS);
    }
    else
    {
        ++m_UsbcChanges;
        m_HotPlugEvent =
            m_Schedule.AddEvent(XP::MakeFunctor(&HdmiInputSource::HotPlugProcess, this), HOT_PLUG_CONFIRM_MS);
    }
    m_LastUsbcSample = usbc;

    int32_t type = INPUT_TYPE_NONE;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        type = m_Config.inputType;
    }
    // An input that is neither HDMI nor USB-C counts as unplugged.
    const uint32_t state = type == INPUT_TYPE_HDMI   ? (m_Chip.GetHdmiHotPlugState() ? 1 : 0)
                           : type == INPUT_TYPE_USBC ? usbc
                                                     : 0;
    // A change counts once the next run reads the same.
    if (state != m_HotPlugState)
    {
        m_HotPlugState = state;
        return;
    }
    // The reported state keeps this to one commit per change. Going from 0 to 1, the first run
    // only stores 1, the second reports it and commits, and the third finds it already reported.
    if (IsLocalInput(type) && state != m_ReportedHotPlugState)
    {
        m_Log.debug("HotPlugProcess: HDMI/USBC Input HPD: hotPlugState=%u", state);
        m_ReportedHotPlugState = state;
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            // Plugging in changes no field of m_Config, so the flag has to be set for CommitConfig
            // to go on.
            m_Changed = true;
        }
        // Called after the lock is released, since CommitConfig takes it. It also cancels the run
        // posted above and posts a new one.
        CommitConfig();
    }
}

// For callers that do not hold m_Mutex. HandleEvent does hold it and uses the Locked form, as a
// std::mutex must not be locked twice by one thread.
void HdmiInputSource::RestoreOpen()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    RestoreOpenLocked();
}

void HdmiInputSource::RestoreClose()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    RestoreCloseLocked();
}

// Starts a new open period with all counts at 0. The cancel ensures that only one watchdog run is
// waiting.
void HdmiInputSource::RestoreOpenLocked()
{
    m_RestoreEvent.Cancel();
    m_ChipResets = 0;
    m_MipiTxResets = 0;
    m_Misses = 0;
    m_RestoreState = RESTORE_OPEN;
    m_RestoreEvent =
        m_Schedule.AddEvent(XP::MakeFunctor(&HdmiInputSource::RestoreProcess, this), RESTORE_PERIOD_MS);
}

void HdmiInputSource::RestoreCloseLocked()
{
    m_RestoreEvent.Cancel();
    // RestoreProcess tests this state before it counts anything, so a run that still comes after
    // closing resets nothing.
    m_RestoreState = RESTORE_CLOSED;
    m_ChipResets = CHIP_RESET_LIMIT;
    m_MipiTxResets = MIPI_TX_RESET_LIMIT;
    m_Misses = MISS_LIMIT;
}

// Looks for a plugged local input without a picture. It decides under the lock what has to be
// done, then acts on the hardware with the lock released. A picture that the chip sees but a MIPI
// port does not leads to a transmitter reset at once; a picture missing for twelve runs in a row
// leads to a reset of the whole chip.
void HdmiInputSource::RestoreProcess()
{
    // Read before the lock: the hardware and the published format. Until the status job has read
    // the chip (the connection status is still 0) the published format is the start record's, a
    // format no chip reported: the MIPI ports cannot be missing it.
    const unsigned port0 = m_Mipi.GetMipiPort0VideoFormat();
    const unsigned port1 = m_Mipi.GetMipiPort1VideoFormat();
    const uint32_t format =
        m_LastConnection == LOCK_NONE
            ? 0
            : m_Engine.GetVar(CSF::CDataEngine::DB_AUTH_USER, "hdmiinputVideoFormat", m_Instance).Val().ToUInt32(0);
    // Without a cable a missing picture is normal, so misses are counted only while plugged and go
    // back to 0 otherwise.
    const bool plugged = m_HotPlugState != 0;

    bool resetMipiTx = false;
    bool resetChip = false;
    bool giveUp = false;
    Config_t config;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        config = m_Config;
        if (IsLocalInput(config.inputType) && m_RestoreState == RESTORE_OPEN)
        {
            if (port0 == 0 || port1 == 0)
            {
                // The chip reports a picture the MIPI ports do not see.
                if (format != 0 && m_MipiTxResets <= MIPI_TX_RESET_LIMIT)
                {
                    ++m_MipiTxResets;
                    resetMipiTx = true;
                }
                m_Misses = plugged ? m_Misses + 1 : 0;
            }
            else
            {
                // Both ports see a picture here, so a run counts as a miss only if the published
                // format is still 0. One good run clears the count.
                m_Misses = plugged && format == 0 ? m_Misses + 1 : 0;
            }
            // At one run a second, misses without a break reset the chip after about 12, 24, 36
            // and 48 s. The fifth time, at about 60 s, reaches the limit and gives up instead.
            if (m_Misses >= MISS_LIMIT)
            {
                m_Misses = 0;
                ++m_ChipResets;
                giveUp = m_ChipResets >= CHIP_RESET_LIMIT;
                resetChip = !giveUp;
            }
        }
    }

    if (resetMipiTx)
    {
        m_Log.warn("RestoreProcess: The lt8668 input abnormal, reset mipi tx");
        m_Chip.ResetMipiTx();
        // The colorimetry read before the reset may no longer hold, so UpdateStatus is asked to
        // read it again.
        m_ColorimetryRequest.store(true, std::memory_order_release);
    }
    if (giveUp)
    {
        unsigned resets = 0;
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            // Read again under the lock, as a RestoreOpen may have cleared the count meanwhile. A
            // count of 5 is reported as 5 * 24 = 120 seconds.
            resets = m_ChipResets;
        }
        m_Log.error("RestoreProcess: Unable to restore the LT8668 for %u seconds",
                    resets * SECONDS_PER_CHIP_RESET);
        // No further run is posted, so the watchdog rests until a RestoreOpen, for example from a
        // new video format, starts a new period.
        return;
    }
    if (resetChip)
    {
        m_Log.warn("RestoreProcess: Need to restore input, reset lt8668sx!");
        m_Chip.Reset();
        // Follows the chip's reset and uses the configuration copied at the start of this run, not
        // one changed since.
        m_Mipi.RestoreLt8668sxConfig(static_cast<InputType_e>(config.inputType),
                                     static_cast<VideoChromaFormat_e>(config.chromaFormat),
                                     static_cast<VideoColorDepth_e>(config.colorDepth));
    }

    std::lock_guard<std::mutex> lock(m_Mutex);
    // A RestoreOpen on the delivery thread meanwhile has posted the next run already.
    if (!m_RestoreEvent.IsPending())
    {
        m_RestoreEvent =
            m_Schedule.AddEvent(XP::MakeFunctor(&HdmiInputSource::RestoreProcess, this), RESTORE_PERIOD_MS);
    }
}
