#include "csfserver/CUtility.h"

#include <log4cpp/Category.hh>

#include "csf/CServerDataEngine.h"

namespace CSF
{

CUtility::CUtility(CServerDataEngine& engine) : m_Engine(engine)
{
    // The engine logs a schema without the table; the service then has nothing to serve.
    static_cast<void>(m_Engine.CreateGroup("Utility", COid(".0"), this));
}

CUtility::~CUtility()
{
    m_Engine.ForgetHandler(this);
}

// The group was made on m_Engine, so the engine that calls is always that one.
void CUtility::ExecuteOp(COpS& op, CTxnS& /*txn*/, CServerDataEngine& /*engine*/)
{
    op.MarkExecuted(true);
    if (op.Label() == "utilityResetSettings" && RequestsReset(op.Value().ToString()))
        ResetSettings();
}

bool CUtility::RequestsReset(const std::string& value)
{
    return value != "0";
}

void CUtility::ResetSettings()
{
    log4cpp::Category& log = log4cpp::Category::getInstance("qvl.csfserver.CUtility");
    size_t reset = 0;
    for (const auto& [name, var] : m_Engine.Schema().Vars())
    {
        if (!var.persist)
            continue;
        CRet instances = m_Engine.GetVarInstances(CDataEngine::DB_AUTH_USER, {name});
        CParam byInstance = instances.Val().Get(name);
        for (const auto& instance : byInstance.Keys())
        {
            const std::string& value = var.DefaultOf(COid(instance).ToString());
            if (byInstance.Get(instance).ToString() == value)
                continue;
            // A value the engine cannot write back is logged there and not counted.
            if (m_Engine.UpdateVar(name, COid(instance), value).Success())
                ++reset;
        }
    }
    log.info("ResetSettings(): %zu persisted values returned to their defaults", reset);
}

}  // namespace CSF
