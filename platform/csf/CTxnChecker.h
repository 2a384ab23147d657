#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "csf/CCheckedTxn.h"
#include "csf/COp.h"
#include "csf/CRet.h"

namespace CSF
{

class CEngineStore;
class CEngineSubscriptions;
class CHandlerSet;
class CSchema;
class CServerDataEngine;

// Decides a client transaction and stores it when it is accepted, in four steps, each of which
// can refuse the whole transaction:
//   CheckWrites      each write on its own: variable, instance, client access, administrator
//                    rights, type and range, and whether a row-status write creates or removes a row
//   RunValidators    the variables' named validators, then the registered dependency validators
//                    over the transaction's future image
//   RecordRowRequests  each row request goes to its list's record handler, which may refuse it
//   Store            one SQLite transaction, then memory (CEngineStore::Apply)
// A refused transaction stores nothing and reaches no owner; record handlers and validators may
// have seen it. The refusal's Message() is for the client; every refusal is logged.
//
// Threads: the engine thread only. No lock is held while a validator or handler runs, so they may
// read the engine; calls of registered handlers are recorded (CEngineSubscriptions::Call) so that
// ForgetHandler on another thread waits for them.
class CTxnChecker
{
public:
    CTxnChecker(CServerDataEngine& engine, const CSchema& schema, CEngineStore& store,
                CEngineSubscriptions& calls, const CHandlerSet& dependencyValidators)
        : m_Engine(engine),
          m_Schema(schema),
          m_Store(store),
          m_Calls(calls),
          m_DependencyValidators(dependencyValidators)
    {
    }

    // On success the transaction is stored and checked says what is left to deliver.
    CRet CheckAndStore(const std::string& user, const std::vector<COp>& ops, bool admin,
                       CCheckedTxn& checked);

private:
    CRet CheckWrites(const std::string& user, bool admin, CCheckedTxn& checked) const;
    CRet RunValidators(const std::string& user, CCheckedTxn& checked);
    CRet RecordRowRequests(const std::string& user, CCheckedTxn& checked);
    CRet Store(const std::string& user, CCheckedTxn& checked);
    CRet Refuse(const std::string& user, const std::string& message) const;

    CServerDataEngine& m_Engine;
    const CSchema& m_Schema;
    CEngineStore& m_Store;
    CEngineSubscriptions& m_Calls;
    const CHandlerSet& m_DependencyValidators;
    uint64_t m_NextTxnId = 1;  // engine thread only
};

}  // namespace CSF
