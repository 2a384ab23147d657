#include "csfserver/CSocketServer.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <log4cpp/Category.hh>

#include <cerrno>
#include <cstring>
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

}  // namespace

CSocketServer::CSocketServer(const std::string& socketPath, ICsfRequestHandler& handler, const Limits& limits)
    : m_Log(log4cpp::Category::getInstance("qvl.csfserver.CSocketServer")),
      m_SocketPath(socketPath),
      m_Handler(handler),
      m_Limits(limits),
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
        if (m_ListenFd >= 0)
            ::close(m_ListenFd);
        m_ListenFd = -1;
        return false;
    }
    m_WakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_WakeFd < 0 || !m_Thread.Run())
    {
        m_Log.error("Start(): cannot start the client thread");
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
    // The thread is gone: what it owned is ours now.
    while (!m_Sessions.empty())
        CloseSession(m_Sessions.begin()->first, nullptr);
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

void CSocketServer::Wake()
{
    if (m_WakeFd >= 0)
    {
        uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(m_WakeFd, &one, sizeof(one));
    }
}

bool CSocketServer::PostEvent(uint64_t session, const CsfEvent& event)
{
    std::string frame = CCsfProtocol::EncodeFrame(CCsfProtocol::EncodeEvent(event));
    {
        std::lock_guard<std::mutex> lock(m_OutboxMutex);
        auto it = m_Outbox.find(session);
        if (it == m_Outbox.end())
            return false;
        bool wasEmpty = it->second.empty();
        it->second.push_back(std::move(frame));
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
        short events = POLLIN;
        if (session->outputStart < session->output.size())
            events |= POLLOUT;
        fds.push_back({session->fd, events, 0});
        ids.push_back(id);
    }
    // Wake at least every 100 ms so time-outs are seen without traffic.
    int ready = ::poll(fds.data(), fds.size(), 100);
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
        if (fds[0].revents & POLLIN)
            AcceptAll();
        for (size_t i = 2; i < fds.size(); ++i)
        {
            auto it = m_Sessions.find(ids[i - 2]);
            if (it == m_Sessions.end() || fds[i].revents == 0)
                continue;
            CSession& session = *it->second;
            if (fds[i].revents & (POLLIN | POLLHUP | POLLERR))
                ReadFrom(session);
            if (!session.closing && (fds[i].revents & POLLOUT))
                WriteTo(session);
        }
    }
    DrainOutbox();
    CheckTimeouts();
    std::vector<uint64_t> closing;
    for (auto& [id, session] : m_Sessions)
        if (session->closing)
            closing.push_back(id);
    for (uint64_t id : closing)
        CloseSession(id, nullptr);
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

// At the cap, the oldest connection that never completed a request gives way, so a flood of
// silent connections cannot lock out a real client. False when every slot is in real use.
bool CSocketServer::MakeRoom()
{
    if (m_Sessions.size() < m_Limits.maxClients)
        return true;
    for (auto& [id, session] : m_Sessions)  // ordered by id, hence by age
    {
        if (!session->spoken && !session->closing)
        {
            CloseSession(id, "evicted: silent while the client limit was reached");
            return true;
        }
    }
    return false;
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
        if (!MakeRoom() || !FillPeer(fd, session->peer))
        {
            m_Log.warn("AcceptAll(): connection refused, %zu clients connected", m_Sessions.size());
            ::close(fd);
            continue;
        }
        uint64_t id = m_NextSession++;
        session->peer.session = id;
        session->lastActivity = Clock::now();
        m_Log.debug("AcceptAll(): session %llu from uid %u pid %d", static_cast<unsigned long long>(id),
                    static_cast<unsigned>(session->peer.uid), static_cast<int>(session->peer.pid));
        m_Sessions.emplace(id, std::move(session));
        std::lock_guard<std::mutex> lock(m_OutboxMutex);
        m_Outbox[id];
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
    bool hadPartial = session.reader.HasPartial();
    session.reader.Feed(buffer, static_cast<size_t>(n));
    auto now = Clock::now();
    session.lastActivity = now;
    std::string body;
    for (;;)
    {
        CFrameReader::Result_e result = session.reader.Next(body);
        if (result == CFrameReader::Result_e::NeedMore)
            break;
        if (result == CFrameReader::Result_e::Oversize)
        {
            m_Log.warn("ReadFrom(): session %llu sent a message above %zu bytes, closing it",
                       static_cast<unsigned long long>(session.peer.session), CCsfProtocol::MAX_MESSAGE);
            session.closing = true;
            return;
        }
        nlohmann::json message;
        CsfRequest request;
        std::string error;
        if (!CCsfProtocol::ParseBody(body, message, error) ||
            !CCsfProtocol::DecodeRequest(message, request, error))
        {
            // The peer does not speak the protocol: say why once, then hang up.
            CsfReply reply;
            reply.error = "bad request: " + error;
            Queue(session, CCsfProtocol::EncodeFrame(CCsfProtocol::EncodeReply(reply)));
            WriteTo(session);
            m_Log.warn("ReadFrom(): session %llu: %s, closing it",
                       static_cast<unsigned long long>(session.peer.session), reply.error.c_str());
            session.closing = true;
            return;
        }
        session.spoken = true;
        CsfReply reply = m_Handler.HandleRequest(session.peer, request);
        std::string frame = CCsfProtocol::EncodeFrame(CCsfProtocol::EncodeReply(reply));
        if (frame.empty())
        {
            CsfReply tooBig;
            tooBig.error = "the reply exceeds the message limit; ask for less";
            frame = CCsfProtocol::EncodeFrame(CCsfProtocol::EncodeReply(tooBig));
        }
        // Events posted before this reply go out first: a watch reply is followed only by
        // events that happened after it.
        DrainOutbox();
        Queue(session, frame);
        if (session.closing)
            return;
    }
    if (session.reader.HasPartial() && !hadPartial)
        session.partialSince = now;
    WriteTo(session);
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
}

void CSocketServer::DrainOutbox()
{
    std::map<uint64_t, std::deque<std::string>> ready;
    {
        std::lock_guard<std::mutex> lock(m_OutboxMutex);
        for (auto& [id, frames] : m_Outbox)
            if (!frames.empty())
                ready[id].swap(frames);
    }
    for (auto& [id, frames] : ready)
    {
        auto it = m_Sessions.find(id);
        if (it == m_Sessions.end())
            continue;
        for (const auto& frame : frames)
            Queue(*it->second, frame);
        WriteTo(*it->second);
    }
}

void CSocketServer::CheckTimeouts()
{
    auto now = Clock::now();
    auto expired = [&](Clock::time_point since, int ms)
    { return now - since > std::chrono::milliseconds(ms); };
    for (auto& [id, session] : m_Sessions)
    {
        if (session->closing)
            continue;
        if (session->reader.HasPartial() && expired(session->partialSince, m_Limits.silentTimeoutMs))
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
    }
}

void CSocketServer::CloseSession(uint64_t id, const char* reason)
{
    auto it = m_Sessions.find(id);
    if (it == m_Sessions.end())
        return;
    if (reason != nullptr)
        m_Log.info("CloseSession(): session %llu %s", static_cast<unsigned long long>(id), reason);
    ::close(it->second->fd);
    m_Sessions.erase(it);
    {
        std::lock_guard<std::mutex> lock(m_OutboxMutex);
        m_Outbox.erase(id);
        m_SessionCount = m_Sessions.size();
    }
    m_Handler.SessionClosed(id);
}

}  // namespace CSF
