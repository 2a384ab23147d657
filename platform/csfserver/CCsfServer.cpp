/*
 * Opens the engine, answers client requests with it and keeps the watches of the socket sessions.
 * Reads, table dumps and watches check names against the schema and then ask the engine; row
 * requests are first rewritten as sets, and sets become engine operations in PrepareSet.
 * ClientRequest runs a request to its end on the calling thread, while HandleWrite posts a set and
 * reports through a callback. The order of calls is constructor, StartServer, StartListening.
 * m_WatchMutex guards the map of watches, which Watch fills and SessionClosed empties.
 */
#include "csfserver/CCsfServer.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>

#include <log4cpp/Category.hh>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>

#include "csf/IManagedEventSink.h"
#include "csfserver/CProfileService.h"
#include "csfserver/CUploadList.h"
#include "csfserver/CVersions.h"
#include "xp/CFs.h"
#include "xp/CRootDir.h"

namespace CSF
{

namespace
{

// Set by StartServer and cleared by the destructor; atomic because Current() may be called from
// other threads than the one that starts the server.
std::atomic<CCsfServer*> s_Current{nullptr};

bool HasWildcard(const std::string& text)
{
    return text.find('%') != std::string::npos;
}

CsfReply Refuse(const std::string& message)
{
    CsfReply reply;
    reply.ok = false;
    reply.error = message;
    return reply;
}

// Looks the group up with the reentrant call. A missing group and a failed lookup both give false
// and leave gid untouched, so a caller's earlier value stays in force.
bool GroupId(const std::string& name, gid_t& gid)
{
    group entry{};
    group* result = nullptr;
    std::vector<char> buffer(16384);
    if (::getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &result) != 0 || result == nullptr)
        return false;
    gid = result->gr_gid;
    return true;
}

// A failure without a message becomes "refused", so a client does not get a failed reply with an
// empty reason.
CsfReply FromRet(const CRet& ret)
{
    CsfReply reply;
    reply.ok = ret.Success();
    if (!reply.ok)
        reply.error = ret.Message().empty() ? "refused" : ret.Message();
    return reply;
}

// Engine answers of the form {variable: {instance: value}}.
void AppendInstances(const CParam& tree, std::vector<CsfVar>& out,
                     const std::function<bool(const std::string&)>& hide)
{
    for (const auto& name : tree.Keys())
    {
        // Drops the variable with all its instances. A pattern can match write-only variables that
        // the caller did not name, so they are left out here instead of failing the request.
        if (hide(name))
            continue;
        CParam instances = tree.Get(name);
        for (const auto& instance : instances.Keys())
            out.push_back({"", name, instance, instances.Get(instance).ToString()});
    }
}

// Gives the settings folder mode 0700 when it has another: it holds the password hashes. A
// folder that cannot be changed is logged and used as it is; the daemon serves all the same.
void CloseSettingsFolder(const std::string& folder, log4cpp::Category& log)
{
    std::string host;
    struct stat info
    {
    };
    if (!XP::CRootDir::Resolve(folder, host) || ::stat(host.c_str(), &info) != 0)
        return;
    // The mask keeps the set-id and sticky bits as well, so a folder of mode 01700 also counts as
    // different and is set to 0700.
    const mode_t mode = info.st_mode & 07777;
    if (mode == 0700)
        return;
    if (::chmod(host.c_str(), 0700) != 0)
    {
        log.error("CCsfServer(): %s stays mode %04o: %s", folder.c_str(), static_cast<unsigned>(mode),
                  std::strerror(errno));
        return;
    }
    log.notice("CCsfServer(): %s was mode %04o, now 0700", folder.c_str(), static_cast<unsigned>(mode));
}

}  // namespace

// The subscriptions of one watch request; its events go to the session's socket.
class CCsfServer::CWatch : public IManagedEventSink
{
public:
    CWatch(CCsfServer& server, uint64_t session)
        : IManagedEventSink("csf.watch"), m_Server(server), m_Session(session)
    {
    }

    void HandleEvent(const std::string& label, const COid& instance, const std::string& oldVal,
                     const std::string& newVal, const CParam& /*param*/) override
    {
        // Watch refuses a write-only variable only when it is named outright; a wildcard label can
        // still match one, so each event is checked again before it leaves the server.
        if (m_Server.IsSecret(label))
            return;
        CSocketServer* socket = m_Server.m_Socket.get();
        // False only when the session closed meanwhile; its watch goes with it.
        if (socket != nullptr)
            static_cast<void>(socket->PostEvent(m_Session, {label, instance.ToString(), oldVal, newVal}));
    }

    std::vector<std::pair<std::string, std::string>> m_Subscriptions;  // name, instance pattern

private:
    CCsfServer& m_Server;
    uint64_t m_Session;
};

// Each early return leaves m_Ready false with the reason in m_Error, and StartServer and
// StartListening then refuse to run. The paths and groups are settled before the engine is opened,
// so a bad option leaves the database untouched.
CCsfServer::CCsfServer(CServerOpts& options)
    : m_Log(log4cpp::Category::getInstance("qvl.csfserver.CCsfServer"))
{
    std::string dbPath;
    if (!XP::CRootDir::Resolve(options.m_SocketPath, m_SocketHostPath) ||
        !XP::CRootDir::Resolve(options.m_DatabasePath, dbPath))
    {
        m_Error = "the socket or database path leaves the board root";
        m_Log.error("CCsfServer(): %s", m_Error.c_str());
        return;
    }
    // With "/data/csf/main.db" the folder is "/data/csf" and its parent "/data"; only the folder
    // itself is asked for with mode 0700. For "/main.db" the slash is at 0 and no folder is made.
    size_t slash = options.m_DatabasePath.rfind('/');
    // MkDir logs a folder it cannot make; the engine's Open below then fails and says why. A folder
    // that exists keeps its mode (--database may name a folder others use), except the unit's
    // settings folder: a unit whose folder was left open from an older image gets it closed.
    if (slash != std::string::npos && slash > 0)
    {
        const std::string folder = options.m_DatabasePath.substr(0, slash);
        const size_t parent = folder.rfind('/');
        if (parent != std::string::npos && parent > 0)
            static_cast<void>(XP::CFs::MkDir(folder.substr(0, parent)));
        if (XP::CFs::MkDir(folder, 0700) && folder == CServerOpts::SETTINGS_FOLDER)
            CloseSettingsFolder(folder, m_Log);
    }

    if (!options.m_AdminGroup.empty())
    {
        // On failure m_AdminGid keeps its -1, which IsAdminPeer and IsAdminUser read as "no
        // administrator group". The server goes on, whereas an unknown socket group below stops
        // it.
        if (!GroupId(options.m_AdminGroup, m_AdminGid))
            m_Log.warn("CCsfServer(): administrator group \"%s\" does not exist; only root is administrator",
                       options.m_AdminGroup.c_str());
    }
    // The default is copied here, once: a later SetAdminGroupId changes who is administrator but
    // not the group the socket is given.
    m_SocketGid = m_AdminGid;
    if (!options.m_SocketGroup.empty() && !GroupId(options.m_SocketGroup, m_SocketGid))
    {
        m_Error = "socket group \"" + options.m_SocketGroup + "\" does not exist";
        m_Log.error("CCsfServer(): %s", m_Error.c_str());
        return;
    }

    // The thread that builds the server builds the unit's components too, and they use the
    // engine from their constructors: it stays attached until the server is destroyed.
    CDataEngine::AttachThread();
    // Noted before Open, so that the destructor detaches the thread even when the engine fails to
    // open.
    m_Attached = true;

    CServerDataEngine::Options_t engineOptions;
    engineOptions.schemaDirs.push_back(options.m_SchemaDir);
    engineOptions.dbPath = dbPath;
    if (!m_Engine.Open(engineOptions, m_Error))
    {
        m_Log.error("CCsfServer(): %s", m_Error.c_str());
        return;
    }
    // Both services are handed the engine, so they are built only after Open succeeded; the
    // destructor drops them while the engine still exists.
    m_Uploads = std::make_unique<CUploadList>(m_Engine);
    m_Profiles = std::make_unique<CProfileService>(m_Engine);
    m_Ready = true;
}

// Takes things down in reverse: first the sessions, whose closing still needs the engine to
// unsubscribe, then the lists, then the thread's attachment. DetachThread takes no argument, so
// the server belongs destroyed on the thread that built it.
CCsfServer::~CCsfServer()
{
    StopListening();
    m_Profiles.reset();
    m_Uploads.reset();
    if (m_Attached)
        CDataEngine::DetachThread();
    CCsfServer* self = this;
    // Clears the pointer only if it still names this server; another server that has called
    // StartServer since then stays current.
    s_Current.compare_exchange_strong(self, nullptr);
}

CCsfServer* CCsfServer::Current()
{
    return s_Current.load();
}

bool CCsfServer::StartServer()
{
    if (!m_Ready)
    {
        m_Log.error("StartServer(): the engine is not open: %s", m_Error.c_str());
        return false;
    }
    // From here on CCsfClient reaches the engine, even though no socket is open until
    // StartListening.
    s_Current.store(this);
    return true;
}

bool CCsfServer::StartListening()
{
    // A second call is refused while m_Socket is set, because assigning a new socket server would
    // destroy the running one with its sessions.
    if (!m_Ready || m_Socket)
    {
        m_Log.error("StartListening(): %s",
                    m_Ready ? "the socket is open already" : "the engine is not open");
        return false;
    }
    m_Socket = std::make_unique<CSocketServer>(m_SocketHostPath, *this, m_Limits);
    m_Socket->SetSocketGroup(m_SocketGid);
    if (!m_Socket->Start())
    {
        // Dropping the failed object lets a later StartListening try again instead of reporting an
        // open socket.
        m_Socket.reset();
        return false;
    }
    return true;
}

void CCsfServer::StopListening()
{
    if (m_Socket)
        m_Socket->Stop();  // closes every session, which drops its watches
    m_Socket.reset();
}

bool CCsfServer::IsAdminPeer(const CsfPeer& peer) const
{
    if (peer.internal || peer.uid == 0)
        return true;
    // -1 stands for no administrator group. Without this test a peer whose gid is -1 would match
    // it.
    if (m_AdminGid == static_cast<gid_t>(-1))
        return false;
    // The primary group is compared apart from the supplementary list, which need not contain it.
    return peer.gid == m_AdminGid ||
           std::find(peer.groups.begin(), peer.groups.end(), m_AdminGid) != peer.groups.end();
}

bool CCsfServer::IsAdminUser(const std::string& user) const
{
    if (user == CDataEngine::DB_AUTH_USER)
        return true;
    passwd entry{};
    passwd* result = nullptr;
    std::vector<char> buffer(16384);
    // An unknown account and a failed lookup both end without administrator rights.
    if (::getpwnam_r(user.c_str(), &entry, buffer.data(), buffer.size(), &result) != 0 || result == nullptr)
        return false;
    if (result->pw_uid == 0)
        return true;
    if (m_AdminGid == static_cast<gid_t>(-1))
        return false;
    // getgrouplist fails when the array is too small and sets count to the number needed. An
    // account in 70 groups fails with 64, the array grows to 70 and the second call fills it. If
    // that fails too, the answer is no.
    int count = 64;
    std::vector<gid_t> groups(static_cast<size_t>(count));
    if (::getgrouplist(result->pw_name, result->pw_gid, groups.data(), &count) < 0)
    {
        groups.resize(static_cast<size_t>(count));
        if (::getgrouplist(result->pw_name, result->pw_gid, groups.data(), &count) < 0)
            return false;
    }
    // Cuts the entries that were not filled. They are zero, and would otherwise match an
    // administrator group with gid 0.
    groups.resize(static_cast<size_t>(count));
    return std::find(groups.begin(), groups.end(), m_AdminGid) != groups.end();
}

// An unknown name is not secret here; callers that must refuse unknown names look them up
// themselves.
bool CCsfServer::IsSecret(const std::string& name) const
{
    const CSchema::Var_t* var = m_Engine.Schema().FindVar(name);
    return var != nullptr && var->access == CSchema::ACCESS_WO;
}

CsfReply CCsfServer::HandleRequest(const CsfPeer& peer, const CsfRequest& request)
{
    return ClientRequest(peer, request);
}

// Does the checks of Set on the calling thread but leaves the transaction to the engine, so the
// caller does not wait for it to be stored.
void CCsfServer::HandleWrite(const CsfPeer& peer, const CsfRequest& request, WriteDone_t done)
{
    CsfRequest rowTxn;
    CsfReply refusal;
    std::string principal;
    bool admin = false;
    std::vector<COp> ops;
    const bool row = request.op == CsfOp_e::RowCreate || request.op == CsfOp_e::RowRemove;
    // The order matters: for a row request RowTxn fills rowTxn, which PrepareSet then reads. If
    // RowTxn refuses, PrepareSet is skipped and refusal holds RowTxn's reason.
    if ((row && !RowTxn(request, rowTxn, refusal)) ||
        !PrepareSet(peer, row ? rowTxn : request, principal, admin, ops, refusal))
    {
        LogRefusal(peer, refusal);
        // A refusal found here reaches done on the calling thread, before HandleWrite returns, so
        // the caller must not hold a lock that done takes.
        done(refusal);
        return;
    }
    CDataEngine::AttachThread();
    // The callback may run after peer is gone, so it keeps copies of the name and uid for its log
    // line. It also holds this, so the server must outlive the posted transaction.
    m_Engine.PostClientTxn(principal, std::move(ops), admin,
                           [this, user = peer.user, uid = peer.uid, done = std::move(done)](const CRet& ret)
                           {
                               CsfReply reply = FromRet(ret);
                               if (!reply.ok)
                                   m_Log.info("ClientRequest(): refused for %s (uid %u): %s", user.c_str(),
                                              static_cast<unsigned>(uid), reply.error.c_str());
                               done(reply);
                           });
    CDataEngine::DetachThread();
}

void CCsfServer::LogRefusal(const CsfPeer& peer, const CsfReply& reply)
{
    if (!reply.ok)
        m_Log.info("ClientRequest(): refused for %s (uid %u): %s", peer.user.c_str(),
                   static_cast<unsigned>(peer.uid), reply.error.c_str());
}

// Attaches the calling thread for the length of the request. The operations hand their refusals
// back in reply and nothing returns from inside the switch, so a refused request still reaches
// DetachThread and the log.
CsfReply CCsfServer::ClientRequest(const CsfPeer& peer, const CsfRequest& request)
{
    CDataEngine::AttachThread();
    CsfReply reply;
    switch (request.op)
    {
        case CsfOp_e::Get:
            reply = Get(peer.user, request.names);
            break;
        case CsfOp_e::Set:
            reply = Set(peer, request);
            break;
        case CsfOp_e::Tables:
            reply = Tables(peer.user, request.names);
            break;
        case CsfOp_e::RowCreate:
        case CsfOp_e::RowRemove:
            reply = Row(peer, request);
            break;
        case CsfOp_e::Watch:
            reply = Watch(peer, request.names);
            break;
        case CsfOp_e::Versions:
            reply.ok = true;
            reply.versions = CVersions::GetVersions();
            break;
    }
    CDataEngine::DetachThread();
    LogRefusal(peer, reply);
    return reply;
}

// All or nothing: the first name that fails returns a fresh refusal, and the values gathered for
// earlier names are dropped.
CsfReply CCsfServer::Get(const std::string& user, const std::vector<std::string>& names)
{
    CsfReply reply;
    auto hide = [this](const std::string& name) { return IsSecret(name); };
    for (const auto& name : names)
    {
        std::string label, instance;
        CCsfProtocol::SplitName(name, label, instance);
        // Only a full name can be checked against the schema. A pattern goes to the engine as it
        // is, and hide removes write-only variables from its answer.
        if (!HasWildcard(label))
        {
            const CSchema::Var_t* var = m_Engine.Schema().FindVar(label);
            if (var == nullptr)
                return Refuse("unknown variable \"" + label + "\"");
            if (var->access == CSchema::ACCESS_WO)
                return Refuse("\"" + label + "\" is write-only and cannot be read");
        }
        // A name without an instance is treated like a pattern, so it can yield several values; a
        // full label with a full instance yields exactly one.
        if (HasWildcard(label) || HasWildcard(instance) || instance.empty())
        {
            CRet ret = m_Engine.GetVarInstances(user, {label + instance});
            if (!ret)
                return FromRet(ret);
            AppendInstances(ret.Val(), reply.vars, hide);
            continue;
        }
        // Labels with a wildcard have left the loop and unknown ones were refused above, so
        // FindVar below cannot return null when its table is read.
        COid oid(instance);
        if (!oid.IsValid())
            return Refuse("bad instance \"" + instance + "\" of \"" + label + "\"");
        // Reads answer for rows and groups that exist, as writes do, not with a default.
        std::vector<COid> known = m_Engine.GetTableInstances(m_Engine.Schema().FindVar(label)->table);
        if (std::find(known.begin(), known.end(), oid) == known.end())
            return Refuse("unknown instance " + label + oid.ToString());
        CRet ret = m_Engine.GetVar(user, label, oid, true);
        if (!ret)
            return FromRet(ret);
        // The empty first field is the table, which only Tables fills in. The instance is written
        // back from the parsed COid, not from the client's text.
        reply.vars.push_back({"", label, oid.ToString(), ret.Val().ToString()});
    }
    reply.ok = true;
    return reply;
}

// Settles whose rights apply and turns the writes into operations, without running anything. On
// false, ops may hold the writes before the bad one, so callers must drop it.
bool CCsfServer::PrepareSet(const CsfPeer& peer, const CsfRequest& request, std::string& principal,
                            bool& admin, std::vector<COp>& ops, CsfReply& refusal) const
{
    principal = request.principal.empty() ? peer.user : request.principal;
    admin = IsAdminPeer(peer);
    if (principal != peer.user)
    {
        if (!admin)
        {
            refusal = Refuse("only an administrator may act for another principal (\"" + principal + "\")");
            return false;
        }
        // Replaces the peer's rights with the principal's, so acting for someone lends no extra
        // power. Root acting for an ordinary account "guest" starts with admin true and ends with
        // false; guest acting for itself skips this block.
        admin = IsAdminUser(principal);
    }
    for (const auto& write : request.writes)
    {
        COid oid(write.instance);
        if (!oid.IsValid())
        {
            refusal = Refuse("bad instance \"" + write.instance + "\" of \"" + write.name + "\"");
            return false;
        }
        // Only the form of the instance was checked so far. The variable name and the value go to
        // the engine as the client sent them.
        ops.emplace_back(write.name, oid, CParam(write.value));
    }
    m_Log.debug("Set(): %zu writes by %s as %s%s", ops.size(), peer.user.c_str(), principal.c_str(),
                admin ? " (administrator)" : "");
    return true;
}

// Runs the transaction on the calling thread and returns its result; HandleWrite is the variant
// that does not wait.
CsfReply CCsfServer::Set(const CsfPeer& peer, const CsfRequest& request)
{
    std::string principal;
    bool admin = false;
    std::vector<COp> ops;
    CsfReply refusal;
    if (!PrepareSet(peer, request, principal, admin, ops, refusal))
        return refusal;
    return FromRet(m_Engine.ExecuteClientTxn(principal, ops, admin));
}

CsfReply CCsfServer::Tables(const std::string& user, const std::vector<std::string>& tables)
{
    // All names are checked before the engine reads anything, so one unknown table refuses the
    // whole request. A table asked for twice is listed twice.
    for (const auto& table : tables)
        if (m_Engine.Schema().FindTable(table) == nullptr)
            return Refuse("unknown table \"" + table + "\"");
    // Volatile variables are answered by their owners, as in a read of one variable.
    CRet ret = m_Engine.GetTables(user, tables, COid(".0"), true);
    if (!ret)
        return FromRet(ret);
    CsfReply reply;
    reply.ok = true;
    // {table: {instance: {variable: value}}}, listed in the order the tables were asked for.
    for (const auto& table : tables)
    {
        // Rows are regrouped from the engine's tree into flat entries that carry their table name;
        // write-only variables are left out one by one, so the rest of the row still appears.
        CParam instances = ret.Val().Get(table);
        for (const auto& instance : instances.Keys())
        {
            CParam vars = instances.Get(instance);
            for (const auto& name : vars.Keys())
                if (!IsSecret(name))
                    reply.vars.push_back({table, name, instance, vars.Get(name).ToString()});
        }
    }
    return reply;
}

// Client row requests are transactions on the list's row-status variable (4 create and go,
// 6 destroy), so record handlers and the schema's rules apply as for any client write.
bool CCsfServer::RowTxn(const CsfRequest& request, CsfRequest& txn, CsfReply& refusal) const
{
    const CSchema::Table_t* table = m_Engine.Schema().FindTable(request.table);
    if (table == nullptr)
    {
        refusal = Refuse("unknown table \"" + request.table + "\"");
        return false;
    }
    // Stays empty when the table has no row-status variable; should several be marked, the last
    // one in the table's order is used.
    std::string rowStatus;
    for (const auto& name : table->vars)
    {
        const CSchema::Var_t* var = m_Engine.Schema().FindVar(name);
        if (var != nullptr && var->rowStatus)
            rowStatus = name;
    }
    // All three are needed: the table is a list, the schema lets clients change its rows, and
    // there is a row-status variable to write to.
    if (table->kind != CSchema::KIND_LIST || !table->clientRows || rowStatus.empty())
    {
        refusal = Refuse("clients cannot create or remove rows of \"" + request.table + "\"");
        return false;
    }
    txn.op = CsfOp_e::Set;
    // The row status comes first and the values follow on the same instance. Creating ".3" with
    // one value gives two writes, status 4 and then the value; removing ".3" gives the single
    // write of 6, and values sent along are ignored.
    txn.writes.push_back({"", rowStatus, request.instance, request.op == CsfOp_e::RowCreate ? "4" : "6"});
    if (request.op == CsfOp_e::RowCreate)
        for (const auto& value : request.writes)
            txn.writes.push_back({"", value.name, request.instance, value.value});
    return true;
}

// Gives the rewritten request to Set, so row requests pass the same rights check as plain writes.
CsfReply CCsfServer::Row(const CsfPeer& peer, const CsfRequest& request)
{
    CsfRequest txn;
    CsfReply refusal;
    if (!RowTxn(request, txn, refusal))
        return refusal;
    return Set(peer, txn);
}

CsfReply CCsfServer::Watch(const CsfPeer& peer, const std::vector<std::string>& patterns)
{
    if (patterns.empty())
        return Refuse("watch needs at least one pattern");
    // Events are posted by session number and SessionClosed ends the watch; an in-process caller
    // has no session for either.
    if (peer.internal)
        return Refuse("watch needs a socket connection; in process, subscribe to the engine");
    // The patterns are all checked before the first subscription, so a bad one is refused with
    // nothing to undo.
    auto watch = std::make_unique<CWatch>(*this, peer.session);
    for (const auto& pattern : patterns)
    {
        std::string label, instance;
        CCsfProtocol::SplitName(pattern, label, instance);
        // A pattern without an instance covers all instances of the variable.
        if (instance.empty())
            instance = ".%";
        if (!HasWildcard(label))
        {
            const CSchema::Var_t* var = m_Engine.Schema().FindVar(label);
            if (var == nullptr)
                return Refuse("unknown variable \"" + label + "\"");
            if (var->access == CSchema::ACCESS_WO)
                return Refuse("\"" + label + "\" is write-only and cannot be watched");
        }
        watch->m_Subscriptions.emplace_back(label, instance);
    }
    for (const auto& [label, instance] : watch->m_Subscriptions)
    {
        CRet ret = m_Engine.SubscribeVar(label, watch.get(), instance);
        if (!ret)
        {
            // Walks from the start up to the pair that failed: if the third of three patterns
            // fails, the first two are undone. This must happen before the return frees the watch,
            // since the engine was given its bare address.
            for (const auto& [done, doneInstance] : watch->m_Subscriptions)
            {
                if (done == label && doneInstance == instance)
                    break;
                // Undoes a subscription made just above: it cannot be missing.
                static_cast<void>(m_Engine.UnsubscribeVar(done, watch.get(), doneInstance));
            }
            return FromRet(ret);
        }
    }
    // Taken only now, so the lock covers the map and not the engine calls above.
    std::lock_guard<std::mutex> lock(m_WatchMutex);
    // A session may send several watch requests; each adds its own entry under the same number,
    // and SessionClosed removes them together.
    m_Watches.emplace(peer.session, std::move(watch));
    CsfReply reply;
    reply.ok = true;
    return reply;
}

void CCsfServer::SessionClosed(uint64_t session)
{
    // The watches are moved out under the lock and unsubscribed after it is released.
    // UnsubscribeVar can wait for a delivery, and holding the lock meanwhile would block the Watch
    // and SessionClosed calls of other sessions.
    std::vector<std::unique_ptr<CWatch>> closed;
    {
        std::lock_guard<std::mutex> lock(m_WatchMutex);
        auto [first, last] = m_Watches.equal_range(session);
        for (auto it = first; it != last; ++it)
            closed.push_back(std::move(it->second));
        m_Watches.erase(first, last);
    }
    // A session that watched nothing ends here and does not touch the engine.
    if (closed.empty())
        return;
    CDataEngine::AttachThread();
    // closed owns the watches until the function returns, so each sink stays alive while its
    // subscriptions are taken back.
    for (auto& watch : closed)
        for (const auto& [label, instance] : watch->m_Subscriptions)
            // Waits for a delivery under way. Every subscription of a kept watch was made, so
            // none can be missing.
            static_cast<void>(m_Engine.UnsubscribeVar(label, watch.get(), instance));
    CDataEngine::DetachThread();
}

}  // namespace CSF
