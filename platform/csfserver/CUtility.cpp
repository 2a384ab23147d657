#include "csfserver/CUtility.h"

#include <log4cpp/Category.hh>

#include "csf/CServerDataEngine.h"

namespace CSF
{

CUtility::CUtility(CServerDataEngine& engine) : m_Engine(engine)
{
    m_Engine.CreateGroup("Utility", COid(".0"), this);
}

CUtility::~CUtility()
{
    m_Engine.ForgetHandler(this);
}

void CUtility::ExecuteOp(COpS& op, CTxnS& /*txn*/, CServerDataEngine& engine)
{
    op.MarkExecuted(true);
    if (op.Label() == "utilityResetSettings" && op.Value().ToString() != "0")
        ResetSettings(engine);
}

void CUtility::ResetSettings(CServerDataEngine& engine)
{
    log4cpp::Category& log = log4cpp::Category::getInstance("csf.CUtility");
    size_t reset = 0;
    for (const auto& [name, var] : engine.Schema().Vars())
    {
        if (!var.persist)
            continue;
        CRet instances = engine.GetVarInstances(CDataEngine::DB_AUTH_USER, {name});
        CParam byInstance = instances.Val().Get(name);
        for (const auto& instance : byInstance.Keys())
        {
            if (byInstance.Get(instance).ToString() == var.defaultValue)
                continue;
            engine.UpdateVar(name, COid(instance), var.defaultValue);
            ++reset;
        }
    }
    log.info("ResetSettings: %zu persisted values returned to their defaults", reset);
}

}  // namespace CSF
