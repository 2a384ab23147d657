#pragma once
// The data-model controller of the HDBaseT port, group "Hdbt" (".0"). It fixes the port's
// direction from the unit mode (receive on a transmitter, transmit on a receiver), switches the
// port's power-over-cable supply (hdbtPseEnable) and its mode (hdbtPseModeSelect) at every
// client write and at start, enables the RS-232 transceiver, and publishes the link state every
// second: hdbtConnectLinkStatus (1 no link, 3 link up) and hdbtConnectLinkSpeedStatus (bits
// per component x the FPGA's count 0x900AC x 24 x the chroma factor of the active input's
// format; 0 while the link is not fully up). A run without an active input format (chroma
// format or depth 0, or one the tables do not know) writes nothing.
//
// Start-up talks to the expanders and sleeps on the XP clock (the HDBaseT chip's reset pulse,
// then 800 ms for the chip to come up) on the constructing thread. A change of the HDMI
// input's (transmitter) or the HDMI output's (receiver) connection status moves the next
// status run to 1000 ms after it.
//
// Threads: construction and destruction on the main thread; ExecuteOp and HandleEvent on the
// engine's delivery thread (ExecuteOp programs the expanders there, at once); the status run on
// the schedule given. m_EventMutex guards the status timer, which the delivery thread re-arms
// while the destructor may cancel it. The expander driver has no lock of its own: nothing else
// may drive it while the controller lives.
//
// Errors: the engine logs a table or write it refuses; the expander driver logs a bus failure.
// The controller carries on; a value that cannot be read counts as 0.

#include <cstdint>
#include <mutex>
#include <string>

#include "csf/ICsfHandler.h"
#include "csf/IManagedEventSink.h"
#include "formats/UnitTypes.h"
#include "xp/CSchedule.h"
#include "xp/CUncopyable.h"

namespace CSF
{
class CServerDataEngine;
}
namespace log4cpp
{
class Category;
}
class IMemAdapter;
class Nca9555ControlHal;

class HdbtController : public CSF::IManagedEventSink, public CSF::ICsfHandler, private XP::CUncopyable
{
public:
    static constexpr unsigned REG_HDBT_ENABLE = 0x900A0;  // 1 at start
    static constexpr unsigned REG_HDBT_MODE = 0x900A4;    // 3200, or 3202 while fully up
    static constexpr unsigned REG_HDBT_CLEAR = 0x90044;   // 0 at start
    static constexpr unsigned REG_HDBT_LINK = 0x900A8;    // bit 0 link up, bit 1 fully up
    static constexpr unsigned REG_HDBT_COUNT = 0x900AC;
    static constexpr unsigned MODE_LINK_DOWN = 3200;
    static constexpr unsigned MODE_LINK_UP = 3202;
    static constexpr uint32_t LINK_STATUS_DOWN = 1;
    static constexpr uint32_t LINK_STATUS_UP = 3;
    static constexpr uint32_t STATUS_PERIOD_MS = 1000;
    static constexpr uint32_t START_WAIT_MS = 800;

    // Creates "Hdbt" and runs the start-up (see above). The FPGA window, the expanders and the
    // schedule outlive the controller.
    HdbtController(CSF::CServerDataEngine& engine, XP::CSchedule& schedule, IMemAdapter& fpga,
                   Nca9555ControlHal& expanders);
    // Unsubscribes, stops the status timer and forgets the handler; the group stays.
    ~HdbtController() override;

    void HandleEvent(const std::string& label, const CSF::COid& instance, const std::string& oldVal,
                     const std::string& newVal, const CSF::CParam& param) override;
    void ExecuteOp(CSF::COpS& op, CSF::CTxnS& txn, CSF::CServerDataEngine& engine) override;

    // The stored supply settings to the expanders.
    void UpdateVars();
    // The periodic status run.
    void UpdateStatus();
    // The expander driver's of the same names.
    [[nodiscard]] bool SetHdbtRxMode();
    [[nodiscard]] bool SetHdbtTxMode();

private:
    // The connection status watched in this unit mode.
    const char* WatchedName() const;
    uint32_t ReadUInt(const std::string& name, const char* instance);

    log4cpp::Category& m_Log;
    CSF::CServerDataEngine& m_Engine;
    XP::CSchedule& m_Schedule;
    IMemAdapter& m_Fpga;
    Nca9555ControlHal& m_Expanders;
    std::mutex m_EventMutex;  // guards m_StatusEvent
    XP::CSchedule::CEvent m_StatusEvent;
    UnitMode_e m_UnitMode = UNIT_MODE_NONE;  // read once at construction
};
