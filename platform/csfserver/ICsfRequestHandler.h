#pragma once
// What the client socket hands its requests to. The socket server knows framing, limits and
// peers; the handler knows the data model.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "csfproto/CCsfProtocol.h"

namespace CSF
{

// The identity of a client, as the kernel reports it for the socket (SO_PEERCRED,
// SO_PEERGROUPS), never as the client claims it.
struct CsfPeer
{
    uint64_t session = 0;  // unique per connection, never reused
    uid_t uid = static_cast<uid_t>(-1);
    gid_t gid = static_cast<gid_t>(-1);
    pid_t pid = 0;
    std::vector<gid_t> groups;  // supplementary groups
    std::string user;           // account name of uid, or "uid:N" when it has none
    bool internal = false;      // the daemon's own code (CCsfClient), not a socket peer
};

class ICsfRequestHandler
{
public:
    virtual ~ICsfRequestHandler() = default;
    // Called on the socket server's worker threads: requests of different sessions at the same
    // time, those of one session one at a time in the order sent. Must not throw.
    virtual CsfReply HandleRequest(const CsfPeer& peer, const CsfRequest& request) = 0;
    // A write (set, row-create, row-remove), on a worker thread like HandleRequest. done is called
    // once with the reply, from any thread, possibly before this returns; a handler that only
    // starts the write and answers it later frees the worker at once. Must not throw. By default
    // the write is answered by HandleRequest.
    using WriteDone_t = std::function<void(const CsfReply&)>;
    virtual void HandleWrite(const CsfPeer& peer, const CsfRequest& request, WriteDone_t done)
    {
        done(HandleRequest(peer, request));
    }
    // The connection of that session is gone: drop its watches. Called on the socket thread, once,
    // after the session's last HandleRequest has returned.
    virtual void SessionClosed(uint64_t session) = 0;
    // Root or an administrator: such a peer may take the connection slots kept for them. Called
    // on the socket thread.
    virtual bool IsAdminPeer(const CsfPeer& peer) const { return peer.uid == 0; }
};

}  // namespace CSF
