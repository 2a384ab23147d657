#pragma once

#include <string>

#include "csf/COid.h"
#include "csf/COpS.h"
#include "csf/CParam.h"
#include "csf/CRet.h"
#include "csf/CRowS.h"
#include "csf/CTxnS.h"

namespace CSF
{

class CDataEngine;
class CServerDataEngine;
class CDBImage;

// Owner of tables and receiver of transaction events. Every slot here is called by the engine; a
// handler overrides those it needs. Threads: every call except GetVolatileVal comes on the engine's
// thread, never while the engine holds a lock, so a handler may read and UpdateVar. GetVolatileVal
// runs on the thread that reads the variable. After CServerDataEngine::ForgetHandler has returned,
// no call reaches the handler.
class ICsfHandler
{
public:
    enum CsfEvent_e
    {
        TransactionDone = 7,
    };
    enum ValidateCondition_e
    {
        VALIDATE_ON_COMMIT = 0,
    };
    enum ActionOnInvalid_e
    {
        REJECT_TRANSACTION = 0,
    };

    virtual ~ICsfHandler() = default;
    // Once per accepted client transaction, to every handler registered for events.
    virtual void HandleCsfEvent(CsfEvent_e /*event*/) {}
    // Registered dependency validators see the transaction's future image before anything is stored.
    virtual CRet ValidateOpDependency(CDBImage& /*image*/, ValidateCondition_e /*condition*/,
                                      ActionOnInvalid_e /*action*/)
    {
        return CRet(true);
    }
    // Record steps run before the transaction is stored; an unmarked record refuses it.
    virtual void RecordRowDestroy(COpS& /*op*/, CTxnS& /*txn*/, CServerDataEngine& /*engine*/) {}
    virtual void RecordRowCreate(CRowS& /*row*/, CTxnS& /*txn*/, CServerDataEngine& /*engine*/) {}
    // Execute steps run after the transaction is stored.
    virtual void ExecuteRowDestroy(COpS& /*op*/, CTxnS& /*txn*/, CServerDataEngine& /*engine*/) {}
    virtual void ExecuteRowCreate(CRowS& /*row*/, CTxnS& /*txn*/, CServerDataEngine& /*engine*/) {}
    // One call per client-written variable of a table this handler owns.
    virtual void ExecuteOp(COpS& /*op*/, CTxnS& /*txn*/, CServerDataEngine& /*engine*/) {}
    // Value of a variable the schema declares volatile.
    virtual CParam GetVolatileVal(const std::string& /*name*/, const COid& /*instance*/,
                                  CDataEngine& /*engine*/)
    {
        return CParam("ERROR: Please overrideGetVolatileVal() in your class!");
    }
    // A named system event (CServerDataEngine::RaiseSysEvent), to every handler registered for events.
    virtual void AddSysEvent(const std::string& /*name*/, const COid& /*instance*/, const CParam& /*param*/)
    {
    }
};

using CsfEvent_e = ICsfHandler::CsfEvent_e;

}  // namespace CSF
