#pragma once

#include <string>
#include <vector>

#include "csf/COid.h"
#include "csf/CParam.h"
#include "csf/CRet.h"
#include "csf/CTxnS.h"

namespace CSF
{

class CDataEngine;

// The future image of a client transaction, given to dependency validators: the stored data with the
// transaction's writes laid over it. Lives only during the validation, on the engine's thread.
class CDBImage
{
public:
    CDBImage(const CDataEngine& engine, const CTxnS& txn) : m_Engine(engine), m_Txn(txn) {}

    // Instances of the variables matching the patterns ("name", "name.%", "name.1", "prefix%.%") that the
    // transaction writes, with the values they will have: out = {variable: {instance: value}}. out is
    // null when the transaction touches none of them.
    CRet GetVarInstances(const std::string& user, const std::vector<std::string>& patterns,
                         CParam& out) const;
    // Value a variable will have after the transaction (written value or stored value).
    CRet GetVar(const std::string& user, const std::string& name, const COid& instance) const;

    const CTxnS& Txn() const { return m_Txn; }
    const CDataEngine& Engine() const { return m_Engine; }

private:
    const CDataEngine& m_Engine;
    const CTxnS& m_Txn;
};

}  // namespace CSF
