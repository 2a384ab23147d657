#include "csf/CDBImage.h"

#include "csf/CDataEngine.h"
#include "csf/CVarPattern.h"

namespace CSF
{

CRet CDBImage::GetVarInstances(const std::string& /*user*/, const std::vector<std::string>& patterns,
                               CParam& out) const
{
    out = CParam();
    std::vector<CVarPattern> parsed(patterns.begin(), patterns.end());
    for (const COpS& op : m_Txn.Ops())
    {
        for (const CVarPattern& pattern : parsed)
        {
            if (pattern.MatchesName(op.Label()) && pattern.MatchesInstance(op.Instance()))
            {
                CParam instances = out.Get(op.Label());
                // Later writes of the same instance win, as they will when stored.
                instances.Set(op.Instance().ToString(), CParam(op.Value().ToString()));
                out.Set(op.Label(), instances);
                break;
            }
        }
    }
    return CRet(true);
}

CRet CDBImage::GetVar(const std::string& user, const std::string& name, const COid& instance) const
{
    const auto& ops = m_Txn.Ops();
    for (auto it = ops.rbegin(); it != ops.rend(); ++it)
    {
        if (it->Label() == name && it->Instance() == instance)
        {
            CRet ret(true);
            ret.Val(CParam(it->Value().ToString()));
            return ret;
        }
    }
    return m_Engine.GetVar(user, name, instance);
}

}  // namespace CSF
