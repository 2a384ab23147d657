#pragma once
// What the in-process tests of the firmware update handler do to it and read back through the
// data engine, on the test thread, which is attached to the engine.

#include <string>

#include "csf/COid.h"
#include "csf/COpS.h"
#include "csf/CServerDataEngine.h"
#include "csf/CTxnS.h"
#include "maintenance/CImageUpdate.h"

// The handler's row of the upload list.
inline const CSF::COid UPLOAD_ROW(CSF::COid::Str2Oid("ImageUpdate", false));

// Hands the handler one op of a client's transaction at ".0"; true when it marked it executed.
inline bool Execute(CImageUpdate& update, CSF::CServerDataEngine& engine, const std::string& label,
                    const std::string& value)
{
    CSF::CTxnS txn(CSF::CDataEngine::DB_AUTH_USER, {CSF::COpS(label, CSF::COid(".0"), CSF::CParam(value))});
    update.ExecuteOp(txn.Ops().front(), txn, engine);
    return txn.Ops().front().IsExecuted();
}

inline std::string Get(CSF::CServerDataEngine& engine, const std::string& name,
                       const CSF::COid& instance = ".0")
{
    return engine.GetVar(CSF::CDataEngine::DB_AUTH_USER, name, instance).Val().ToString();
}
