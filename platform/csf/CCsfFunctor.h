#pragma once

#include "csf/CParam.h"
#include "csf/CRet.h"

namespace CSF
{

class CDataEngine;

// A plug-in the engine creates by name and calls: alarm message builders ("quorvale.logmsg.<variable>")
// and instance-name functors ("quorvale.<table in lower case>"). Called on the engine's thread.
class CCsfFunctor
{
public:
    virtual ~CCsfFunctor() = default;
    virtual CRet Execute(const CParam& args, CDataEngine& engine) = 0;
    CRet operator()(const CParam& args, CDataEngine& engine) { return Execute(args, engine); }
};

}  // namespace CSF
