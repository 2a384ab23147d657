#pragma once
// The unit's alarm conventions, which the server registers with the data engine at start.
//
// A status variable whose name ends in "Cond" is an alarm condition: 1 the fault is clear, 2 it
// is present; other values raise or clear nothing. When an owner's UpdateVar changes a condition
// to 1 or 2, the policy, on the engine's thread:
//   1. calls the message builder registered as "quorvale.logmsg.<variable>" with "newVal",
//      "label" and "inst" (the condition's instance as text) and takes its "msg";
//   2. calls the instance-name functor "quorvale.<table in lower case>" for the component's
//      display name (the table's name without one);
//   3. writes the message to syscondName, then alarmState "3" (raised) or "1" (cleared), both at
//      the alarm instance (AlarmInstance): the message is in place before alarmState changes, so
//      a watcher of alarmState reads it. Without builder or message, syscondName is left as it is.
//   4. logs the alarm: an error when raised, a notice when cleared.
// This is the one place that writes syscondName.

#include <string>

#include "csf/COid.h"
#include "csf/IAlarmPolicy.h"

namespace log4cpp
{
class Category;
}

class AlarmPolicy : public CSF::IAlarmPolicy
{
public:
    AlarmPolicy();

    bool IsCondition(const std::string& name) const override;
    void ConditionChanged(CSF::CServerDataEngine& engine, const std::string& name, const CSF::COid& instance,
                          const std::string& oldVal, const std::string& newVal) override;

    // The instance of a condition's alarm: the condition's name as a length-prefixed text
    // (COid::Format("v", name)) followed by the condition's own instance, so two conditions of one
    // row stay apart.
    static CSF::COid AlarmInstance(const std::string& name, const CSF::COid& instance);

private:
    std::string Message(CSF::CServerDataEngine& engine, const std::string& name, const CSF::COid& instance,
                        int32_t state) const;
    std::string ComponentName(CSF::CServerDataEngine& engine, const std::string& name) const;
    void Alarm(CSF::CServerDataEngine& engine, const std::string& name, const CSF::COid& instance,
               const std::string& value);

    log4cpp::Category& m_Log;
};
