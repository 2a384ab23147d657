#pragma once
// The security service: the "Security" group. The administrator password is a write-only
// secret: its validator replaces whatever a client writes (a text that looks like a hash
// included) by a salted SHA-512 crypt hash before the transaction is stored, and no client can
// read the hash back. There is no way to store a ready-made hash.

#include <string>

#include "csf/ICsfHandler.h"

namespace CSF
{

class CServerDataEngine;

class CSecurity : public ICsfHandler
{
public:
    explicit CSecurity(CServerDataEngine& engine);
    ~CSecurity() override;
    CSecurity(const CSecurity&) = delete;
    CSecurity& operator=(const CSecurity&) = delete;

    void ExecuteOp(COpS& op, CTxnS& txn, CServerDataEngine& engine) override;

    // True when password matches the stored hash (false while none is set).
    [[nodiscard]] bool CheckAdminPassword(const std::string& password) const;

private:
    CServerDataEngine& m_Engine;
};

}  // namespace CSF
