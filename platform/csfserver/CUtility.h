#pragma once
// The utility service: the "Utility" group of one-shot operations. utilityResetSettings
// returns every persisted value to its schema default; ResetSettings() is that operation for
// callers inside the program.
//
// Threads: both run on the calling thread, which must be the engine's or attached to it.

#include <string>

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

    // Returns every persisted value that differs from its schema default to the default.
    void ResetSettings();

    // Whether a value written to utilityResetSettings asks for the reset (anything but "0"),
    // for the owners that act on the same write.
    static bool RequestsReset(const std::string& value);

private:
    CServerDataEngine& m_Engine;
};

}  // namespace CSF
