#pragma once
// The log category of the data-model engine. CServerDataEngine and the parts it is built from
// (CEngineStore, CEngineSubscriptions, CDeliveryQueue, CTxnChecker) are one engine to whoever
// reads the log, so they share the engine's category.

#include <log4cpp/Category.hh>

namespace CSF
{

inline log4cpp::Category& EngineLog()
{
    static log4cpp::Category& category = log4cpp::Category::getInstance("qvl.csf.serverdataengine");
    return category;
}

}  // namespace CSF
