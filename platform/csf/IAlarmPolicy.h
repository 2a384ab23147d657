#pragma once

#include <string>

#include "csf/COid.h"

namespace CSF
{

class CServerDataEngine;

// What the system makes of its alarm conditions. The engine knows no alarm convention: it asks the
// policy registered with CServerDataEngine::SetAlarmPolicy which variables are conditions, and
// hands it every status write (UpdateVar) that changes the value of one.
//
// Threads: both calls come on the engine's thread, after the condition's own subscribers were
// told, with no engine lock held: the policy may read the engine and write (UpdateVar); its writes
// are delivered behind the condition's event, in the order it made them. Nothing it throws
// crosses into the engine (the engine logs it).
//
// Ownership: the engine owns the registered policy until it is replaced or the engine is gone.
class IAlarmPolicy
{
public:
    virtual ~IAlarmPolicy() = default;

    // Whether the variable is an alarm condition. Asked for each value change of a status write.
    virtual bool IsCondition(const std::string& name) const = 0;
    // A status write changed the condition name at instance from oldVal to newVal.
    virtual void ConditionChanged(CServerDataEngine& engine, const std::string& name, const COid& instance,
                                  const std::string& oldVal, const std::string& newVal) = 0;
};

}  // namespace CSF
