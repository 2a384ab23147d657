#include "maintenance/CImageUpdate.h"

#include <log4cpp/Category.hh>

#include "xp/CCommandRunner.h"

const std::string CImageUpdate::VERSION_FILE = "/rfs/active/etc/version";

namespace
{

// The platform's commands, as argument vectors: no shell is involved, and "in the background"
// is the runner's detached start rather than a trailing '&'.
const std::vector<std::string> REBOOT_COMMAND = {"/usr/sbin/reboot.sh"};
const std::vector<std::string> SHUTDOWN_COMMAND = {"systemctl", "poweroff"};
const char* const WAKE_TIMER_PROGRAM = "rtcwake";
constexpr int HARD_CYCLE_WAKE_SECONDS = 30;

// Only a command that could not be started counts as a failure; its exit status is not looked
// at (the runner logs a non-zero one).
bool Start(const std::vector<std::string>& argv, bool background)
{
    XP::CCommandRunner::Options options;
    options.background = background;
    return XP::CCommandRunner::Run(argv, options).started;
}

}  // namespace

CImageUpdate::CImageUpdate(CSF::CServerDataEngine& engine, const std::string& versionFile)
    : m_Engine(engine),
      m_GroupInstance(".0"),
      m_Log(log4cpp::Category::getInstance("CImageUpdate")),
      m_VersionFile(versionFile)
{
    m_OpMap["updateRebootUnit"] = &CImageUpdate::RebootUnit;
    m_OpMap["updateShutdownUnit"] = &CImageUpdate::ShutdownUnit;
    m_OpMap["updateHardCycleUnit"] = &CImageUpdate::HardCycleUnit;
}

CImageUpdate::~CImageUpdate() = default;

void CImageUpdate::ExecuteOp(CSF::COpS& op, CSF::CTxnS& /*txn*/, CSF::CServerDataEngine& /*engine*/)
{
    const auto handler = m_OpMap.find(op.Label());
    if (handler == m_OpMap.end())
    {
        m_Log.error("ExecuteOp() No handler registered for op. %s", op.Label().c_str());
        return;
    }
    m_Log.debug("ExecuteOp() %s = %s", op.Label().c_str(), op.Value().ToString().c_str());
    (this->*(handler->second))(op);
    op.MarkExecuted(true);
}

void CImageUpdate::RebootUnit(const CSF::COp& /*op*/)
{
    m_Log.debug("RebootUnit():");
    RebootUnit();
}

void CImageUpdate::RebootUnit()
{
    m_Log.debug("RebootUnit():");
    if (!Start(REBOOT_COMMAND, true))
    {
        m_Log.warn("RebootUnit(): system() call failed.");
    }
}

void CImageUpdate::ShutdownUnit(const CSF::COp& /*op*/)
{
    m_Log.debug("ShutdownUnit():");
    ShutdownUnit();
}

void CImageUpdate::ShutdownUnit()
{
    m_Log.debug("ShutdownUnit():");
    if (!Start(SHUTDOWN_COMMAND, true))
    {
        m_Log.warn("ShutdownUnit(): system() call failed.");
    }
}

void CImageUpdate::SetWakeTimer(int seconds)
{
    m_Log.debug("SetWakeTimer():");
    // "-m no" only sets the wake alarm: rtcwake's default mode would suspend the unit right here,
    // so the power-off that follows would come after the wake-up and the unit would stay off.
    if (!Start({WAKE_TIMER_PROGRAM, "-m", "no", "--seconds=" + std::to_string(seconds)}, false))
    {
        m_Log.warn("SetWakeTimer(): system() call failed.");
    }
}

void CImageUpdate::HardCycleUnit(const CSF::COp& /*op*/)
{
    m_Log.debug("HardCycleUnit():");
    // The unit starts again by itself once the alarm fires; a failed alarm does not keep the
    // unit from powering off, as asked.
    SetWakeTimer(HARD_CYCLE_WAKE_SECONDS);
    ShutdownUnit();
}
