#include "maintenance/FanControl.h"

#include <log4cpp/Category.hh>

#include "csf/CServerDataEngine.h"
#include "csfserver/CCsfServer.h"
#include "maintenance/Temperature.h"
#include "xp/CFunctor.h"
#include "xp/Str.h"

namespace
{

const char* const FAN_SPEED_GROUP = "FanSpeed";
const char* const CONTROL_MODE = "fanspeedControlMode";
const char* const PERCENTAGE = "fanspeedPercentage";
const char* const STATUS = "fanspeedStatus";

// Temperature bands in hundredths of a degree Celsius, bounds included, in the order they are
// tried; the gaps between them keep the last work mode.
struct Band_t
{
    short low;
    short high;
    FanControlHal::FanWorkMode_e mode;
};
const Band_t BANDS[] = {
    {1, 3500, FanControlHal::FAN_WORK_MODE_1},     {3700, 4800, FanControlHal::FAN_WORK_MODE_2},
    {5000, 5800, FanControlHal::FAN_WORK_MODE_3},  {6000, 6700, FanControlHal::FAN_WORK_MODE_4},
    {6800, 32767, FanControlHal::FAN_WORK_MODE_5},
};

}  // namespace

FanControl::FanControl(CSF::CCsfServer& server, XP::CSchedule& schedule, FanControlHal& fan,
                       Temperature& temperature)
    : m_Log(log4cpp::Category::getInstance("qvl.FanControl")),
      m_Engine(server.GetDataEngine()),
      m_Schedule(schedule),
      m_Instance(".0"),
      m_Fan(fan),
      m_Temperature(temperature)
{
    // Neither fails for a handler and a group the schema declares; the engine logs a refusal.
    static_cast<void>(server.RegCsfEventHandler(this));
    static_cast<void>(m_Engine.CreateGroup(FAN_SPEED_GROUP, m_Instance, this));
    m_Fan.SetFanSpeed(m_WorkMode);
    static_cast<void>(m_Temperature.Subscribe(XP::MakeFunctor(&FanControl::GetFanSpeed, this)));
    m_StatusEvent =
        m_Schedule.AddEvent(XP::MakeFunctor(&FanControl::UpdateFanSpeed, this), STATUS_INTERVAL_MS, true);
}

FanControl::~FanControl()
{
    // No engine call reaches this object once ForgetHandler returns, so the commit event
    // is no longer touched from the engine's thread.
    m_Engine.ForgetHandler(this);
    m_CommitEvent.Cancel();
    m_StatusEvent.Cancel();
    static_cast<void>(m_Temperature.Unsubscribe(XP::MakeFunctor(&FanControl::GetFanSpeed, this)));
}

bool FanControl::WorkModeOf(short reading, FanControlHal::FanWorkMode_e& mode)
{
    for (const Band_t& band : BANDS)
    {
        if (reading >= band.low && reading <= band.high)
        {
            mode = band.mode;
            return true;
        }
    }
    return false;
}

void FanControl::ExecuteOp(CSF::COpS& op, CSF::CTxnS& /*txn*/, CSF::CServerDataEngine& /*engine*/)
{
    op.MarkExecuted(true);
    const std::string& label = op.Label();
    m_Log.debug("%s(%u) %s", "ExecuteOp", 45u, label.c_str());
    // Text that is no number reads as 0: automatic mode, or a manual duty of 0.
    const uint32_t value = XP::Str::FromStr<uint32_t>(op.Value().ToString());
    if (label == CONTROL_MODE)
    {
        if (m_ControlMode.exchange(value) != value)
        {
            m_Changed = true;
        }
    }
    else if (label == PERCENTAGE)
    {
        if (m_Percentage.exchange(value) != value)
        {
            m_Changed = true;
        }
    }
}

void FanControl::HandleCsfEvent(CSF::CsfEvent_e event)
{
    if (event != CSF::ICsfHandler::TransactionDone || !m_Changed.load())
    {
        return;
    }
    m_CommitEvent.Cancel();
    m_CommitEvent = m_Schedule.AddEvent(XP::MakeFunctor(&FanControl::CommitConfig, this), 0, false);
}

void FanControl::CommitConfig()
{
    if (!m_Changed.exchange(false))
    {
        return;
    }
    // Following the readings is switched here, on the thread that delivers them, so a reading
    // never meets a half-changed subscriber list; readings after the transaction see the new mode.
    ReSubscribe();
    if (m_ControlMode.load() == CONTROL_MODE_MANUAL)
    {
        m_Fan.SetFanSpeedManual(m_Percentage.load());
    }
    else
    {
        m_Fan.SetFanSpeed(m_WorkMode);
    }
}

void FanControl::ReSubscribe()
{
    const Temperature::Subscriber_t handler = XP::MakeFunctor(&FanControl::GetFanSpeed, this);
    static_cast<void>(m_Temperature.Unsubscribe(handler));
    if (m_ControlMode.load() != CONTROL_MODE_MANUAL)
    {
        static_cast<void>(m_Temperature.Subscribe(handler));
    }
}

void FanControl::GetFanSpeed(short reading)
{
    FanControlHal::FanWorkMode_e mode = m_WorkMode;
    if (!WorkModeOf(reading, mode) || mode == m_WorkMode)
    {
        return;
    }
    m_WorkMode = mode;
    m_Fan.SetFanSpeed(mode);
}

void FanControl::UpdateFanSpeed()
{
    // A refused status write is logged by the engine.
    static_cast<void>(m_Engine.UpdateVar(STATUS, m_Instance, XP::Str::ToStr(m_Fan.GetFanSpeedPercentage())));
}

CSF::CParam FanControl::GetVolatileVal(const std::string& name, const CSF::COid& /*instance*/,
                                       CSF::CDataEngine& /*engine*/)
{
    if (name == CONTROL_MODE)
    {
        return CSF::CParam(m_ControlMode.load());
    }
    if (name == PERCENTAGE)
    {
        return CSF::CParam(m_Percentage.load());
    }
    return CSF::CParam();
}
