#include "csfserver/CSocketServer.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <log4cpp/Category.hh>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <limits>
#include <thread>
#include <vector>

#include "xp/CFunctor.h"

namespace CSF
{

namespace
{

using Clock = std::chrono::steady_clock;

bool MakeDirs(const std::string& dir)
{
    std::string path;
    size_t pos = 0;
    while (pos != std::string::npos)
    {
        pos = dir.find('/', pos + 1);
        path = dir.substr(0, pos);
        if (!path.empty() && ::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST)
            return false;
    }
    return true;
}

std::string UserName(uid_t uid)
{
    passwd entry{};
    passwd* result = nullptr;
    std::vector<char> buffer(4096);
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &result) == 0 && result != nullptr)
        return result->pw_name;
    return "uid:" + std::to_string(uid);
}

// The cores this process may run on (its affinity), which may be fewer than the machine has.
size_t UsableCores()
{
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (::sched_getaffinity(0, sizeof(allowed), &allowed) == 0)
        return static_cast<size_t>(CPU_COUNT(&allowed));
    return std::thread::hardware_concurrency();
}

}  // namespace

CSocketServer::CSocketServer(const std::string& socketPath, ICsfRequestHandler& handler, const Limits& limits)
    : m_Log(log4cpp::Category::getInstance("qvl.csfserver.CSocketServer")),
      m_SocketPath(socketPath),
      m_Handler(handler),
      m_Limits(limits),
      // Each session has at most one request queued or under way; sessions closed meanwhile may
      // leave theirs in a queue while new ones take their slots.
      m_Messages(limits.maxClients * 2 + 1),
      m_Thread(XP::MakeFunctor(&CSocketServer::Loop, this), "CSF-Clients")
{
}

CSocketServer::~CSocketServer()
{
    Stop();
}

bool CSocketServer::Start()
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (m_SocketPath.empty() || m_SocketPath.size() >= sizeof(address.sun_path))
    {
        m_Log.error("Start(): socket path \"%s\" is empty or longer than %zu bytes", m_SocketPath.c_str(),
                    sizeof(address.sun_path) - 1);
        return false;
    }
    std::memcpy(address.sun_path, m_SocketPath.c_str(), m_SocketPath.size() + 1);
    size_t slash = m_SocketPath.rfind('/');
    if (slash != std::string::npos && slash > 0 && !MakeDirs(m_SocketPath.substr(0, slash)))
    {
        m_Log.error("Start(): cannot create the folder of %s: %s", m_SocketPath.c_str(),
                    std::strerror(errno));
        return false;
    }

    // A socket file left by a server that died is removed; one that still answers is not ours.
    int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe >= 0)
    {
        bool live = ::connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
        ::close(probe);
        if (live)
        {
            m_Log.error("Start(): another server answers on %s", m_SocketPath.c_str());
            return false;
        }
    }
    ::unlink(m_SocketPath.c_str());

    m_ListenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    // The mask keeps the socket from being reachable by others between bind and chmod.
    mode_t old = ::umask(0117);
    bool bound =
        m_ListenFd >= 0 && ::bind(m_ListenFd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    ::umask(old);
    if (!bound || ::chmod(m_SocketPath.c_str(), 0660) != 0 || ::listen(m_ListenFd, 256) != 0)
    {
        m_Log.error("Start(): cannot listen on %s: %s", m_SocketPath.c_str(), std::strerror(errno));
        Stop();
        return false;
    }
    if (m_Group != static_cast<gid_t>(-1) &&
        ::chown(m_SocketPath.c_str(), static_cast<uid_t>(-1), m_Group) != 0)
    {
        m_Log.error("Start(): cannot give %s to group %u: %s", m_SocketPath.c_str(),
                    static_cast<unsigned>(m_Group), std::strerror(errno));
        Stop();
        return false;
    }
    m_WakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    bool running = m_WakeFd >= 0;
    m_Limits.maxWorkers = std::max<size_t>(m_Limits.maxWorkers, 1);
    const size_t workers = m_Limits.workers != 0 ? m_Limits.workers : std::max<size_t>(UsableCores(), 2);
    for (size_t i = 0; running && i < std::min(workers, m_Limits.maxWorkers); ++i)
        running = StartWorker();
    if (!running || !m_Thread.Run())
    {
        m_Log.error("Start(): cannot start the client threads");
        Stop();
        return false;
    }
    m_Log.info("Start(): listening on %s", m_SocketPath.c_str());
    return true;
}

void CSocketServer::Stop()
{
    {
        std::lock_guard<std::mutex> lock(m_OutboxMutex);
        m_StopRequested = true;
    }
    Wake();
    m_Thread.Cancel();
    // A request under way is answered before its worker ends; a write the handler answers later
    // is waited for.
    for (auto& worker : m_Workers)
        worker->Cancel();
    m_Workers.clear();
    {
        std::unique_lock<std::mutex> lock(m_InFlightMutex);
        m_InFlightDone.wait(lock, [this] { return m_WritesInFlight == 0; });
    }
    m_Messages.Clear();
    // The threads are gone: what they owned is ours now.
    while (!m_Sessions.empty())
        CloseSession(m_Sessions.begin()->first, nullptr);
    for (uint64_t id : m_Draining)
        m_Handler.SessionClosed(id);
    m_Draining.clear();
    if (m_ListenFd >= 0)
    {
        ::close(m_ListenFd);
        ::unlink(m_SocketPath.c_str());
        m_ListenFd = -1;
    }
    if (m_WakeFd >= 0)
        ::close(m_WakeFd);
    m_WakeFd = -1;
}

// One wake-up stands for every post until the socket thread drains its outbox again.
void CSocketServer::Wake()
{
    if (m_WakeFd >= 0 && !m_WakePending.exchange(true))
    {
        uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(m_WakeFd, &one, sizeof(one));
    }
}

bool CSocketServer::PostEvent(uint64_t session, const CsfEvent& event)
{
    // A change is posted to each of its watchers in a row: it is encoded once.
    std::string frame;
    {
        std::lock_guard<std::mutex> lock(m_EventMutex);
        if (m_LastEventFrame.empty() || !(m_LastEvent == event))
        {
            m_LastEventFrame = CCsfProtocol::EncodeFrame(CCsfProtocol::EncodeEvent(event));
            m_LastEvent = event;
        }
        frame = m_LastEventFrame;
    }
    {
        std::lock_guard<std::mutex> lock(m_OutboxMutex);
        auto it = m_Outbox.find(session);
        if (it == m_Outbox.end())
            return false;
        bool wasEmpty = it->second.frames.empty();
        it->second.frames.push_back(std::move(frame));
        if (!wasEmpty)
            return true;  // the socket thread has been woken for this session already
    }
    Wake();
    return true;
}

size_t CSocketServer::ClientCount() const
{
    std::lock_guard<std::mutex> lock(m_OutboxMutex);
    return m_SessionCount;
}

bool CSocketServer::StartWorker()
{
    m_Workers.push_back(
        std::make_unique<XP::CThread>(XP::CThread::Body_t([this] { return Serve(); }), "CSF-Workers"));
    return m_Workers.back()->Run();
}

// Counted as idle until the message is taken, so that the socket thread, which compares the
// messages waiting with the idle workers, grows the pool only when no worker will take one.
bool CSocketServer::Serve()
{
    Job_t job;
    ++m_IdleWorkers;
    const bool taken = m_Messages.Get(job);
    --m_IdleWorkers;
    if (!taken)
        return false;  // cancelled
    nlohmann::json message;
    std::string error;
    if (!CCsfProtocol::ParseBody(job.body, message, error) ||
        !CCsfProtocol::DecodeRequest(message, job.request, error))
    {
        // The peer does not speak the protocol: say why once, then hang up.
        CsfReply reply;
        reply.error = "bad request: " + error;
        m_Log.warn("Serve(): session %llu: %s, closing it", static_cast<unsigned long long>(job.session),
                   reply.error.c_str());
        Finish(job.session, reply, {job.session, false, true});
        return true;
    }
    job.body = std::string();
    const CsfOp_e op = job.request.op;
    if (op == CsfOp_e::Set || op == CsfOp_e::RowCreate || op == CsfOp_e::RowRemove)
        Write(job);
    else
        Answer(job);
    return true;
}

// The handler may only start the write and answer later from another thread: the worker goes on
// with the next message meanwhile. Stop waits for the answers still out.
void CSocketServer::Write(const Job_t& job)
{
    {
        std::lock_guard<std::mutex> lock(m_InFlightMutex);
        ++m_WritesInFlight;
    }
    auto answered = std::make_shared<std::atomic<bool>>(false);
    auto done = [this, session = job.session, answered](const CsfReply& reply)
    {
        if (answered->exchange(true))
            return;
        Finish(session, reply, {session});
        std::lock_guard<std::mutex> lock(m_InFlightMutex);
        if (--m_WritesInFlight == 0)
            m_InFlightDone.notify_all();
    };
    try
    {
        m_Handler.HandleWrite(job.peer, job.request, done);
    }
    catch (const std::exception& e)
    {
        m_Log.error("Write(): session %llu: the write failed: %s",
                    static_cast<unsigned long long>(job.session), e.what());
        CsfReply reply;
        reply.error = "the server could not answer the request";
        done(reply);
    }
}

void CSocketServer::Answer(const Job_t& job)
{
    CsfReply reply;
    try
    {
        reply = m_Handler.HandleRequest(job.peer, job.request);
    }
    catch (const std::exception& e)
    {
        m_Log.error("Answer(): session %llu: the request failed: %s",
                    static_cast<unsigned long long>(job.session), e.what());
        reply = CsfReply();
        reply.error = "the server could not answer the request";
    }
    Finish(job.session, reply, {job.session, job.request.op == CsfOp_e::Watch && reply.ok});
}

void CSocketServer::Finish(uint64_t session, const CsfReply& reply, Done_t done)
{
    std::string frame = CCsfProtocol::EncodeFrame(CCsfProtocol::EncodeReply(reply));
    if (frame.empty())
    {
        CsfReply tooBig;
        tooBig.error = "the reply exceeds the message limit; ask for less";
        frame = CCsfProtocol::EncodeFrame(CCsfProtocol::EncodeReply(tooBig));
    }
    {
        std::lock_guard<std::mutex> lock(m_OutboxMutex);
        auto it = m_Outbox.find(session);
        if (it != m_Outbox.end())
            SendOrQueueLocked(it->second, std::move(frame));
        m_Done.push_back(done);
        m_AnswersPending = true;
    }
    Wake();
}

// The socket thread sends frames only from a session's output, which it fills from the outbox:
// with the outbox empty and that output sent, nothing posted before the reply is still on its
// way, so the reply may go to the socket at once, from this thread, without waiting for the socket
// thread to wake and send it. The mutex keeps the descriptor open meanwhile (CloseSession removes
// the outbox under it before it closes). A reply the socket does not take whole (its buffer is
// full, the peer is gone) leaves the rest to the socket thread, which then sees what became of
// the connection; a large one goes that way too, so the mutex is never held for a long copy.
void CSocketServer::SendOrQueueLocked(Outbox_t& outbox, std::string frame)
{
    size_t sent = 0;
    if (outbox.frames.empty() && outbox.flushed && frame.size() <= DIRECT_REPLY_MAX)
    {
        while (sent < frame.size())
        {
            ssize_t n =
                ::send(outbox.fd, frame.data() + sent, frame.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n > 0)
                sent += static_cast<size_t>(n);
            else if (n < 0 && errno == EINTR)
                continue;
            else
                break;
        }
    }
    if (sent == frame.size())
        return;
    if (sent > 0)
        frame.erase(0, sent);
    outbox.frames.push_back(std::move(frame));
}

void CSocketServer::PublishFlushed(CSession& session, bool flushed)
{
    if (session.outboxFlushed == flushed)
        return;
    session.outboxFlushed = flushed;
    std::lock_guard<std::mutex> lock(m_OutboxMutex);
    auto it = m_Outbox.find(session.peer.session);
    if (it != m_Outbox.end())
        it->second.flushed = flushed;
}

void CSocketServer::GrowIfHeld()
{
    if (m_Workers.size() >= m_Limits.maxWorkers || m_Messages.GetSize() <= m_IdleWorkers.load())
        return;
    if (!StartWorker())
    {
        m_Workers.pop_back();
        m_Log.warn("GrowIfHeld(): cannot start another worker; %zu serve", m_Workers.size());
        return;
    }
    m_Log.info("GrowIfHeld(): every worker is held by a request, now %zu workers", m_Workers.size());
}

bool CSocketServer::Loop()
{
    {
        std::lock_guard<std::mutex> lock(m_OutboxMutex);
        if (m_StopRequested)
            return false;
    }
    std::vector<pollfd> fds;
    std::vector<uint64_t> ids;
    fds.push_back({m_ListenFd, POLLIN, 0});
    fds.push_back({m_WakeFd, POLLIN, 0});
    for (auto& [id, session] : m_Sessions)
    {
        // A session whose request is under way is not read (its next requests wait in the
        // socket); it is watched only for the output it has pending.
        short events = session->busy ? 0 : POLLIN;
        if (session->outputStart < session->output.size())
            events |= POLLOUT;
        if (events == 0)
            continue;
        fds.push_back({session->fd, events, 0});
        ids.push_back(id);
    }
    // Without traffic the poll returns for the first session's time-out, and sleeps while no
    // session can time out (every post and Stop wake it).
    // Output left over from the last round: only look for requests, then go on with it.
    int ready = ::poll(fds.data(), fds.size(), m_MoreToSend ? 0 : NextTimeoutMs());
    if (ready < 0 && errno != EINTR)
    {
        m_Log.error("Loop(): poll failed: %s", std::strerror(errno));
        return false;
    }
    if (ready > 0)
    {
        if (fds[1].revents & POLLIN)
        {
            uint64_t count = 0;
            [[maybe_unused]] ssize_t n = ::read(m_WakeFd, &count, sizeof(count));
        }
        for (size_t i = 2; i < fds.size(); ++i)
        {
            auto it = m_Sessions.find(ids[i - 2]);
            if (it == m_Sessions.end() || fds[i].revents == 0)
                continue;
            CSession& session = *it->second;
            if (!session.busy && (fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                ReadFrom(session);
            else if (fds[i].revents & (POLLHUP | POLLERR))
                session.closing = true;
            if (!session.closing && (fds[i].revents & POLLOUT))
                WriteTo(session);
        }
    }
    // Before the outbox is taken: a post after this point wakes the next poll.
    m_WakePending = false;
    DrainOutbox();
    CheckTimeouts();
    std::vector<uint64_t> closing;
    for (auto& [id, session] : m_Sessions)
        if (session->closing)
            closing.push_back(id);
    for (uint64_t id : closing)
        CloseSession(id, nullptr);
    // New connections only now, after the hang-ups of this round have freed their slots.
    if (ready > 0 && (fds[0].revents & POLLIN))
        AcceptAll();
    return true;
}

bool CSocketServer::FillPeer(int fd, CsfPeer& peer)
{
    ucred cred{};
    socklen_t length = sizeof(cred);
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0)
        return false;
    peer.uid = cred.uid;
    peer.gid = cred.gid;
    peer.pid = cred.pid;
    std::vector<gid_t> groups(64);
    length = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &length) != 0 && errno == ERANGE)
    {
        groups.resize(length / sizeof(gid_t) + 1);
        length = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &length) != 0)
            length = 0;
    }
    groups.resize(length / sizeof(gid_t));
    peer.groups = std::move(groups);
    peer.user = UserName(cred.uid);
    return true;
}

// Frees a slot for a connection of peer when its share, the slots open to every account or the
// cap is reached: first the connections whose peers hung up, then the longest-idle one without
// a watch and without a request under way (of the same account when its share is the limit, of
// a plain account when the plain accounts' slots are). False when none can go.
bool CSocketServer::MakeRoom(const CsfPeer& peer)
{
    enum Scope_e
    {
        SAME_UID,
        PLAIN,  // accounts that are neither root nor administrators
        ALL,
    };
    const bool admin = m_Handler.IsAdminPeer(peer);
    auto inScope = [&](const CSession& s, Scope_e scope)
    { return scope == ALL || (scope == SAME_UID ? s.peer.uid == peer.uid : !s.admin); };
    auto countOf = [&](Scope_e scope)
    {
        size_t count = 0;
        for (const auto& [id, session] : m_Sessions)
            count += !session->closing && inScope(*session, scope) ? 1 : 0;
        return count;
    };
    auto evictIdle = [&](Scope_e scope, const char* reason)
    {
        const CSession* oldest = nullptr;
        uint64_t oldestId = 0;
        for (const auto& [id, session] : m_Sessions)
        {
            const CSession& s = *session;
            if (s.busy || s.watching || s.closing || !inScope(s, scope))
                continue;
            if (oldest == nullptr || s.lastActivity < oldest->lastActivity)
            {
                oldest = &s;
                oldestId = id;
            }
        }
        if (oldest == nullptr)
            return false;
        CloseSession(oldestId, reason);
        return true;
    };
    const size_t reserved = std::min(m_Limits.reservedForAdmins, m_Limits.maxClients);
    bool noticed = false;
    for (Scope_e scope : {SAME_UID, PLAIN, ALL})
    {
        if (scope == PLAIN && admin)
            continue;
        const size_t limit = scope == SAME_UID ? m_Limits.maxClientsPerUid
                             : scope == PLAIN  ? m_Limits.maxClients - reserved
                                               : m_Limits.maxClients;
        if (countOf(scope) < limit)
            continue;
        if (!noticed)
        {
            NoticeHangUps();
            noticed = true;
        }
        const char* reason =
            scope == SAME_UID ? "evicted: idle while its account used its share of the connections"
            : scope == PLAIN  ? "evicted: idle while the slots open to every account were taken"
                              : "evicted: idle while the connection limit was reached";
        if (countOf(scope) >= limit && !evictIdle(scope, reason))
            return false;
    }
    return true;
}

void CSocketServer::Refuse(int fd, const CsfPeer& peer)
{
    // Told in words the client prints, rather than a bare hang-up that reads as "not running".
    CsfReply reply;
    reply.error = std::string(SERVER_FULL) + ": " + std::to_string(m_Sessions.size()) +
                  " connections hold a watch or a request under way" +
                  (m_Handler.IsAdminPeer(peer) ? "" : "; the last slots are kept for administrators");
    const std::string frame = CCsfProtocol::EncodeFrame(CCsfProtocol::EncodeReply(reply));
    // A fresh socket's buffer takes the short frame whole; what does not fit is dropped.
    static_cast<void>(::send(fd, frame.data(), frame.size(), MSG_DONTWAIT | MSG_NOSIGNAL));
    // A request already sent is read away, so that the close is no reset that could overtake
    // the refusal on the client's side.
    char buffer[4096];
    for (int reads = 0; reads < 16 && ::recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT) > 0; ++reads)
    {
    }
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
}

// Takes in the hang-ups the main poll has not seen yet: each such connection is read to its
// end (a request it sent is still answered) and closed.
void CSocketServer::NoticeHangUps()
{
    std::vector<pollfd> fds;
    std::vector<uint64_t> ids;
    for (const auto& [id, session] : m_Sessions)
    {
        if (!session->busy && !session->closing)
        {
            fds.push_back({session->fd, POLLIN | POLLRDHUP, 0});
            ids.push_back(id);
        }
    }
    if (fds.empty() || ::poll(fds.data(), fds.size(), 0) <= 0)
        return;
    for (size_t i = 0; i < fds.size(); ++i)
    {
        if ((fds[i].revents & (POLLHUP | POLLRDHUP | POLLERR)) == 0)
            continue;
        CSession& session = *m_Sessions.at(ids[i]);
        // Each read takes at most a buffer full; a peer that hung up has a bounded rest.
        for (int reads = 0; reads < 64 && !session.closing && !session.busy; ++reads)
            ReadFrom(session);
        if (session.closing)
            CloseSession(ids[i], nullptr);
    }
}

void CSocketServer::AcceptAll()
{
    for (;;)
    {
        int fd = ::accept4(m_ListenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0)
        {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                m_Log.warn("AcceptAll(): accept failed: %s", std::strerror(errno));
            return;
        }
        auto session = std::make_unique<CSession>();
        session->fd = fd;
        if (!FillPeer(fd, session->peer))
        {
            m_Log.warn("AcceptAll(): the peer of a connection cannot be told: refused");
            ::close(fd);
            continue;
        }
        session->admin = m_Handler.IsAdminPeer(session->peer);
        if (!MakeRoom(session->peer))
        {
            m_Log.warn(
                "AcceptAll(): connection of uid %u refused, %zu clients connected, each holding "
                "a watch or a request under way",
                static_cast<unsigned>(session->peer.uid), m_Sessions.size());
            Refuse(fd, session->peer);
            continue;
        }
        uint64_t id = m_NextSession++;
        session->peer.session = id;
        session->lastActivity = Clock::now();
        m_Log.debug("AcceptAll(): session %llu from uid %u pid %d", static_cast<unsigned long long>(id),
                    static_cast<unsigned>(session->peer.uid), static_cast<int>(session->peer.pid));
        m_Sessions.emplace(id, std::move(session));
        std::lock_guard<std::mutex> lock(m_OutboxMutex);
        m_Outbox[id].fd = fd;
        m_SessionCount = m_Sessions.size();
    }
}

void CSocketServer::ReadFrom(CSession& session)
{
    char buffer[65536];
    ssize_t n = ::recv(session.fd, buffer, sizeof(buffer), 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
        return;
    if (n <= 0)
    {
        session.closing = true;
        return;
    }
    session.reader.Feed(buffer, static_cast<size_t>(n));
    session.lastActivity = Clock::now();
    ProcessFrames(session);
    WriteTo(session);
}

// Hands the next complete request to its lane, unless one is under way.
void CSocketServer::ProcessFrames(CSession& session)
{
    std::string body;
    while (!session.busy && !session.closing)
    {
        CFrameReader::Result_e result = session.reader.Next(body);
        if (result == CFrameReader::Result_e::NeedMore)
            break;
        if (result == CFrameReader::Result_e::Oversize)
        {
            m_Log.warn("ProcessFrames(): session %llu sent a message above %zu bytes, closing it",
                       static_cast<unsigned long long>(session.peer.session), CCsfProtocol::MAX_MESSAGE);
            session.closing = true;
            return;
        }
        // Parsed by a worker: a large message costs the other connections nothing here.
        Job_t job;
        job.session = session.peer.session;
        job.peer = session.peer;
        job.body = std::move(body);
        session.spoken = true;
        if (!m_Messages.Put(std::move(job)))
        {
            CsfReply busy;
            busy.error = "the server is busy; try again";
            Queue(session, CCsfProtocol::EncodeFrame(CCsfProtocol::EncodeReply(busy)));
            continue;
        }
        session.busy = true;
        GrowIfHeld();
    }
    // A message begun and not finished counts from when it began, or from when this session's
    // last request was answered.
    const bool partial = !session.busy && session.reader.HasPartial();
    if (partial && !session.partial)
        session.partialSince = Clock::now();
    session.partial = partial;
}

void CSocketServer::Queue(CSession& session, const std::string& frame)
{
    if (session.closing)
        return;
    if (session.output.size() - session.outputStart + frame.size() > m_Limits.maxPendingOutput)
    {
        m_Log.warn("Queue(): session %llu does not read its output (%zu bytes pending), closing it",
                   static_cast<unsigned long long>(session.peer.session),
                   session.output.size() - session.outputStart);
        session.closing = true;
        return;
    }
    if (session.outputStart > 0 && session.outputStart >= session.output.size() / 2)
    {
        session.output.erase(0, session.outputStart);
        session.outputStart = 0;
    }
    // Before the frame is in the output: a reply posted now must not overtake it.
    PublishFlushed(session, false);
    session.output += frame;
}

void CSocketServer::WriteTo(CSession& session)
{
    while (session.outputStart < session.output.size())
    {
        ssize_t n = ::send(session.fd, session.output.data() + session.outputStart,
                           session.output.size() - session.outputStart, MSG_NOSIGNAL);
        if (n > 0)
        {
            session.outputStart += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        session.closing = true;
        return;
    }
    session.output.clear();
    session.outputStart = 0;
    if (!session.closing)
        PublishFlushed(session, true);
}

// Answered requests go out first: a client waiting for its answer does not wait for the change
// events of every write before it to reach every watcher. The rest goes out for a bounded time
// per round, taking up where the last round stopped, so that new requests are taken in between
// and a busy fan-out gathers more events into each send. A session's frames are taken whole and
// sent in the order taken, so its replies and events keep their posting order.
void CSocketServer::DrainOutbox()
{
    constexpr auto budget = std::chrono::microseconds(200);
    const auto start = Clock::now();
    std::vector<uint64_t> waiting;
    {
        std::lock_guard<std::mutex> lock(m_OutboxMutex);
        for (auto it = m_Outbox.upper_bound(m_SentLast); it != m_Outbox.end(); ++it)
            if (!it->second.frames.empty())
                waiting.push_back(it->first);
        for (auto it = m_Outbox.begin(); it != m_Outbox.end() && it->first <= m_SentLast; ++it)
            if (!it->second.frames.empty())
                waiting.push_back(it->first);
    }
    SendAnswers();
    m_MoreToSend = false;
    for (uint64_t id : waiting)
    {
        if (Clock::now() - start > budget)
        {
            m_MoreToSend = true;
            return;
        }
        if (m_AnswersPending)
            SendAnswers();
        SendFrames(id);
        m_SentLast = id;
    }
}

void CSocketServer::SendFrames(uint64_t id)
{
    std::deque<std::string> frames;
    auto it = m_Sessions.find(id);
    {
        std::lock_guard<std::mutex> lock(m_OutboxMutex);
        auto out = m_Outbox.find(id);
        if (out == m_Outbox.end() || out->second.frames.empty())
            return;
        frames.swap(out->second.frames);
        // Taken, not sent yet: replies queue behind them until WriteTo has sent them.
        out->second.flushed = false;
    }
    if (it == m_Sessions.end())
        return;
    it->second->outboxFlushed = false;
    for (const auto& frame : frames)
        Queue(*it->second, frame);
    WriteTo(*it->second);
}

void CSocketServer::SendAnswers()
{
    std::vector<Done_t> done;
    {
        std::lock_guard<std::mutex> lock(m_OutboxMutex);
        m_AnswersPending = false;
        done.swap(m_Done);
    }
    for (const Done_t& answered : done)
        SendFrames(answered.session);
    // The replies are queued above; the session may go on with its next request.
    for (const Done_t& answered : done)
    {
        if (m_Draining.erase(answered.session) != 0)
        {
            m_Handler.SessionClosed(answered.session);
            continue;
        }
        auto it = m_Sessions.find(answered.session);
        if (it == m_Sessions.end())
            continue;
        CSession& session = *it->second;
        session.busy = false;
        if (answered.close)
        {
            session.closing = true;
            continue;
        }
        session.watching = session.watching || answered.watchStarted;
        session.lastActivity = Clock::now();
        ProcessFrames(session);
        WriteTo(session);
    }
}

void CSocketServer::CheckTimeouts()
{
    auto now = Clock::now();
    auto expired = [&](Clock::time_point since, int ms)
    { return now - since > std::chrono::milliseconds(ms); };
    for (auto& [id, session] : m_Sessions)
    {
        if (session->closing || session->busy)
            continue;
        if (session->partial && expired(session->partialSince, m_Limits.silentTimeoutMs))
        {
            m_Log.warn("CheckTimeouts(): session %llu stalled in the middle of a message, closing it",
                       static_cast<unsigned long long>(id));
            session->closing = true;
        }
        else if (!session->spoken && expired(session->lastActivity, m_Limits.silentTimeoutMs))
        {
            m_Log.info("CheckTimeouts(): session %llu sent nothing, closing it",
                       static_cast<unsigned long long>(id));
            session->closing = true;
        }
        else if (session->spoken && !session->watching &&
                 expired(session->lastActivity, m_Limits.idleTimeoutMs))
        {
            m_Log.info("CheckTimeouts(): session %llu idle without a watch, closing it",
                       static_cast<unsigned long long>(id));
            session->closing = true;
        }
    }
}

int CSocketServer::NextTimeoutMs() const
{
    const auto now = Clock::now();
    bool any = false;
    Clock::time_point first;
    auto candidate = [&](Clock::time_point since, int ms)
    {
        const Clock::time_point due = since + std::chrono::milliseconds(ms);
        if (!any || due < first)
            first = due;
        any = true;
    };
    // The rules of CheckTimeouts, each one's limit.
    for (const auto& [id, session] : m_Sessions)
    {
        if (session->closing || session->busy)
            continue;
        if (session->partial)
            candidate(session->partialSince, m_Limits.silentTimeoutMs);
        if (!session->spoken)
            candidate(session->lastActivity, m_Limits.silentTimeoutMs);
        else if (!session->watching)
            candidate(session->lastActivity, m_Limits.idleTimeoutMs);
    }
    if (!any)
        return -1;
    if (first <= now)
        return 0;
    // CheckTimeouts closes once the limit is passed: one millisecond beyond it.
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(first - now).count() + 1;
    return static_cast<int>(std::min<int64_t>(wait, std::numeric_limits<int>::max()));
}

// A session closed while its request is under way is finished when the answer comes, so that
// the handler never hears of a request after the session's end.
void CSocketServer::CloseSession(uint64_t id, const char* reason)
{
    auto it = m_Sessions.find(id);
    if (it == m_Sessions.end())
        return;
    if (reason != nullptr)
        m_Log.info("CloseSession(): session %llu %s", static_cast<unsigned long long>(id), reason);
    const bool busy = it->second->busy;
    const int fd = it->second->fd;
    m_Sessions.erase(it);
    {
        std::lock_guard<std::mutex> lock(m_OutboxMutex);
        m_Outbox.erase(id);
        m_SessionCount = m_Sessions.size();
    }
    // Only now: a reply sent from another thread uses the descriptor under the mutex while the
    // session's outbox is there.
    ::close(fd);
    if (busy)
        m_Draining.insert(id);
    else
        m_Handler.SessionClosed(id);
}

}  // namespace CSF
