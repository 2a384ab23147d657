#pragma once

#include <string>

#include "csf/COpS.h"
#include "csf/CParam.h"
#include "csf/CRet.h"
#include "csf/CTxnS.h"

namespace CSF
{

class CDataEngine;

// A named value check that the schema attaches to a variable ("validator=NAME"). Called on the engine's
// thread for every client write of such a variable, before anything is stored; a failure refuses the
// whole transaction. The engine argument may be read (as "csf.server"), not written.
class CValidator
{
public:
    virtual ~CValidator() = default;
    virtual CRet ValidateOp(COpS& op, CTxnS& txn, const CParam& param, const CDataEngine& engine) const = 0;
    // Message used when a validator fails without one.
    virtual std::string PopulateDefaultErrorMessage(const COpS& op) const;
};

}  // namespace CSF
