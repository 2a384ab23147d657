#pragma once
// The utility service: the "Utility" group of one-shot operations. utilityResetSettings
// returns every persisted value to its schema default. ExecuteOp may also be called
// directly (the reset key does) with a transaction made by the caller.

#include "csf/ICsfHandler.h"

namespace CSF
{

class CServerDataEngine;

class CUtility : public ICsfHandler
{
public:
    explicit CUtility(CServerDataEngine& engine);
    ~CUtility() override;
    CUtility(const CUtility&) = delete;
    CUtility& operator=(const CUtility&) = delete;

    void ExecuteOp(COpS& op, CTxnS& txn, CServerDataEngine& engine) override;

private:
    void ResetSettings(CServerDataEngine& engine);

    CServerDataEngine& m_Engine;
};

}  // namespace CSF
