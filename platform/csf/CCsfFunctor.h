#pragma once

#include "csf/CParam.h"
#include "csf/CRet.h"

namespace CSF
{

class CDataEngine;

// A plug-in created by its registered name (CCsfFunctorFactory) and called with arguments and the
// engine, such as the system's alarm message builders, which its alarm policy calls on the engine's
// thread.
class CCsfFunctor
{
public:
    virtual ~CCsfFunctor() = default;
    virtual CRet Execute(const CParam& args, CDataEngine& engine) = 0;
    CRet operator()(const CParam& args, CDataEngine& engine) { return Execute(args, engine); }
};

}  // namespace CSF
