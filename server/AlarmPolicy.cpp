/*
 * Turns a change of a condition variable into a stored alarm and a log line. ConditionChanged()
 * hands the new value to Alarm(), which accepts only clear or present, has a functor registered
 * for that condition build the text, and writes text and state through the engine under one alarm
 * instance. The component name is looked up only for the log. The class adds no locking of its own
 * around these steps.
 */
#include "server/AlarmPolicy.h"

#include <log4cpp/Category.hh>

#include <memory>

#include "csf/CCsfFunctorFactory.h"
#include "csf/CParam.h"
#include "csf/CServerDataEngine.h"
#include "csf/GuardedCall.h"
#include "server/AlarmMessage.h"
#include "xp/Str.h"

namespace
{
const std::string CONDITION_SUFFIX = "Cond";
// Values of alarmState, not of the condition: a present condition (2) is stored as "3", a clear
// one (1) as "1".
constexpr const char* ALARM_RAISED = "3";
constexpr const char* ALARM_CLEARED = "1";
}  // namespace

AlarmPolicy::AlarmPolicy() : m_Log(log4cpp::Category::getInstance("qvl.server.AlarmPolicy")) {}

bool AlarmPolicy::IsCondition(const std::string& name) const
{
    // The size test comes first because the subtraction would wrap for a name shorter than the
    // suffix. For "fanCond" the compare starts at 7 - 4 = 3; "Cond" alone matches too.
    return name.size() >= CONDITION_SUFFIX.size() &&
           name.compare(name.size() - CONDITION_SUFFIX.size(), CONDITION_SUFFIX.size(), CONDITION_SUFFIX) ==
               0;
}

void AlarmPolicy::ConditionChanged(CSF::CServerDataEngine& engine, const std::string& name,
                                   const CSF::COid& instance, const std::string& /*oldVal*/,
                                   const std::string& newVal)
{
    // The old value plays no part: the alarm follows from the new value alone.
    Alarm(engine, name, instance, newVal);
}

CSF::COid AlarmPolicy::AlarmInstance(const std::string& name, const CSF::COid& instance)
{
    // The condition's name leads and its own instance follows, so two conditions on the same
    // instance get separate alarms.
    CSF::COid alarm = CSF::COid::Format("v", name);
    alarm.Append(instance);
    return alarm;
}

std::string AlarmPolicy::Message(CSF::CServerDataEngine& engine, const std::string& name,
                                 const CSF::COid& instance, int32_t state) const
{
    // The functor is found by name, so a condition "fanCond" needs "quorvale.logmsg.fanCond"
    // registered. Without one the message is empty, and Alarm() still records the state.
    std::unique_ptr<CSF::CCsfFunctor> builder = CSF::CCsfFunctorFactory::Create("quorvale.logmsg." + name);
    if (!builder)
    {
        return std::string();
    }
    CSF::CParam args(CSF::CParam::TYPE_OBJECT);
    args.Set("newVal", CSF::CParam(state));
    args.Set("label", CSF::CParam(name));
    args.Set("inst", CSF::CParam(instance.ToString()));
    // Starts as a failure, so a builder that never gets to assign its result yields an empty
    // message.
    CSF::CRet ret(false);
    CSF::GuardedCall(m_Log, "message builder", [&] { ret = builder->Execute(args, engine); });
    return AlarmMessage::Message(ret);
}

// Asks the functor named after the variable's table for a readable name, and falls back to the
// table's own name when there is no functor, it fails or it returns nothing. A variable the schema
// lacks gives "".
std::string AlarmPolicy::ComponentName(CSF::CServerDataEngine& engine, const std::string& name) const
{
    const CSF::CSchema::Var_t* def = engine.Schema().FindVar(name);
    if (def == nullptr)
    {
        return std::string();
    }
    std::string component;
    if (auto namer =
            CSF::CCsfFunctorFactory::Create("quorvale." + engine.Schema().FindTable(def->table)->lowerName))
    {
        CSF::CRet ret(false);
        CSF::GuardedCall(m_Log, "instance-name functor",
                         [&] { ret = namer->Execute(CSF::CParam(), engine); });
        if (ret.Success())
        {
            component = ret.Val().ToString();
        }
    }
    return component.empty() ? def->table : component;
}

void AlarmPolicy::Alarm(CSF::CServerDataEngine& engine, const std::string& name, const CSF::COid& instance,
                        const std::string& value)
{
    // A value that is no number reads as 0, which the check below reports.
    uint32_t state = 0;
    // Text after a leading number is ignored, so "2 " still counts as present, while "-1" reads as
    // 0 and is turned away.
    static_cast<void>(XP::Str::FromStr(value, state));
    if (state != AlarmMessage::COND_CLEAR && state != AlarmMessage::COND_PRESENT)
    {
        m_Log.debug("Alarm(): %s%s = \"%s\" is neither clear (1) nor present (2)", name.c_str(),
                    instance.ToString().c_str(), value.c_str());
        return;
    }
    const bool raised = state == AlarmMessage::COND_PRESENT;
    const std::string message = Message(engine, name, instance, static_cast<int32_t>(state));
    const std::string component = ComponentName(engine, name);
    const CSF::COid alarm = AlarmInstance(name, instance);
    // The message goes first so that a watcher of alarmState finds it in place. Both variables
    // are in the schema (checked here), so the engine refuses a write only for a store that
    // cannot keep it, and logs that itself.
    if (!message.empty() && engine.Schema().FindVar("syscondName") != nullptr)
    {
        static_cast<void>(engine.UpdateVar("syscondName", alarm, message));
    }
    if (engine.Schema().FindVar("alarmState") != nullptr)
    {
        static_cast<void>(engine.UpdateVar("alarmState", alarm, raised ? ALARM_RAISED : ALARM_CLEARED));
    }
    else
    {
        m_Log.error("Alarm(): no alarmState variable in the schema; %s%s not recorded", name.c_str(),
                    instance.ToString().c_str());
    }
    // Logged whether or not the writes above took place, as an error when raised and as a notice
    // when cleared.
    if (raised)
    {
        m_Log.error("Alarm(): %s %s raised by %s: %s", component.c_str(), instance.ToString().c_str(),
                    name.c_str(), message.c_str());
    }
    else
    {
        m_Log.notice("Alarm(): %s %s cleared by %s: %s", component.c_str(), instance.ToString().c_str(),
                     name.c_str(), message.c_str());
    }
}
