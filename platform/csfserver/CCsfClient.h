#pragma once
// A data-model client inside the daemon: writes as a management client would, so the owner
// validates and applies them (ExecuteOp), unlike a status write. It takes the same path as a
// socket client's request (CCsfServer::ClientRequest) with the daemon's own rights.

#include <string>

#include "csf/CRet.h"

namespace CSF
{

class CCsfClient
{
public:
    // user: the client's own name ("csf.webservice"); timeoutMs: kept for the callers' form;
    // the call returns once the transaction is stored or refused.
    CCsfClient(const std::string& user, int timeoutMs);

    // One transaction of one write, acting for principal. A failure's Message() says why.
    CRet SendOp(const std::string& principal, const std::string& variable, const std::string& instance,
                const std::string& value);

private:
    std::string m_User;
    int m_TimeoutMs;
};

}  // namespace CSF
