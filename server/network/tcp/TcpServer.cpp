/*
 * Runs a listening socket and the list of connections accepted from it. The start steps (create,
 * bind, listen) each return a result, and the first failure undoes the socket; acceptClient then
 * turns each peer into a listed Client whose receive thread feeds events back through
 * clientEventHandler to the observers. Sends, closes and the remover thread all work on that list
 * under the clients lock, while observers are called under a separate lock. An eventfd breaks off
 * a timed accept, and close() rearms it, joins the remover, and only then empties the list and
 * closes the listening socket.
 */
#include "network/tcp/TcpServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include <log4cpp/Category.hh>

#include "network/tcp/fd_wait.h"
#include "xp/CClock.h"
#include "xp/CHostPolicy.h"

namespace
{

// The room both lists take when the server is built; they grow beyond it.
constexpr size_t RESERVED_ENTRIES = 10;
// Also the grain of the idle check: a connection can outlive its idle time by about this long
// before a pass notices it.
constexpr auto REMOVER_PERIOD = std::chrono::seconds(1);

}  // namespace

TcpServer::TcpServer() : m_Log(log4cpp::Category::getInstance("qvl.tcp.TcpServer"))
{
    m_Subscribers.reserve(RESERVED_ENTRIES);
    m_Clients.reserve(RESERVED_ENTRIES);
    // The counter starts at 0, so the descriptor is not readable until stopAccepting writes.
    // Non-blocking matters in close(), whose read would otherwise hang when no stop was asked.
    m_AcceptWake.set(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!m_AcceptWake.isValid())
    {
        m_Log.warn("TcpServer(): no eventfd (%s): a stop waits out the accept's time-out", std::strerror(errno));
    }
}

TcpServer::~TcpServer()
{
    (void)close();
    (void)m_AcceptWake.close();
}

void TcpServer::subscribe(const server_observer_t& observer)
{
    std::lock_guard<std::mutex> lock(m_SubscribersMtx);
    m_Subscribers.push_back(observer);
}

pipe_ret_t TcpServer::start(int port, int maxNumOfClients, bool removeDeadClientsAutomatically)
{
    // Only one remover exists at a time: a start after a failed start finds the thread still
    // running and keeps it. The flag is reset first because an earlier close() left it true, which
    // would end the new thread before its first pass.
    if (removeDeadClientsAutomatically && !m_ClientsRemoverThread)
    {
        m_StopRemoveClientsTask = false;
        m_ClientsRemoverThread = std::make_unique<std::thread>(&TcpServer::removeDeadClients, this);
    }
    if (m_SockFd.isValid())
    {
        return pipe_ret_t::failure("server is already started");
    }
    pipe_ret_t ret = initializeSocket();
    if (ret.isSuccessful())
    {
        ret = bindAddress(port);
    }
    if (ret.isSuccessful())
    {
        ret = listenToClients(maxNumOfClients);
    }
    if (!ret.isSuccessful())
    {
        // No half-made socket stays behind, so a later start binds afresh.
        (void)m_SockFd.close();
    }
    return ret;
}

void TcpServer::setPeerLimits(size_t perAddress, int64_t idleCloseMs)
{
    // Plain fields that the accepting thread and the remover later read without a common lock,
    // hence the rule to set them before start.
    m_MaxPerAddress = perAddress;
    m_IdleCloseMs = idleCloseMs;
}

pipe_ret_t TcpServer::initializeSocket()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
    {
        return pipe_ret_t::failureFromErrno(errno);
    }
    // Handed to the member at once, so that start can close it when bind or listen fails.
    m_SockFd.set(fd);
    // A restarted daemon binds again at once, whatever its old connections still wait for.
    const int reuse = 1;
    (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof(reuse));
    return pipe_ret_t::success();
}

pipe_ret_t TcpServer::bindAddress(int port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr =
        htonl(XP::CHostPolicy::Current()->NetworkIsOwn() ? INADDR_ANY : INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (::bind(m_SockFd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0)
    {
        return pipe_ret_t::failureFromErrno(errno);
    }
    return pipe_ret_t::success();
}

pipe_ret_t TcpServer::listenToClients(int maxNumOfClients)
{
    if (::listen(m_SockFd.get(), maxNumOfClients) != 0)
    {
        return pipe_ret_t::failureFromErrno(errno);
    }
    // Set only once listen succeeded; acceptClient compares the number of live connections with
    // it.
    m_MaxNumOfClients = maxNumOfClients;
    return pipe_ret_t::success();
}

pipe_ret_t TcpServer::waitForClient(unsigned timeout)
{
    // Without a time-out there is nothing to poll: accept4 itself blocks until a peer arrives, and
    // the wake descriptor is not looked at.
    if (timeout == 0)
    {
        return pipe_ret_t::success();
    }
    switch (fd_wait::waitFor(m_SockFd, timeout, m_AcceptWake))
    {
        case fd_wait::READABLE:
            return pipe_ret_t::success();
        case fd_wait::TIMEOUT:
            return pipe_ret_t::failure("Timeout waiting for client");
        case fd_wait::WOKEN:
            // Thrown rather than returned, so it passes through acceptClient with its own type
            // instead of becoming a plain runtime_error. The eventfd is not read here: it stays
            // readable and ends later timed waits too, until close() drains it.
            throw Stopped("Accepting stopped");
        case fd_wait::FAILURE:
            break;
    }
    return pipe_ret_t::failureFromErrno(errno);
}

int TcpServer::acceptClient(unsigned timeout, std::string& clientIP, unsigned short& clientPort)
{
    const pipe_ret_t waited = waitForClient(timeout);
    if (!waited.isSuccessful())
    {
        throw std::runtime_error(waited.message());
    }
    sockaddr_in peer{};
    socklen_t length = sizeof(peer);
    const int fd = ::accept4(m_SockFd.get(), reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
    if (fd < 0)
    {
        throw std::runtime_error(pipe_ret_t::failureFromErrno(errno).message());
    }
    char ip[INET_ADDRSTRLEN] = "";
    ::inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof(ip));
    const uint16_t port = ntohs(peer.sin_port);

    // Held from the counting to the push_back, so the counts still hold when the connection joins
    // the list.
    std::lock_guard<std::mutex> lock(m_ClientsMtx);
    // Ended connections still waiting for the remover take no place. With a limit of 5, a list of
    // 4 live and 3 ended entries admits the newcomer; 5 live ones refuse it.
    const auto live =
        std::count_if(m_Clients.begin(), m_Clients.end(),
                      [](const std::unique_ptr<Client>& client) { return client->isConnected(); });
    if (live >= m_MaxNumOfClients)
    {
        ::close(fd);
        throw Refused("Refused client " + std::string(ip) + ":" + std::to_string(port) + ": " +
                      std::to_string(live) + " clients connected, the most this server takes");
    }
    if (m_MaxPerAddress != 0)
    {
        const auto fromIp =
            static_cast<size_t>(std::count_if(m_Clients.begin(), m_Clients.end(),
                                              [&ip](const std::unique_ptr<Client>& client)
                                              { return client->isConnected() && client->getIp() == ip; }));
        if (fromIp >= m_MaxPerAddress)
        {
            ::close(fd);
            throw Refused("Refused client " + std::string(ip) + ":" + std::to_string(port) + ": " +
                          std::to_string(fromIp) +
                          " clients connected from that address, the most this server takes");
        }
    }
    auto client = std::make_unique<Client>(fd);
    client->setIp(ip);
    client->setPort(port);
    // Must be set before startListen, since the receive thread may deliver bytes or an end
    // immediately.
    client->setEventsHandler([this](const Client& from, ClientEvent event, const std::string& msg)
                             { clientEventHandler(from, event, msg); });
    client->startListen();
    m_Clients.push_back(std::move(client));
    clientIP = ip;
    clientPort = port;
    return fd;
}

pipe_ret_t TcpServer::sendToAllClients(const char* msg, size_t size)
{
    std::lock_guard<std::mutex> lock(m_ClientsMtx);
    // Stays a success until some queue refuses the buffer; later failures do not replace the first
    // one.
    pipe_ret_t first = pipe_ret_t::success();
    for (const auto& client : m_Clients)
    {
        // An ended connection waits for the remover; sending to it would only fail.
        if (!client->isConnected())
        {
            continue;
        }
        pipe_ret_t ret = queueSend("sendToAllClients", *client, msg, size);
        if (!ret.isSuccessful() && first.isSuccessful())
        {
            first = ret;
        }
    }
    return first;
}

pipe_ret_t TcpServer::sendToClient(const std::string& clientIP, const char* msg, size_t size)
{
    std::lock_guard<std::mutex> lock(m_ClientsMtx);
    // The answer when no live connection matches. Several connections may share an address, and
    // each match overwrites this.
    pipe_ret_t last = pipe_ret_t::failure("client not found");
    for (const auto& client : m_Clients)
    {
        if (client->isConnected() && client->getIp() == clientIP)
        {
            last = queueSend("sendToClient", *client, msg, size);
        }
    }
    return last;
}

pipe_ret_t TcpServer::queueSend(const char* function, Client& client, const char* msg, size_t size)
{
    int error = 0;
    const SendLoop::Push_e push = client.send(msg, size, error);
    return SendLoop::Outcome(push, error, size, "client " + client.getIp() + ":" + std::to_string(client.getPort()),
                             m_Log, function);
}

pipe_ret_t TcpServer::close(int clientFd)
{
    std::lock_guard<std::mutex> lock(m_ClientsMtx);
    auto it = std::find_if(m_Clients.begin(), m_Clients.end(),
                           [clientFd](const std::unique_ptr<Client>& client)
                           { return client->getSockFd() == clientFd; });
    if (it == m_Clients.end())
    {
        return pipe_ret_t::failure("client not found");
    }
    pipe_ret_t ret = (*it)->close();
    if (!ret.isSuccessful())
    {
        return ret;
    }
    // Dropped only after its close succeeded, so a failed close can be tried again with the same
    // descriptor.
    m_Clients.erase(it);
    return pipe_ret_t::success();
}

void TcpServer::stopAccepting()
{
    const uint64_t one = 1;
    // Each write adds 1 to the eventfd's counter. Three calls leave it at 3, and the single read
    // in close() takes all three and sets it back to 0.
    if (m_AcceptWake.isValid() && ::write(m_AcceptWake.get(), &one, sizeof(one)) != sizeof(one))
    {
        m_Log.error("stopAccepting(): cannot wake the accepting thread: %s", std::strerror(errno));
    }
}

pipe_ret_t TcpServer::close()
{
    // Whatever stopAccepting asked is taken back: a later start accepts again.
    uint64_t requests = 0;
    if (m_AcceptWake.isValid())
    {
        (void)!::read(m_AcceptWake.get(), &requests, sizeof(requests));
    }
    // Joined before the clients lock is taken: the remover needs that lock for its pass, so
    // joining it with the lock held could wait forever.
    terminateDeadClientsRemover();
    {
        std::lock_guard<std::mutex> lock(m_ClientsMtx);
        for (const auto& client : m_Clients)
        {
            pipe_ret_t ret = client->close();
            if (!ret.isSuccessful())
            {
                return ret;
            }
        }
        m_Clients.clear();
    }
    return m_SockFd.close();
}

void TcpServer::removeDeadClients()
{
    std::unique_lock<std::mutex> wait(m_RemoverMtx);
    while (!m_StopRemoveClientsTask)
    {
        // Released for the pass, so the remover never holds its own lock and the clients lock
        // together, and a stop can be flagged meanwhile.
        wait.unlock();
        {
            std::lock_guard<std::mutex> lock(m_ClientsMtx);
            for (;;)
            {
                // Searched afresh from the start each time, because erase invalidates the
                // iterators behind it.
                auto dead = std::find_if(m_Clients.begin(), m_Clients.end(),
                                         [](const std::unique_ptr<Client>& client)
                                         { return !client->isConnected(); });
                if (dead == m_Clients.end())
                {
                    break;
                }
                (void)(*dead)->close();
                m_Clients.erase(dead);
            }
            shutDownIdleClientsLocked();
        }
        wait.lock();
        // The predicate is checked before sleeping, so a stop flagged during the pass ends the
        // loop without waiting out the period.
        m_RemoverCv.wait_for(wait, REMOVER_PERIOD, [this] { return m_StopRemoveClientsTask.load(); });
    }
}

void TcpServer::shutDownIdleClientsLocked()
{
    if (m_IdleCloseMs <= 0)
    {
        return;
    }
    const int64_t now = XP::CClock::NowNs();
    for (const auto& client : m_Clients)
    {
        // The clock counts nanoseconds, the limit milliseconds: 30000 ms becomes 30000000000 ns,
        // so a peer quiet for 29 s stays and one quiet for 30 s is shut down. It remains listed
        // here; a later pass drops it once it no longer counts as connected.
        if (client->isConnected() && now - client->lastActivityNs() >= m_IdleCloseMs * 1000000 &&
            client->shutDown())
        {
            m_Log.notice("removeDeadClients(): client %s:%u closed: nothing sent or taken for %lld s",
                         client->getIp().c_str(), client->getPort(),
                         static_cast<long long>(m_IdleCloseMs / 1000));
        }
    }
}

void TcpServer::terminateDeadClientsRemover()
{
    if (!m_ClientsRemoverThread)
    {
        return;
    }
    {
        // Setting the flag under the remover's lock keeps the change from falling between its
        // predicate check and its sleep, where the notification would be lost.
        std::lock_guard<std::mutex> lock(m_RemoverMtx);
        m_StopRemoveClientsTask = true;
    }
    m_RemoverCv.notify_all();
    m_ClientsRemoverThread->join();
    m_ClientsRemoverThread.reset();
}

// Runs on the receive thread of the connection concerned.
void TcpServer::clientEventHandler(const Client& client, ClientEvent event, const std::string& msg)
{
    switch (event)
    {
        case ClientEvent::DISCONNECTED:
            publishClientDisconnected(client.getIp(), client.getPort(), msg);
            break;
        case ClientEvent::INCOMING_MSG:
            publishClientMsg(client, msg);
            break;
    }
}

void TcpServer::publishClientMsg(const Client& client, const std::string& msg)
{
    // Held across the handler calls, so handlers run one at a time even when several connections
    // receive at once; a slow handler delays the others.
    std::lock_guard<std::mutex> lock(m_SubscribersMtx);
    for (const server_observer_t& observer : m_Subscribers)
    {
        if ((observer.wantedIP.empty() || observer.wantedIP == client.getIp()) &&
            observer.incomingPacketHandler)
        {
            observer.incomingPacketHandler(client.getIp(), client.getPort(), msg);
        }
    }
}

void TcpServer::publishClientDisconnected(const std::string& clientIP, uint16_t clientPort,
                                          const std::string& msg)
{
    std::lock_guard<std::mutex> lock(m_SubscribersMtx);
    for (const server_observer_t& observer : m_Subscribers)
    {
        // An observer may leave a handler unset; calling an empty std::function would throw.
        if ((observer.wantedIP.empty() || observer.wantedIP == clientIP) && observer.disconnectionHandler)
        {
            observer.disconnectionHandler(clientIP, clientPort, msg);
        }
    }
}
