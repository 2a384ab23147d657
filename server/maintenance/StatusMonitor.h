#pragma once
// The diagnostic watcher of the FPGA's media error counters and the active input. While a
// client has switched it on (statusmonitorState = 1) it polls every 3000 ms and writes one line
// for every value that changed since its previous poll: the active input's lock status and
// video format at debug level, each error counter at error level with the previous and the new
// value (the register ANDed with the row's mask, not shifted). A transmitter (unit mode 2)
// polls the transmit counters, every other unit mode the receive counters. It publishes
// nothing but its switch, the group "StatusMonitor" (".0").
//
// Its output is the category "statusMonitor", whose additivity it switches off: the lines go
// only where the logging configuration sends that category, never to the main log.
//
// The last values live as long as the monitor: switching it off and on again keeps them, so the
// first poll after switching on reports only what changed meanwhile; the first poll after start
// reports every counter that is already non-zero.
//
// Threads: polls and commits run on the monitor's own schedule thread ("QVL-StatusMon"),
// attached to the engine; nothing runs on the main schedule. ExecuteOp and HandleCsfEvent come
// on the engine's thread and only hand the switch over (atomics) and post the commit. The last
// values and the poll event belong to the monitor's thread.
//
// Built by the composition root after the PTP controller and destroyed first. The constructor
// logs and carries on: a group the engine refuses is logged there, and a schedule thread that
// does not start leaves the monitor silent (one error line). The destructor takes the handler
// off the engine and stops the thread; the group and its value stay in the data model.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>

#include "csf/CDbThread.h"
#include "csf/COid.h"
#include "csf/ICsfHandler.h"
#include "formats/IpmxCommon.h"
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
class IMemAdapter;

class StatusMonitor : public CSF::ICsfHandler, private XP::CUncopyable
{
public:
    static constexpr uint32_t POLL_PERIOD_MS = 3000;
    static constexpr uint32_t STATE_POLLING = 1;

    // Polls the process's FPGA window (FpgaMemAdapter::Instance()). The main schedule is not
    // used: the monitor runs a schedule of its own.
    StatusMonitor(CSF::CCsfServer& server, XP::CSchedule& schedule);
    // The same over another register window, which must outlive the monitor.
    StatusMonitor(CSF::CCsfServer& server, IMemAdapter& window);
    ~StatusMonitor() override;

    // statusmonitorState: text that is no unsigned number counts as 0 (off).
    void ExecuteOp(CSF::COpS& op, CSF::CTxnS& txn, CSF::CServerDataEngine& engine) override;
    void HandleCsfEvent(CSF::CsfEvent_e event) override;

private:
    friend class StatusMonitorTestPeer;

    // One error counter: the register, the bits that count, the line a change gives.
    struct Counter_t
    {
        unsigned offset;
        uint32_t mask;
        const char* message;  // printf form with the previous and the new masked value
    };

    // Polled in this order. The two rows of 0x91EB4 are two fields of one read.
    static constexpr Counter_t TRANSMITTER_COUNTERS[] = {
        {0x91014, 0xFFFFFFFF, "JPEG XS rtp mux error from 0x%x to 0x%x"},
        {0x91020, 0xFFFFFFFF, "VCU rtp mux error from 0x%x to 0x%x"},
        {0x9021C, 0xFF, "RTP output copy overflow error from 0x%x to 0x%x"},
    };
    static constexpr Counter_t RECEIVER_COUNTERS[] = {
        {0x91A20, 0xFFFFFFFF, "JPEG XS rtp input have sequence error from 0x%x to 0x%x"},
        {0x91A28, 0xFF00, "JPEG XS rtp input buffer have overflow error from 0x%x to 0x%x"},
        {0x91A18, 0xFFFFFFFF, "JPEG XS codestream have error from 0x%x to 0x%x"},
        {0x91894, 0xFFFFFFFF, "JPEG XS decoder output have error from 0x%x to 0x%x"},
        {0x91EB4, 0xF00, "VCU rtp input have sequence error from 0x%x to 0x%x"},
        {0x91EB4, 0xF, "VCU rtp input have RTP overflow error from 0x%x to 0x%x"},
        {0x99224, 0xFFFFFFFF, "VCU rtp input have Ring buffer overflow error from 0x%x to 0x%x"},
        {0x99228, 0xFFFFFFFF, "VCU rtp input have Ring buffer underflow error from 0x%x to 0x%x"},
        {0x9915C, 0xF00, "VCU rtp input have Ring buffer sequence error from 0x%x to 0x%x"},
    };

    void UpdateVars();
    void CommitConfig();
    void UpdateStatus();
    void InputStatusMonitor();
    // Rows that name the same register in a row share one read.
    void CounterStatusMonitor(const Counter_t* rows, size_t count, uint32_t* last);
    // The active input's name in the input lines: "HDMI", "USB-C", "JPEG-XS" or "VCU" for an
    // IP stream by its IP group, "UNKNOWN" for none, the test generator, 255 and 256, empty for
    // any other value.
    std::string GetInputSourceString() const;
    uint32_t ReadUInt(const char* name) const;

    CSF::CServerDataEngine& m_Engine;
    XP::CSchedule m_Schedule;           // the monitor's own work queue
    CSF::CDbThread m_Thread;            // processes m_Schedule
    XP::CSchedule::CEvent m_PollEvent;  // the repeating poll; monitor thread only
    IMemAdapter& m_Window;
    const CSF::COid m_Instance;
    UnitMode_e m_UnitMode = UNIT_MODE_NONE;  // set once before the thread starts

    std::atomic<uint32_t> m_State{0};    // written on the engine's thread, read by the commit
    std::atomic<bool> m_Changed{false};  // m_State needs a commit

    // The previous poll's values; monitor thread only.
    uint32_t m_LastLockStatus = 0;
    DisplayType_e m_LastVideoFormat = DISPLAY_TYPE_NONE;
    uint32_t m_LastTransmitterCounters[std::size(TRANSMITTER_COUNTERS)] = {};
    uint32_t m_LastReceiverCounters[std::size(RECEIVER_COUNTERS)] = {};

    log4cpp::Category& m_Log;  // "statusMonitor", additivity off
};
