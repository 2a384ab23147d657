#pragma once
// The fan: in automatic mode (fanspeedControlMode other than 2) every temperature reading
// picks a work mode from fixed bands with gaps between them, in which the last work mode
// stays; in manual mode (2) the fan runs at fanspeedPercentage. Owns the group "FanSpeed"
// (".0") and publishes the duty the PWM register holds, in percent, as fanspeedStatus every
// STATUS_INTERVAL_MS.
//
// The controller starts in automatic mode at work mode 2 with a manual percentage of 20: the
// two client settings are volatile (read back through GetVolatileVal), never restored.
//
// How a client write takes effect: ExecuteOp records the value and marks a change when it
// differs; the transaction's end posts one commit on the main schedule (none when nothing
// changed), which follows the readings or stops following them and sets the fan: the
// manual percentage, or the last automatic work mode. A change of the percentage in automatic
// mode is kept for later. A reading of 0 or below never moves the fan.
//
// Ownership: uses the fan driver and the temperature source, which outlive it.
//
// Threads: ExecuteOp and HandleCsfEvent on the data engine's thread, GetVolatileVal on the
// reading thread; they share the client settings with the main schedule through atomics.
// Readings, commits and the status job run on the main schedule, which alone touches the work
// mode and the temperature subscription after construction.

#include <atomic>
#include <cstdint>
#include <string>

#include "csf/COid.h"
#include "csf/ICsfHandler.h"
#include "drivers/FanControlHal.h"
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
class Temperature;

class FanControl : public CSF::ICsfHandler, private XP::CUncopyable
{
public:
    static constexpr uint32_t STATUS_INTERVAL_MS = 2000;
    static constexpr uint32_t CONTROL_MODE_MANUAL = 2;

    FanControl(CSF::CCsfServer& server, XP::CSchedule& schedule, FanControlHal& fan,
               Temperature& temperature);
    ~FanControl() override;

    void HandleCsfEvent(CSF::CsfEvent_e event) override;
    void ExecuteOp(CSF::COpS& op, CSF::CTxnS& txn, CSF::CServerDataEngine& engine) override;
    CSF::CParam GetVolatileVal(const std::string& name, const CSF::COid& instance,
                               CSF::CDataEngine& engine) override;

    // The work mode of a reading in hundredths of a degree Celsius, false in the gaps between
    // the bands and for readings of 0 and below.
    [[nodiscard]] static bool WorkModeOf(short reading, FanControlHal::FanWorkMode_e& mode);

private:
    friend class FanControlTestPeer;

    void CommitConfig();
    void ReSubscribe();
    void GetFanSpeed(short reading);
    void UpdateFanSpeed();

    log4cpp::Category& m_Log;  // "qvl.FanControl"
    CSF::CServerDataEngine& m_Engine;
    XP::CSchedule& m_Schedule;
    const CSF::COid m_Instance;
    FanControlHal& m_Fan;
    Temperature& m_Temperature;
    std::atomic<uint32_t> m_ControlMode{1};
    FanControlHal::FanWorkMode_e m_WorkMode = FanControlHal::FAN_WORK_MODE_2;  // main schedule only
    std::atomic<uint32_t> m_Percentage{20};
    std::atomic<bool> m_Changed{false};
    XP::CSchedule::CEvent m_CommitEvent;  // engine thread only (and the destructor after it)
    XP::CSchedule::CEvent m_StatusEvent;
};
