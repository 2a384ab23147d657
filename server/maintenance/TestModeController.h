#pragma once
// The unit's test-mode switch and the picture format the test mode runs at: the group
// "TestModeEncode" on a transmitter, "TestModeDecode" on a receiver, at the controller's
// instance (".1"); no group in an invalid unit mode. Each holds the client switch (...Enable,
// 1 on) and three status variables: display type, chroma format and colour depth.
//
// While the switch is 1 a status run every 2000 ms publishes the format the variables of
// normal operation decide:
//   - receiver: the video-wall output format, else the decoder's manual resolution and frame
//     rate; the decoder's output chroma (4:2:2 when unset) and depth (10 bits when unset);
//   - transmitter: the HDMI input's measured format, else the encoder's manual resolution and
//     frame rate; the input's chroma and depth as the unit reports an input's (4:2:0 reads as
//     4:2:2), else the encoder's settings. The encoder is the JPEG XS one (".1") when the build
//     has feature 1, else the H.264/H.265 one (".2").
// Values are written in the order format, chroma, depth. A variable that cannot be read counts
// as 0. Switched off, the three keep the last values written.
//
// The controller changes nothing on the video path: the video controllers watch the switch and
// read the published format.
//
// Threads: commits and status runs on the main schedule. ExecuteOp and HandleCsfEvent come on
// the engine's thread: they hand the switch over (atomics), cancel the pending run and post the
// commit. The status event is guarded by m_Mutex.
//
// Built by the composition root before every other media controller and destroyed after them.
// The constructor logs and carries on (a group the engine refuses is logged there). The
// destructor takes the handler off the engine and cancels the pending run; the group and its
// values stay in the data model.

#include <atomic>
#include <cstdint>
#include <mutex>

#include "csf/COid.h"
#include "csf/ICsfHandler.h"
#include "formats/UnitTypes.h"
#include "xp/CSchedule.h"
#include "xp/CUncopyable.h"

namespace CSF
{
class CCsfServer;
}
namespace log4cpp
{
class Category;
}
class IpmxFpgaHal;

class TestModeController : public CSF::ICsfHandler, private XP::CUncopyable
{
public:
    static constexpr uint32_t STATUS_PERIOD_MS = 2000;
    static constexpr uint32_t ENABLE_ON = 1;

    // Reads the unit mode once, as every media controller does. The IPMX block driver is taken
    // as every media controller is built, and not used: the test picture is the video path's.
    TestModeController(const CSF::COid& instance, CSF::CCsfServer& server, XP::CSchedule& schedule,
                       IpmxFpgaHal& ipmxFpga);
    ~TestModeController() override;

    // Either switch label is taken whatever the unit mode; text that is no unsigned number
    // counts as 0 (off).
    void ExecuteOp(CSF::COpS& op, CSF::CTxnS& txn, CSF::CServerDataEngine& engine) override;
    void HandleCsfEvent(CSF::CsfEvent_e event) override;

private:
    void BuildDataGroup();
    void UpdateVars();
    void CommitConfig();
    void UpdateStatus();
    uint32_t ReadUInt(const char* name, const CSF::COid& instance) const;

    log4cpp::Category& m_Log;
    CSF::CServerDataEngine& m_Engine;
    XP::CSchedule& m_Schedule;
    std::mutex m_Mutex;                   // guards m_StatusEvent between the engine and the schedule
    XP::CSchedule::CEvent m_StatusEvent;  // the pending status run
    const CSF::COid m_Instance;
    UnitMode_e m_UnitMode = UNIT_MODE_NONE;  // set once by the constructor
    std::atomic<uint32_t> m_Enable{0};       // written on the engine's thread
    std::atomic<bool> m_Changed{false};      // m_Enable needs a commit
    bool m_IpmxSupported = false;            // feature 1: the encoder read is ".1", else ".2"
};
