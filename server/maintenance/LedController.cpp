/*
 * Turns changes of four engine variables into LED writes in two steps. HandleEvent stores the new
 * value and sets a change bit; CommitConfig, on the schedule thread, takes the bits and acts on
 * the values current at that moment, so a burst of changes collapses into one commit.
 * ProcessUidLed and ShowStatus drive the same green and amber pair, and CommitConfig keeps them
 * apart by holding back the status while the blink is on. SetIdLedStatus stands outside this path
 * and writes the FPGA register directly.
 */
#include "maintenance/LedController.h"

#include <log4cpp/Category.hh>

#include <iterator>

#include "csf/CServerDataEngine.h"
#include "csfserver/CCsfServer.h"
#include "formats/UnitTypes.h"
#include "xp/CFunctor.h"
#include "xp/CThread.h"
#include "xp/Str.h"

namespace
{

const char* const UID_LED = "unitUidLed";
const char* const DARK_MODE = "unitDarkMode";
const char* const UNIT_STATUS = "unitStatus";
const char* const ECONOMY_MODE = "unitEconomyMode";
// In the order of subscription.
const char* const WATCHED_VARS[] = {UID_LED, DARK_MODE, UNIT_STATUS, ECONOMY_MODE};
const char* const ALL_INSTANCES = ".%";
const CSF::COid UNIT_INSTANCE(".0");

constexpr uint32_t STATUS_NORMAL = 1;  // unitStatus: 1 normal, anything else not
constexpr uint32_t ENABLED = ENABLE_ENABLED;
constexpr uint32_t DISABLED = ENABLE_DISABLED;

constexpr unsigned ID_LED_KEEP_MASK = 0xDFDFFFFE;  // every bit but 0, 21 and 29
constexpr unsigned ID_LED_WRITE_BIT = 1U << 0;
constexpr unsigned ID_LED_ON_BIT = 1U << 21;

// The port indicators when lit, in the order they are switched.
struct IndicatorLed_t
{
    I2cLedController::LedIndex_e index;
    I2cLedController::LedColor_e color;
    int percent;
};
const IndicatorLed_t INDICATOR_LEDS[] = {
    {I2cLedController::LED_INDEX_IR_IN, I2cLedController::LED_COLOR_1, 12},
    {I2cLedController::LED_INDEX_IR_OUT, I2cLedController::LED_COLOR_1, 12},
    {I2cLedController::LED_INDEX_USB1, I2cLedController::LED_COLOR_2, 25},
    {I2cLedController::LED_INDEX_USB2, I2cLedController::LED_COLOR_2, 25},
};

// The identification blink by phase: green, dark, amber, dark, starting at phase 3.
struct BlinkStep_t
{
    bool green;
    bool amber;
    unsigned next;
};
// Indexed by m_BlinkPhase. From 3 the phases run 3, 0, 1, 2 and back to 3, so at 250 ms a step one
// cycle takes a second. A next value outside the table costs a step, which ProcessUidLed spends on
// going back to 0.
const BlinkStep_t BLINK_STEPS[] = {
    {false, false, 1},  // 0
    {false, true, 2},   // 1
    {false, false, 3},  // 2
    {true, false, 0},   // 3
};

// Text that is no number reads as 0, as the controller's rules expect.
uint32_t ToUInt(const std::string& text)
{
    return XP::Str::FromStr<uint32_t>(text);
}

}  // namespace

// m_Thread takes the address of m_Schedule, so m_Schedule has to stay declared before it in the
// class.
LedController::LedController(CSF::CCsfServer& server, IMemAdapter& fpga, I2cCommunicator& i2c,
                             GpioController& gpio)
    : CSF::IManagedEventSink(),
      m_Log(log4cpp::Category::getInstance("qvl.LedController")),
      m_Engine(server.GetDataEngine()),
      m_Schedule("QVL-Leds"),
      m_Thread(m_Engine, XP::MakeFunctor(&XP::CSchedule::ProcessSchedule, &m_Schedule),
               XP::CThread::GetPriority(), "QVL-Leds"),
      m_Fpga(fpga),
      m_I2cLeds(i2c),
      m_GpioLeds(gpio)
{
    if (!m_Thread.Run())
    {
        m_Log.error("LedController(): the schedule thread did not start: the LEDs keep their state");
    }
    for (const char* name : WATCHED_VARS)
    {
        // Refused only for a name the schema lacks; the engine logs it.
        static_cast<void>(m_Engine.SubscribeVar(name, this, ALL_INSTANCES));
    }
    // The subscriptions come first, so a change made after this read still arrives as an event.
    UpdateVars();
    // m_Changes starts as CHANGE_ALL, so this commit passes the "not changed" check without any
    // event.
    PostCommit(0);
}

LedController::~LedController()
{
    // The thread goes first: m_BlinkEvent has no lock and may be touched here only once no commit
    // or blink step can run.
    m_Thread.Cancel();
    {
        // HandleEvent can still re-post the commit until the variables are unsubscribed below,
        // hence the lock.
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_CommitEvent.Cancel();
    }
    m_BlinkEvent.Cancel();
    for (const char* name : WATCHED_VARS)
    {
        static_cast<void>(m_Engine.UnsubscribeVar(name, this, ALL_INSTANCES));
    }
}

void LedController::UpdateVars()
{
    auto read = [this](const char* name)
    { return ToUInt(m_Engine.GetVar(CSF::CDataEngine::DB_AUTH_USER, name, UNIT_INSTANCE).Val().ToString()); };
    // Only a stored 1 starts the blink: an unset switch (0) leaves the status LED alone.
    m_BlinkOn = read(UID_LED) == ENABLED;
    m_DarkMode = read(DARK_MODE);
    m_EconomyMode = read(ECONOMY_MODE);
}

// Each branch stores its value before it sets the change bit, so a commit that takes the bit finds
// that value or a newer one. An unknown label returns without posting, which leaves a pending
// commit's delay as it was.
void LedController::HandleEvent(const std::string& label, const CSF::COid& instance,
                                const std::string& oldVal, const std::string& newVal,
                                const CSF::CParam& /*param*/)
{
    m_Log.debug("%s label %s, inst %s, oldVal %s, newVal %s", "HandleEvent", label.c_str(),
                instance.ToString().c_str(), oldVal.c_str(), newVal.c_str());
    const uint32_t value = ToUInt(newVal);
    if (label == UID_LED)
    {
        m_BlinkOn = value != DISABLED;
        if (value == DISABLED)
        {
            m_PhaseReset = true;
        }
        // The status LED is repainted once the blink stops.
        m_Changes.fetch_or(CHANGE_UID | CHANGE_STATUS);
    }
    else if (label == DARK_MODE)
    {
        m_DarkMode = value;
        m_Changes.fetch_or(CHANGE_DARK);
    }
    else if (label == UNIT_STATUS)
    {
        m_UnitStatus = value;
        m_Changes.fetch_or(CHANGE_STATUS);
    }
    else if (label == ECONOMY_MODE)
    {
        m_EconomyMode = value;
        // Shares the bit with dark mode because CommitConfig combines both values into one
        // SetLedDarkMode call.
        m_Changes.fetch_or(CHANGE_DARK);
    }
    else
    {
        return;
    }
    PostCommit(COMMIT_DELAY_MS);
}

// Replaces the pending commit, which restarts the delay: changes at 0, 60 and 120 ms give one
// commit at about 220 ms. Cancelling loses nothing, since what is to be done stays in m_Changes
// and not in the event.
void LedController::PostCommit(uint32_t delayMs)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_CommitEvent.Cancel();
    m_CommitEvent = m_Schedule.AddEvent(XP::MakeFunctor(&LedController::CommitConfig, this), delayMs, false);
}

void LedController::CommitConfig()
{
    m_Log.debug("%s", "CommitConfig");
    if (m_Changes.load() == 0)
    {
        m_Log.debug("%s The config is not changed.", "CommitConfig");
        return;
    }
    // Tests and clears the bit in one atomic step, as fetch_and returns the value from before: 7
    // comes back as 7 and leaves 6. A change that lands later sets the bit again for its own
    // commit.
    if ((m_Changes.fetch_and(~static_cast<unsigned>(CHANGE_UID)) & CHANGE_UID) != 0)
    {
        // Without this, a second change while blinking would leave two repeating events advancing
        // the phase.
        m_BlinkEvent.Cancel();
        const bool blinkOn = m_BlinkOn.load();
        // The exchange stands first so that the flag is consumed whichever way the switch now
        // points. If the blink went off and on again within one burst, blinkOn is true, yet the
        // flag still restarts the cycle at green.
        if (m_PhaseReset.exchange(false) || !blinkOn)
        {
            m_BlinkPhase = 3;
        }
        if (blinkOn)
        {
            m_BlinkEvent = m_Schedule.AddEvent(XP::MakeFunctor(&LedController::ProcessUidLed, this),
                                               UID_LED_INTERVAL, true);
        }
    }
    if ((m_Changes.fetch_and(~static_cast<unsigned>(CHANGE_DARK)) & CHANGE_DARK) != 0)
    {
        // Economy mode overrides dark mode: economy 1 with dark mode 2 passes 1 and the indicators
        // go dark, while economy 2 with dark mode 2 passes 2 and they light.
        SetLedDarkMode(m_EconomyMode.load() == ENABLED ? ENABLED : m_DarkMode.load());
    }
    // While the blink runs a status change stays pending, for when it stops.
    if (m_BlinkOn.load())
    {
        return;
    }
    if ((m_Changes.fetch_and(~static_cast<unsigned>(CHANGE_STATUS)) & CHANGE_STATUS) != 0)
    {
        ShowStatus();
    }
}

// Writes both colours each time, so whatever the blink left lit is corrected too.
void LedController::ShowStatus()
{
    const bool normal = m_UnitStatus.load() == STATUS_NORMAL;
    static_cast<void>(m_GpioLeds.TurnGreenLedOnOff(normal));
    static_cast<void>(m_GpioLeds.TurnAmberLedOnOff(!normal));
}

// Shows the current phase and then advances. It repeats until CommitConfig cancels the event.
void LedController::ProcessUidLed()
{
    if (m_BlinkPhase >= std::size(BLINK_STEPS))
    {
        // Only restarts the cycle; the LEDs stay as they are for this step.
        m_BlinkPhase = 0;
        return;
    }
    const BlinkStep_t& step = BLINK_STEPS[m_BlinkPhase];
    static_cast<void>(m_GpioLeds.TurnGreenLedOnOff(step.green));
    static_cast<void>(m_GpioLeds.TurnAmberLedOnOff(step.amber));
    m_BlinkPhase = step.next;
}

void LedController::SetLedDarkMode(uint32_t darkMode)
{
    for (const IndicatorLed_t& led : INDICATOR_LEDS)
    {
        // Only "disabled" lights them: an unset mode (0) counts as dark.
        if (darkMode == DISABLED)
        {
            static_cast<void>(m_I2cLeds.TurnLedOn(led.index, led.color, led.percent));
        }
        else
        {
            static_cast<void>(m_I2cLeds.TurnLedOff(led.index));
        }
    }
}

void LedController::SetIdLedStatus(bool on)
{
    // The three masked bits are cleared before bits 0 and 21 are set again as needed. With
    // 0xFFFFFFFF in the register, on writes 0xDFFFFFFF and off writes 0xDFDFFFFF.
    const unsigned value =
        (m_Fpga.Read(LED_CONTROL_REG) & ID_LED_KEEP_MASK) | ID_LED_WRITE_BIT | (on ? ID_LED_ON_BIT : 0U);
    m_Fpga.Write(LED_CONTROL_REG, value);
}
