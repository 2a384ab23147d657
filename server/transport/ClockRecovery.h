#pragma once
// The receiver's output clock recovery and the controller of the group "ClockRecovery" (".1").
// The picture leaves the HDMI output at a pixel clock the FPGA generates; this keeps that clock
// following the sender's video clock. Every RTCP-status notice of the RTCP controller
// (AdjustClock, one per 100 ms receive poll while the active source is an IP stream) either
// reconfigures the clock hardware for a new input format or timing standard, or advances a
// four-step machine whose last step runs one servo step:
//   0 clear the statistics -> 1 wait until receive channel 0 or 3 reports input -> 2 -> 3 servo
// step, and stays at 3. A reconfiguration puts it back to 0, so the first servo step comes on
// the fourth notice after it at the earliest. Changes of the output format, output timing
// standard or seamless switching reconfigure through the schedule (several before the commit
// give one). The servo arithmetic and the registers are ClockRecoveryHal's.
//
// Statistics: current, largest and smallest recovery clock, RTCP clock and buffer level, published
// every 2000 ms once the first reconfiguration ran. A clear request (any write of
// clockrecoveryClearStatusApply) is served by the next servo step, which records no sample.
//
// Only a receiver builds it; the composition root links AdjustClock to the RTCP controller's
// status notice.
//
// Threads: construction and destruction on the main thread. AdjustClock, the commits and the
// status job run on the schedule handed to the constructor (the RTCP poll's); HandleEvent comes
// on the engine's delivery thread and GetVolatileVal on any reader's. m_Mutex guards what those
// share (settings, output side, clear request); the hardware is called without it.
//
// Errors: nothing is reported; no result of the hardware or the data model is examined, a
// variable that cannot be read counts as 0.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "csf/COid.h"
#include "csf/ICsfHandler.h"
#include "csf/IManagedEventSink.h"
#include "drivers/ClockRecoveryHal.h"
#include "formats/IpmxCommon.h"
#include "formats/UnitTypes.h"
#include "xp/CSchedule.h"
#include "xp/CUncopyable.h"

namespace CSF
{
class CCsfServer;
class CServerDataEngine;
}  // namespace CSF
namespace log4cpp
{
class Category;
}

class ClockRecovery : public CSF::IManagedEventSink, public CSF::ICsfHandler, private XP::CUncopyable
{
public:
    static constexpr uint32_t STATUS_MS = 2000;
    static constexpr uint32_t DEFAULT_ADJUST_VALUE = 30;
    static constexpr uint32_t DEFAULT_BUFFER_STEP_VALUE = 30;
    static constexpr uint32_t DEFAULT_MAX_DIFF = 0x600000;

    // The drivers outlive the controller. Creates the group at instance, subscribes, reads the
    // settings and posts the first reconfiguration.
    ClockRecovery(const CSF::COid& instance, CSF::CCsfServer& server, XP::CSchedule& schedule,
                  ClockRecoveryHal& clockRecovery);
    // Cancels the status job, unsubscribes, forgets the handler.
    ~ClockRecovery() override;

    // The received video's format and timing standard and the RTCP video clock, after every
    // RTCP receive poll (on the schedule's thread).
    void AdjustClock(DisplayType_e format, VideoTimingStandard_e timingStandard, unsigned videoClock);

    void HandleEvent(const std::string& label, const CSF::COid& instance, const std::string& oldVal,
                     const std::string& newVal, const CSF::CParam& param) override;
    // The three settings as unsigned numbers; an empty value for any other name.
    CSF::CParam GetVolatileVal(const std::string& name, const CSF::COid& instance,
                               CSF::CDataEngine& engine) override;

private:
    friend class ClockRecoveryTestPeer;

    uint32_t ReadUInt(const std::string& name, const CSF::COid& instance);
    void UpdateVars();
    void CommitConfig();
    void ConfigClockRecovery();
    void UpdateClockStatus(const ClockRecoveryStatus_t& sample);
    // The statistics only; the clear request is the caller's.
    void ClearClockStatus();
    void UpdateStatus();
    void PostCommit();

    log4cpp::Category& m_Log;
    CSF::CServerDataEngine& m_Engine;
    XP::CSchedule& m_Schedule;
    XP::CSchedule::CEvent m_StatusEvent;  // schedule thread only
    ClockRecoveryHal& m_Hal;
    const CSF::COid m_Instance;

    // Schedule thread only.
    DisplayType_e m_InputFormat = static_cast<DisplayType_e>(60);
    VideoTimingStandard_e m_InputTimingStd = VIDEO_TIMING_STANDARD_CTA_INTERLACED;
    uint32_t m_RtcpClock = 0;
    // The last AdjustClock arguments logged: the notice comes every status run, its line only
    // when they change.
    std::string m_LoggedAdjust;
    uint32_t m_Step = 0;
    ClockRecoveryStatus_t m_Current;
    ClockRecoveryStatus_t m_Max;
    ClockRecoveryStatus_t m_Min;

    std::atomic<bool> m_Pending{true};

    mutable std::mutex m_Mutex;  // guards the five below
    DisplayType_e m_OutputFormat = static_cast<DisplayType_e>(60);
    VideoTimingStandard_e m_OutputTimingStd = VIDEO_TIMING_STANDARD_CTA_INTERLACED;
    Enable_e m_SeamlessSwitching = ENABLE_NONE;
    ClockRecoveryConfig_t m_Config{DEFAULT_ADJUST_VALUE, DEFAULT_BUFFER_STEP_VALUE, DEFAULT_MAX_DIFF};
    bool m_ClearRequest = false;
};
