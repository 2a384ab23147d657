#include "csf/CDataEngine.h"

namespace CSF
{
namespace
{
thread_local int t_AttachDepth = 0;

CRet NotServed()
{
    return CRet::Failure("This data engine serves no data.");
}
}  // namespace

CRet CDataEngine::GetVar(const std::string&, const std::string&, const COid&, bool) const
{
    return NotServed();
}

CRet CDataEngine::GetTables(const std::string&, const std::vector<std::string>&, const COid&, bool) const
{
    return NotServed();
}

CRet CDataEngine::FindVarsByValue(const std::string&, const std::vector<std::string>&,
                                  const std::string&) const
{
    return NotServed();
}

CRet CDataEngine::GetVarInstances(const std::string&, const std::vector<std::string>&) const
{
    return NotServed();
}

CRet CDataEngine::SubscribeVar(const std::string&, IManagedEventSink*, const std::string&)
{
    return NotServed();
}

CRet CDataEngine::UnsubscribeVar(const std::string&, IManagedEventSink*, const std::string&)
{
    return NotServed();
}

void CDataEngine::AttachThread()
{
    ++t_AttachDepth;
}

void CDataEngine::DetachThread()
{
    if (t_AttachDepth > 0)
    {
        --t_AttachDepth;
    }
}

bool CDataEngine::IsThreadAttached()
{
    return t_AttachDepth > 0;
}

}  // namespace CSF
