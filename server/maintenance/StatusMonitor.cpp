/*
 * Compares FPGA counters and input variables with remembered values and logs the differences.
 * ExecuteOp stores the switch, HandleCsfEvent posts CommitConfig at the transaction's end, and
 * CommitConfig starts or cancels the repeating UpdateStatus. Each poll checks the input first and
 * then the counter table that fits the unit mode.
 */
#include "maintenance/StatusMonitor.h"

#include <log4cpp/Category.hh>

#include "csf/CServerDataEngine.h"
#include "csfserver/CCsfServer.h"
#include "drivers/FpgaMemAdapter.h"
#include "server/CommonInterface.h"
#include "xp/CFunctor.h"
#include "xp/CThread.h"

namespace
{

const char* const STATUS_MONITOR_GROUP = "StatusMonitor";
const char* const STATE = "statusmonitorState";

const char* LockText(uint32_t status)
{
    return status == LOCK_LOCKED ? "Lock" : "Unlock";
}

}  // namespace

StatusMonitor::StatusMonitor(CSF::CCsfServer& server, XP::CSchedule& /*schedule*/)
    : StatusMonitor(server, FpgaMemAdapter::Instance())
{
}

StatusMonitor::StatusMonitor(CSF::CCsfServer& server, IMemAdapter& window)
    : m_Engine(server.GetDataEngine()),
      m_Schedule("StatusMonitor"),
      m_Thread(m_Engine, XP::MakeFunctor(&XP::CSchedule::ProcessSchedule, &m_Schedule),
               XP::CThread::GetPriority(), "QVL-StatusMon"),
      m_Window(window),
      m_Instance(".0"),
      m_Log(log4cpp::Category::getInstance("statusMonitor"))
{
    // Before the first line: the monitor's lines never reach the main log.
    m_Log.setAdditivity(false);
    m_Log.debug("StatusMonitor()");
    static_cast<void>(server.RegCsfEventHandler(this));  // a refusal is logged by the engine
    static_cast<void>(m_Engine.CreateGroup(STATUS_MONITOR_GROUP, m_Instance, this));
    // A plain member, so it has to be set before Run() starts the thread that reads it. A later
    // change of the unit mode is not picked up.
    m_UnitMode = CommonInterface::GetUnitMode(m_Engine, m_Log);
    UpdateVars();
    if (!m_Thread.Run())
    {
        m_Log.error("StatusMonitor(): the schedule thread did not start: nothing is monitored");
        return;
    }
    // Posted and not called directly, so that m_PollEvent is touched on the monitor's own thread.
    static_cast<void>(m_Schedule.AddEvent(XP::MakeFunctor(&StatusMonitor::CommitConfig, this), 0));
}

StatusMonitor::~StatusMonitor()
{
    // No operation or transaction event reaches the monitor once this returns, so nothing
    // posts to the schedule while the thread stops.
    m_Engine.ForgetHandler(this);
    m_Thread.Cancel();
    m_PollEvent.Cancel();
    m_Log.debug("~StatusMonitor()");
}

void StatusMonitor::UpdateVars()
{
    m_State = ReadUInt(STATE);
    // Set whatever the stored state is, so the commit posted by the constructor gets past its
    // check.
    m_Changed = true;
}

void StatusMonitor::ExecuteOp(CSF::COpS& op, CSF::CTxnS& /*txn*/, CSF::CServerDataEngine& /*engine*/)
{
    if (op.Label() != STATE)
    {
        return;
    }
    op.MarkExecuted(true);
    const uint32_t state = op.Value().ToUInt32(0);
    // The exchange stores the new state and returns the old one, so writing 1 over 1 marks no
    // change and leads to no commit.
    if (m_State.exchange(state) != state)
    {
        m_Changed = true;
    }
}

void StatusMonitor::HandleCsfEvent(CSF::CsfEvent_e event)
{
    // The flag is only tested here and CommitConfig clears it. If two transactions post before the
    // first commit runs, the second commit finds the flag clear and returns.
    if (event == CSF::ICsfHandler::TransactionDone && m_Changed)
    {
        static_cast<void>(m_Schedule.AddEvent(XP::MakeFunctor(&StatusMonitor::CommitConfig, this), 0));
    }
}

void StatusMonitor::CommitConfig()
{
    // Taken before the state is read: a change that lands while the commit runs leaves the flag
    // set, so the commit its transaction posts applies it.
    if (!m_Changed.exchange(false))
    {
        return;
    }
    // Cancelled before the state is examined: this stops polling when the switch goes off, and
    // when it went off and on again before the commit, it prevents a second repeating poll.
    m_PollEvent.Cancel();
    const uint32_t state = m_State;
    if (state != STATE_POLLING)
    {
        m_Log.debug("CommitConfig(): state %u, not polling", state);
        return;
    }
    m_PollEvent =
        m_Schedule.AddEvent(XP::MakeFunctor(&StatusMonitor::UpdateStatus, this), POLL_PERIOD_MS, true);
    m_Log.debug("CommitConfig(): state %u, polling every %u ms", state, POLL_PERIOD_MS);
}

void StatusMonitor::UpdateStatus()
{
    InputStatusMonitor();
    if (m_UnitMode == UNIT_MODE_TRANSMITTER)
    {
        CounterStatusMonitor(TRANSMITTER_COUNTERS, std::size(TRANSMITTER_COUNTERS),
                             m_LastTransmitterCounters);
    }
    else
    {
        CounterStatusMonitor(RECEIVER_COUNTERS, std::size(RECEIVER_COUNTERS), m_LastReceiverCounters);
    }
}

void StatusMonitor::InputStatusMonitor()
{
    const uint32_t lockStatus = ReadUInt("inputselectionActiveInputStatus");
    const auto videoFormat = static_cast<DisplayType_e>(ReadUInt("inputselectionActiveVideoFormat"));
    if (lockStatus != m_LastLockStatus)
    {
        // The source name is read when the line is written, so after a switch of inputs it names
        // the new input beside the previous input's status.
        m_Log.debug("%s input lock status is from %s to %s", GetInputSourceString().c_str(),
                    LockText(m_LastLockStatus), LockText(lockStatus));
        m_LastLockStatus = lockStatus;
    }
    if (videoFormat != m_LastVideoFormat)
    {
        m_Log.debug("%s input video format is from %s to %s", GetInputSourceString().c_str(),
                    CommonInterface::GetDisplayTypeString(m_LastVideoFormat).c_str(),
                    CommonInterface::GetDisplayTypeString(videoFormat).c_str());
        m_LastVideoFormat = videoFormat;
    }
}

// last needs one entry for each row, in the same order. If 0x91EB4 reads 0x305, the row with mask
// 0xF00 compares 0x300 and the row with mask 0xF compares 0x5.
void StatusMonitor::CounterStatusMonitor(const Counter_t* rows, size_t count, uint32_t* last)
{
    uint32_t word = 0;
    for (size_t i = 0; i < count; ++i)
    {
        // Compares with the previous row only, so rows of one register must stay adjacent; apart,
        // they would be read twice and could show different moments.
        if (i == 0 || rows[i].offset != rows[i - 1].offset)
        {
            word = m_Window.Read(rows[i].offset);
        }
        const uint32_t value = word & rows[i].mask;
        // Tests for a difference and not for growth, so a counter that falls back to 0 is reported
        // as well.
        if (value != last[i])
        {
            // The table's text is the format itself, so each message must take exactly two
            // unsigned values, the old one first.
            m_Log.error(rows[i].message, last[i], value);
            last[i] = value;
        }
    }
}

std::string StatusMonitor::GetInputSourceString() const
{
    switch (ReadUInt("inputselectionActiveSrc"))
    {
        case INPUT_TYPE_HDMI:
            return "HDMI";
        case INPUT_TYPE_USBC:
            return "USB-C";
        case INPUT_TYPE_IP_STREAM:
            return ReadUInt("inputselectionIpGroup") == INPUT_IP_GROUP_IPMX ? "JPEG-XS" : "VCU";
        case INPUT_TYPE_NONE:
        case INPUT_TYPE_TEST_GENERATOR:
        case 255:
        case 256:
            return "UNKNOWN";
        default:
            return "";
    }
}

uint32_t StatusMonitor::ReadUInt(const char* name) const
{
    // A variable that cannot be read counts as 0.
    return m_Engine.GetVar(DB_AUTH_USER, name, m_Instance).Val().ToUInt32(0);
}
