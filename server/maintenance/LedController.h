#pragma once
// The unit's front LEDs, driven from four unit-wide variables:
// - the status LED (green and amber on MIO 3 and 4): green while unitStatus is 1, amber
//   otherwise;
// - the identification blink on the same LED while unitUidLed is on (every value but 2):
//   green, dark, amber, dark, one step every UID_LED_INTERVAL ms, always starting with green;
//   the status colour is shown again, from the last unitStatus, once the blink stops;
// - the four port-indicator LED chips on "/dev/i2c-1", lit at fixed colours and brightness
//   and all dark in dark mode (unitDarkMode other than 2) or economy mode (unitEconomyMode 1);
// - the ID LED, bit 21 of the FPGA LED control register, switched by the server root.
// The controller owns no table. A change is applied by one commit 100 ms after the last change
// of a burst; the stored values are applied by a first commit at construction.
//
// Values that are not numbers read as 0: an abnormal status (amber), dark mode on, and, when
// it arrives as a change, the blink switched on.
//
// Threads: HandleEvent comes on the data engine's thread and only records values and change
// bits (atomics) and re-posts the commit (m_Mutex). Commits and blink steps run on the
// controller's own schedule thread ("QVL-Leds"), one at a time, and make every LED driver
// call. SetIdLedStatus runs on the caller's thread.
//
// Errors: LED driver results are not examined (each driver logs its failure); an LED whose
// write failed stays as it was until the next commit that touches it.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "csf/CDbThread.h"
#include "csf/ICsfHandler.h"
#include "csf/IManagedEventSink.h"
#include "drivers/GpioLedController.h"
#include "drivers/I2cLedController.h"
#include "drivers/IMemAdapter.h"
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
class GpioController;
class I2cCommunicator;

class LedController : public CSF::IManagedEventSink, public CSF::ICsfHandler, private XP::CUncopyable
{
public:
    static constexpr uint32_t UID_LED_INTERVAL = 250;  // ms between two blink steps
    static constexpr uint32_t COMMIT_DELAY_MS = 100;   // quiet time before a change is applied
    static constexpr unsigned LED_CONTROL_REG = 0x90018;

    // Starts the schedule thread, subscribes and posts the first commit. A thread that does
    // not start is logged; the LEDs then keep their state.
    LedController(CSF::CCsfServer& server, IMemAdapter& fpga, I2cCommunicator& i2c, GpioController& gpio);
    ~LedController() override;

    void HandleEvent(const std::string& label, const CSF::COid& instance, const std::string& oldVal,
                     const std::string& newVal, const CSF::CParam& param) override;

    // Switches the ID LED (bit 21 of LED_CONTROL_REG); every write also sets bit 0 and clears
    // bit 29, the other bits are kept. Not serialised with other writers of the register.
    void SetIdLedStatus(bool on);

private:
    friend class LedControllerTestPeer;

    enum Change_e : unsigned
    {
        CHANGE_UID = 1U << 0,
        CHANGE_DARK = 1U << 1,
        CHANGE_STATUS = 1U << 2,
        CHANGE_ALL = CHANGE_UID | CHANGE_DARK | CHANGE_STATUS,
    };

    void UpdateVars();
    void PostCommit(uint32_t delayMs);
    void CommitConfig();
    void ProcessUidLed();
    void SetLedDarkMode(uint32_t darkMode);
    void ShowStatus();

    log4cpp::Category& m_Log;
    CSF::CServerDataEngine& m_Engine;
    XP::CSchedule m_Schedule;
    CSF::CDbThread m_Thread;
    std::mutex m_Mutex;                   // guards m_CommitEvent (engine thread, destructor)
    XP::CSchedule::CEvent m_CommitEvent;  // guarded by m_Mutex
    XP::CSchedule::CEvent m_BlinkEvent;   // schedule thread only (and the destructor after it)
    IMemAdapter& m_Fpga;
    unsigned m_BlinkPhase = 3;  // schedule thread only
    std::atomic<uint32_t> m_UnitStatus{1};
    std::atomic<bool> m_BlinkOn{false};
    std::atomic<uint32_t> m_DarkMode{2};
    std::atomic<uint32_t> m_EconomyMode{2};
    std::atomic<unsigned> m_Changes{CHANGE_ALL};
    // The blink was switched off since the last commit: the next blink starts with green.
    // The phase itself is reset on the schedule thread, so a step that runs between the
    // change and its commit cannot move it on again.
    std::atomic<bool> m_PhaseReset{false};
    I2cLedController m_I2cLeds;
    GpioLedController m_GpioLeds;
};
