/*
 * Configures clock recovery for the current input and output video formats and publishes its
 * readings as engine variables. AdjustClock() drives it: a changed input format or timing standard
 * reconfigures the hardware through CommitConfig(), while an unchanged one moves a small state
 * machine on by one step until it samples on every call. Engine notices arrive in HandleEvent(),
 * which stores values under m_Mutex and leaves hardware work to the schedule. m_Pending merges
 * several requests into one configuration, and each configuration restarts the state machine. The
 * input format, step and readings are used without the mutex, so AdjustClock() and the scheduled
 * functions must not overlap.
 */
#include "transport/ClockRecovery.h"

#include <log4cpp/Category.hh>

#include <algorithm>
#include <limits>
#include <utility>

#include "csf/CServerDataEngine.h"
#include "csfserver/CCsfServer.h"
#include "server/NoticeValue.h"
#include "xp/Str.h"

namespace
{
const CSF::COid RECOVERY_UNIT_WIDE(".0");
const CSF::COid FIRST_DECODER(".1");
const char* const GROUP = "ClockRecovery";

// The video receive channels of IP groups 1 and 2.
constexpr unsigned VIDEO_RX_CHANNEL_GROUP_1 = 0;
constexpr unsigned VIDEO_RX_CHANNEL_GROUP_2 = 3;

// With a valid input, the first AdjustClock() call after a configuration clears the readings, the
// second sees the input, the third only lets a call pass, and the fourth takes the first sample.
constexpr uint32_t STEP_CLEAR = 0;
constexpr uint32_t STEP_WAIT_INPUT = 1;
constexpr uint32_t STEP_SETTLE = 2;
constexpr uint32_t STEP_SERVO = 3;

// Starting at the largest value lets the first sample become the minimum without a special case.
// Until a sample arrives, 4294967295 is what gets published as the minimum.
constexpr uint32_t NO_MINIMUM = std::numeric_limits<uint32_t>::max();

const char* const UNIT_WIDE_WATCHED[] = {"inputselectionSeamlessSwitchingState", "outputVideoFormat",
                                         "outputVideoTimingStandard"};
// A notice for one of these does not reconfigure the hardware, unlike the unit-wide ones above.
// The constructor and destructor both loop over the two lists, so a name added here is subscribed
// and unsubscribed alike.
const char* const OWN_WATCHED[] = {"clockrecoveryBufferStepValue", "clockrecoveryAdjustValue",
                                   "clockrecoveryMaxDiff", "clockrecoveryClearStatusApply"};
}  // namespace

ClockRecovery::ClockRecovery(const CSF::COid& instance, CSF::CCsfServer& server, XP::CSchedule& schedule,
                             ClockRecoveryHal& clockRecovery)
    : CSF::IManagedEventSink("ClockRecovery"),
      m_Log(log4cpp::Category::getInstance("qvl.clockrecovery")),
      m_Engine(server.GetDataEngine()),
      m_Schedule(schedule),
      m_Hal(clockRecovery),
      m_Instance(instance)
{
    m_Log.debug("ClockRecovery(): instance %s", instance.ToString().c_str());
    ClearClockStatus();
    // A refused registration, table or subscription is logged by the engine; the servo runs on
    // with the construction settings.
    static_cast<void>(server.RegCsfEventHandler(this));
    static_cast<void>(m_Engine.CreateGroup(GROUP, m_Instance, this));
    for (const char* name : UNIT_WIDE_WATCHED)
    {
        static_cast<void>(m_Engine.SubscribeVar(name, this, RECOVERY_UNIT_WIDE.ToString()));
    }
    for (const char* name : OWN_WATCHED)
    {
        static_cast<void>(m_Engine.SubscribeVar(name, this, m_Instance.ToString()));
    }
    UpdateVars();
    // UpdateVars() has just set m_Pending, without which this one-time CommitConfig() would return
    // at once. The first hardware configuration thus goes through the schedule and not through the
    // constructor.
    m_Schedule.AddEvent(XP::MakeFunctor(&ClockRecovery::CommitConfig, this), 0, false);
}

ClockRecovery::~ClockRecovery()
{
    m_StatusEvent.Cancel();
    for (const char* name : UNIT_WIDE_WATCHED)
    {
        static_cast<void>(m_Engine.UnsubscribeVar(name, this, RECOVERY_UNIT_WIDE.ToString()));
    }
    for (const char* name : OWN_WATCHED)
    {
        static_cast<void>(m_Engine.UnsubscribeVar(name, this, m_Instance.ToString()));
    }
    m_Engine.ForgetHandler(this);
    m_Log.debug("~ClockRecovery()");
}

uint32_t ClockRecovery::ReadUInt(const std::string& name, const CSF::COid& instance)
{
    return m_Engine.GetVar(CSF::CDataEngine::DB_AUTH_USER, name, instance).Val().ToUInt32(0);
}

// The engine is read before the lock is taken: GetVolatileVal() locks the same mutex, so a read
// the engine answers through it would deadlock if made under the lock.
void ClockRecovery::UpdateVars()
{
    m_InputFormat = static_cast<DisplayType_e>(ReadUInt("videodecodeNativeFormat", FIRST_DECODER));
    const auto output = static_cast<DisplayType_e>(ReadUInt("outputVideoFormat", RECOVERY_UNIT_WIDE));
    const auto seamless =
        static_cast<Enable_e>(ReadUInt("inputselectionSeamlessSwitchingState", RECOVERY_UNIT_WIDE));
    ClockRecoveryConfig_t config;
    config.bufferStepValue = ReadUInt("clockrecoveryBufferStepValue", m_Instance);
    config.adjustValue = ReadUInt("clockrecoveryAdjustValue", m_Instance);
    config.maxDiff = ReadUInt("clockrecoveryMaxDiff", m_Instance);
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_OutputFormat = output;
        m_SeamlessSwitching = seamless;
        m_Config = config;
    }
    m_Pending.store(true, std::memory_order_release);
}

// The flag is set before the event is added, so the event finds it. Two quick notices add two
// events, but the first run takes the flag and the second returns without touching the hardware.
void ClockRecovery::PostCommit()
{
    m_Pending.store(true, std::memory_order_release);
    m_Schedule.AddEvent(XP::MakeFunctor(&ClockRecovery::CommitConfig, this), 0, false);
}

void ClockRecovery::HandleEvent(const std::string& label, const CSF::COid& instance,
                                const std::string& oldVal, const std::string& newVal,
                                const CSF::CParam& /*param*/)
{
    m_Log.debug("%s label %s, inst %s, oldVal %s, newVal %s", "HandleEvent", label.c_str(),
                instance.ToString().c_str(), oldVal.c_str(), newVal.c_str());
    // Both conversions are made for every label, and the branch below picks the one that applies.
    const int32_t flag = NoticeValue::ReadFlag(newVal);
    const auto number = XP::Str::FromStr<uint32_t>(newVal);
    std::unique_lock<std::mutex> lock(m_Mutex);
    if (label == "outputVideoFormat")
    {
        int32_t format = 0;
        if (!NoticeValue::ReadEnumeration(newVal, format))
        {
            // A format that cannot be read keeps the previous one and posts no configuration; the
            // lock is released by its destructor.
            return;
        }
        m_OutputFormat = static_cast<DisplayType_e>(format);
    }
    else if (label == "outputVideoTimingStandard")
    {
        m_OutputTimingStd = static_cast<VideoTimingStandard_e>(flag);
    }
    else if (label == "inputselectionSeamlessSwitchingState")
    {
        m_SeamlessSwitching = static_cast<Enable_e>(flag);
    }
    else
    {
        // The settings and the clear request wait for the next servo step.
        if (label == "clockrecoveryBufferStepValue")
        {
            m_Config.bufferStepValue = number;
        }
        else if (label == "clockrecoveryAdjustValue")
        {
            m_Config.adjustValue = number;
        }
        else if (label == "clockrecoveryMaxDiff")
        {
            m_Config.maxDiff = number;
        }
        else if (label == "clockrecoveryClearStatusApply")
        {
            // The new value is not looked at: any notice for this label asks for a clear.
            m_ClearRequest = true;
        }
        return;
    }
    // Released first so that the schedule is not called with the mutex held, which CommitConfig()
    // takes itself.
    lock.unlock();
    PostCommit();
}

// Answers from m_Config, so a changed setting reads back at once, even before a servo step has
// used it. Other names give an empty CParam.
CSF::CParam ClockRecovery::GetVolatileVal(const std::string& name, const CSF::COid& /*instance*/,
                                          CSF::CDataEngine& /*engine*/)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (name == "clockrecoveryBufferStepValue")
    {
        return CSF::CParam(m_Config.bufferStepValue);
    }
    if (name == "clockrecoveryAdjustValue")
    {
        return CSF::CParam(m_Config.adjustValue);
    }
    if (name == "clockrecoveryMaxDiff")
    {
        return CSF::CParam(m_Config.maxDiff);
    }
    return CSF::CParam();
}

void ClockRecovery::AdjustClock(DisplayType_e format, VideoTimingStandard_e timingStandard,
                                unsigned videoClock)
{
    // The joined values serve as a key so that only a change is logged, not every call. The
    // slashes keep 1 and 23 apart from 12 and 3.
    const std::string adjust = std::to_string(static_cast<int>(format)) + "/" +
                               std::to_string(static_cast<int>(timingStandard)) + "/" + std::to_string(videoClock);
    if (adjust != m_LoggedAdjust)
    {
        m_LoggedAdjust = adjust;
        m_Log.debug("AdjustClock(): format %d, timing standard %d, video clock %u", static_cast<int>(format),
                    static_cast<int>(timingStandard), videoClock);
    }
    // Stored before the comparison: a change of the video clock alone does not reconfigure, but
    // the next servo step or configuration uses it.
    m_RtcpClock = videoClock;
    if (format == m_InputFormat && timingStandard == m_InputTimingStd)
    {
        ConfigClockRecovery();
        return;
    }
    m_InputFormat = format;
    m_InputTimingStd = timingStandard;
    // CommitConfig() does nothing unless the flag is set. Calling it directly applies the new
    // input now, and an event still queued from PostCommit() then finds the flag taken.
    m_Pending.store(true, std::memory_order_release);
    CommitConfig();
}

void ClockRecovery::CommitConfig()
{
    if (!m_Pending.exchange(false, std::memory_order_acq_rel))
    {
        return;
    }
    // The repeating event of the previous configuration has to go, or each configuration would add
    // one more and the variables would be written several times per period.
    m_StatusEvent.Cancel();
    DisplayType_e output = DISPLAY_TYPE_NONE;
    VideoTimingStandard_e outputStd = VIDEO_TIMING_STANDARD_CTA_INTERLACED;
    Enable_e seamless = ENABLE_NONE;
    {
        // Copied out together so that the hardware call below runs without the lock and uses one
        // consistent set.
        std::lock_guard<std::mutex> lock(m_Mutex);
        output = m_OutputFormat;
        outputStd = m_OutputTimingStd;
        seamless = m_SeamlessSwitching;
    }
    m_Log.debug("CommitConfig(): input %d/%d, output %d/%d, rtcp clock %u", static_cast<int>(m_InputFormat),
                static_cast<int>(m_InputTimingStd), static_cast<int>(output), static_cast<int>(outputStd),
                m_RtcpClock);
    static_cast<void>(m_Hal.ConfigClockByVideoFormat(0, m_InputFormat, output, m_InputTimingStd, outputStd,
                                                     m_RtcpClock, seamless));
    // Samples of the old format must not mix with the new ones. The readings themselves are
    // cleared only by the next AdjustClock() with an unchanged input, so a status run before that
    // still publishes the old ones.
    m_Step = STEP_CLEAR;
    m_StatusEvent = m_Schedule.AddEvent(XP::MakeFunctor(&ClockRecovery::UpdateStatus, this), STATUS_MS, true);
}

void ClockRecovery::ConfigClockRecovery()
{
    switch (m_Step)
    {
        case STEP_CLEAR:
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            // The readings are cleared in this step anyway, so a request made earlier is dropped;
            // left set, it would discard the first servo sample.
            m_ClearRequest = false;
        }
            ClearClockStatus();
            m_Step = STEP_WAIT_INPUT;
            break;
        case STEP_WAIT_INPUT:
            // One valid group is enough. With neither valid, the step stays here and the check is
            // repeated at the next call.
            if (m_Hal.CheckInputValid(VIDEO_RX_CHANNEL_GROUP_1) ||
                m_Hal.CheckInputValid(VIDEO_RX_CHANNEL_GROUP_2))
            {
                m_Step = STEP_SETTLE;
            }
            break;
        case STEP_SETTLE:
            m_Step = STEP_SERVO;
            break;
        case STEP_SERVO:
        {
            ClockRecoveryConfig_t config;
            VideoTimingStandard_e outputStd = VIDEO_TIMING_STANDARD_CTA_INTERLACED;
            Enable_e seamless = ENABLE_NONE;
            {
                std::lock_guard<std::mutex> lock(m_Mutex);
                config = m_Config;
                outputStd = m_OutputTimingStd;
                seamless = m_SeamlessSwitching;
            }
            static_cast<void>(m_Hal.UpdateFreqAdjustValue());
            UpdateClockStatus(m_Hal.CheckUpdateVideoInput(false, config, false, m_InputTimingStd, outputStd,
                                                          m_RtcpClock, seamless));
            break;
        }
        default:
            break;
    }
}

// A clear request is taken and reset in one go under the lock, and the sample of that round is
// dropped, so the extremes start with the next one. If clocks of 100 and then 90 follow, the
// maximum is 100 and the minimum 90.
void ClockRecovery::UpdateClockStatus(const ClockRecoveryStatus_t& sample)
{
    bool clear = false;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        clear = std::exchange(m_ClearRequest, false);
    }
    if (clear)
    {
        ClearClockStatus();
        return;
    }
    m_Current = sample;
    m_Max.clock = std::max(m_Max.clock, sample.clock);
    m_Max.rtcpClock = std::max(m_Max.rtcpClock, sample.rtcpClock);
    m_Max.bufferLevel = std::max(m_Max.bufferLevel, sample.bufferLevel);
    m_Min.clock = std::min(m_Min.clock, sample.clock);
    m_Min.rtcpClock = std::min(m_Min.rtcpClock, sample.rtcpClock);
    m_Min.bufferLevel = std::min(m_Min.bufferLevel, sample.bufferLevel);
}

void ClockRecovery::ClearClockStatus()
{
    m_Current = {};
    // Zero is a sufficient start for the maxima because the readings are unsigned.
    m_Max = {};
    m_Min = {NO_MINIMUM, NO_MINIMUM, NO_MINIMUM};
}

// Runs every STATUS_MS after a configuration and writes all nine values, changed or not, as
// decimal text.
void ClockRecovery::UpdateStatus()
{
    const std::pair<const char*, uint32_t> values[] = {
        {"clockrecoveryCurrentRecoveryClock", m_Current.clock},
        {"clockrecoveryCurrentRtcpClock", m_Current.rtcpClock},
        {"clockrecoveryCurrentBufferLevel", m_Current.bufferLevel},
        {"clockrecoveryMaxRecoveryClock", m_Max.clock},
        {"clockrecoveryMaxRtcpClock", m_Max.rtcpClock},
        {"clockrecoveryMaxBufferLevel", m_Max.bufferLevel},
        {"clockrecoveryMinRecoveryClock", m_Min.clock},
        {"clockrecoveryMinRtcpClock", m_Min.rtcpClock},
        {"clockrecoveryMinBufferLevel", m_Min.bufferLevel},
    };
    for (const auto& [name, value] : values)
    {
        // A refused write is logged by the engine; the next run writes again.
        static_cast<void>(m_Engine.UpdateVar(name, m_Instance, std::to_string(value)));
    }
}
