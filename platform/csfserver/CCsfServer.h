#pragma once
// The data-model server: owns the engine (schema, database, delivery thread) and the client
// socket, and answers client requests with the engine. Socket clients and in-process clients
// (CCsfClient) take the same path: ClientRequest.
//
// Access rules for clients:
// - A peer is known by the kernel's credentials of its socket (SO_PEERCRED), never by what
//   it claims. Root and members of the administrator group (--admin-group) are
//   administrators.
// - A transaction may name another principal it acts for only when the peer is an
//   administrator; the principal's own rights then apply to its writes.
// - Variables the schema marks "admin" are written only by administrators; write-only
//   variables (secrets) are never returned to any client, not even in dumps or events.
// - The socket (mode 0660) belongs to the socket group (--socket-group), else to the
//   administrator group: its members, and root, may connect.
//
// Files: the database and its companions are the daemon's only (0600); a database folder the
// server makes is 0700.

#include <sys/types.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "csf/CServerDataEngine.h"
#include "csfserver/CServerOpts.h"
#include "csfserver/CSocketServer.h"
#include "csfserver/ICsfRequestHandler.h"

namespace log4cpp
{
class Category;
}

namespace CSF
{

class CUploadList;
class CProfileService;

class CCsfServer : public ICsfRequestHandler
{
public:
    // Result of an uploaded file's processing, as owners write it to uploadFileStatus.
    enum FileStatus_e
    {
        FILE_STATUS_TAKEN = 1,
        FILE_STATUS_NO_FILE = 3,
        FILE_STATUS_INVALID_EDID = 4,  // not a well-formed EDID; the file is deleted
        FILE_STATUS_INVALID = 5,
        FILE_STATUS_NAME_EXISTS = 8,  // a file of that name is stored already; the new one is deleted
    };

    // Opens the engine (schema files, database, delivery thread) and builds the framework's
    // own lists: "Upload" (owners insert rows from their constructors) and the profiles.
    // The building thread is attached to the engine until destruction. On a failure (a schema
    // error names file and line) IsReady() is false and Error() says why; the caller stops.
    explicit CCsfServer(CServerOpts& options);
    ~CCsfServer() override;
    CCsfServer(const CCsfServer&) = delete;
    CCsfServer& operator=(const CCsfServer&) = delete;

    bool IsReady() const { return m_Ready; }
    const std::string& Error() const { return m_Error; }

    CServerDataEngine& GetDataEngine() { return m_Engine; }
    CRet RegCsfEventHandler(ICsfHandler* handler) { return m_Engine.RegCsfEventHandler(handler); }

    // Makes the server the process's one (CCsfClient reaches it) and prepares the socket.
    [[nodiscard]] bool StartServer();
    // Opens the client socket: clients can connect from here on.
    [[nodiscard]] bool StartListening();
    void StopListening();

    // Host path of the client socket.
    const std::string& SocketHostPath() const { return m_SocketHostPath; }
    // Before StartListening (tests use short time-outs).
    void SetLimits(const CSocketServer::Limits& limits) { m_Limits = limits; }
    void SetAdminGroupId(gid_t gid) { m_AdminGid = gid; }

    // Rights of a peer, and of a named account (root, "csf.server", or a member of the group).
    bool IsAdminPeer(const CsfPeer& peer) const override;
    bool IsAdminUser(const std::string& user) const;

    // The one path of every client request. Any thread.
    CsfReply ClientRequest(const CsfPeer& peer, const CsfRequest& request);

    // The server of this process, null before StartServer and after destruction.
    static CCsfServer* Current();

    // ICsfRequestHandler
    CsfReply HandleRequest(const CsfPeer& peer, const CsfRequest& request) override;
    // Hands the transaction to the engine and returns: done hears the result on the engine's
    // thread once it is stored or refused.
    void HandleWrite(const CsfPeer& peer, const CsfRequest& request, WriteDone_t done) override;
    void SessionClosed(uint64_t session) override;

private:
    class CWatch;

    CsfReply Get(const std::string& user, const std::vector<std::string>& names);
    CsfReply Set(const CsfPeer& peer, const CsfRequest& request);
    // The engine operations of a set and whom they act for; false with the refusal.
    [[nodiscard]] bool PrepareSet(const CsfPeer& peer, const CsfRequest& request, std::string& principal,
                                  bool& admin, std::vector<COp>& ops, CsfReply& refusal) const;
    // The set a row request stands for; false with the refusal.
    [[nodiscard]] bool RowTxn(const CsfRequest& request, CsfRequest& txn, CsfReply& refusal) const;
    void LogRefusal(const CsfPeer& peer, const CsfReply& reply);
    CsfReply Tables(const std::string& user, const std::vector<std::string>& tables);
    CsfReply Row(const CsfPeer& peer, const CsfRequest& request);
    CsfReply Watch(const CsfPeer& peer, const std::vector<std::string>& patterns);
    bool IsSecret(const std::string& name) const;

    log4cpp::Category& m_Log;
    CServerDataEngine m_Engine;
    std::string m_SocketHostPath;
    gid_t m_AdminGid = static_cast<gid_t>(-1);
    gid_t m_SocketGid = static_cast<gid_t>(-1);
    CSocketServer::Limits m_Limits;
    bool m_Ready = false;
    bool m_Attached = false;
    std::string m_Error;

    std::mutex m_WatchMutex;
    std::multimap<uint64_t, std::unique_ptr<CWatch>> m_Watches;  // by session

    std::unique_ptr<CUploadList> m_Uploads;
    std::unique_ptr<CProfileService> m_Profiles;
    std::unique_ptr<CSocketServer> m_Socket;
};

}  // namespace CSF
