/*
 * Packs a single write into a Set request under the process's own uid, gid and pid, and turns the
 * reply into a CRet. Without a started server it fails at once.
 */
#include "csfserver/CCsfClient.h"

#include <unistd.h>

#include "csfserver/CCsfServer.h"

namespace CSF
{

CCsfClient::CCsfClient(const std::string& user, int timeoutMs) : m_User(user), m_TimeoutMs(timeoutMs) {}

CRet CCsfClient::SendOp(const std::string& principal, const std::string& variable,
                        const std::string& instance, const std::string& value)
{
    CCsfServer* server = CCsfServer::Current();
    if (server == nullptr)
        return CRet::Failure("SendOp: no data-model server runs");
    CsfPeer peer;
    peer.uid = ::getuid();
    peer.gid = ::getgid();
    peer.pid = ::getpid();
    peer.user = m_User;
    // Makes IsAdminPeer answer true whatever the uid, so principal may differ from m_User; the
    // principal's own rights then decide about the write.
    peer.internal = true;
    CsfRequest request;
    request.op = CsfOp_e::Set;
    request.principal = principal;
    request.writes.push_back({"", variable, instance, value});
    CsfReply reply = server->ClientRequest(peer, request);
    if (!reply.ok)
        return CRet::Failure(reply.error);
    return CRet(true);
}

}  // namespace CSF
