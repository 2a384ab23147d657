/*
 * Makes an outgoing TCP connection and passes what arrives to the subscribers. connectTo resolves
 * the address, connects a local socket, publishes it under the socket lock and then starts the
 * receive thread, which calls the subscribers' handlers. sendMsg queues bytes for the writer
 * thread under that same lock. close must come between two connections, also when the peer ended
 * the first.
 */
#include "network/tcp/TcpClient.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "network/tcp/ReceiveLoop.h"
#include "xp/CHostPolicy.h"

TcpClient::TcpClient() : m_Log(log4cpp::Category::getInstance("qvl.tcp.TcpClient"))
{
    m_Subscribers.reserve(10);
}

TcpClient::~TcpClient()
{
    (void)close();
}

// Takes the lock that is held while handlers run, so a handler must not subscribe: it would wait
// for itself.
void TcpClient::subscribe(const client_observer_t& observer)
{
    std::lock_guard<std::mutex> lock(m_SubscribersMtx);
    m_Subscribers.push_back(observer);
}

pipe_ret_t TcpClient::connectTo(const std::string& address, int port, unsigned timeout,
                                const std::string& interfaceName)
{
    // An end reported by the receive thread does not set this flag; close does, so a lost
    // connection still counts as connected here.
    if (!m_IsClosed)
    {
        return pipe_ret_t::failure("client is already connected");
    }
    // The address first: a name that does not resolve leaves no socket behind.
    pipe_ret_t ret = setAddress(address, port);
    if (!ret.isSuccessful())
    {
        return ret;
    }
    if ((ntohl(m_Server.sin_addr.s_addr) >> 24) != 127 && !XP::CHostPolicy::Current()->NetworkIsOwn())
    {
        return pipe_ret_t::failure("only loopback servers are reachable from this host");
    }
    // The connect runs on a socket of its own, without the socket lock: a send meanwhile
    // answers "client is not connected" at once instead of waiting for the time-out.
    FileDescriptor socket;
    ret = initializeSocket(socket);
    if (!ret.isSuccessful())
    {
        return ret;
    }
    int error = 0;
    if (!interfaceName.empty())
    {
        ifreq request{};
        // The request is zeroed and the last byte is left alone, so the name stays terminated even
        // when it is cut. The binding comes before the connect so that the handshake already uses
        // this interface.
        std::strncpy(request.ifr_name, interfaceName.c_str(), IFNAMSIZ - 1);
        if (::setsockopt(socket.get(), SOL_SOCKET, SO_BINDTODEVICE, &request, sizeof(request)) != 0)
        {
            error = errno;
        }
    }
    // A time-out of 0 means a blocking connect that lasts as long as the system allows.
    if (error == 0 && timeout == 0)
    {
        while (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&m_Server), sizeof(m_Server)) != 0)
        {
            if (errno != EINTR)
            {
                error = errno;
                break;
            }
        }
    }
    else if (error == 0)
    {
        error = connect_timeout(socket, timeout);
    }
    if (error != 0)
    {
        (void)socket.close();
        return pipe_ret_t::failureFromErrno(error);
    }
    {
        std::lock_guard<std::mutex> lock(m_SocketMtx);
        // Copies the number only. FileDescriptor has no closing destructor, so the local one going
        // out of scope leaves the socket open; for the same reason the error path above closes it
        // explicitly.
        m_SockFd = socket;
        // The writer starts before m_IsClosed is cleared, so a sendMsg that gets past the closed
        // check finds a running queue.
        m_SendTask.start(m_SockFd);
        m_IsClosed = false;
    }
    // Last, and outside the socket lock: a handler may answer the first chunk with sendMsg, which
    // needs both the lock and a started writer.
    startReceivingMessages();
    return pipe_ret_t::success();
}

pipe_ret_t TcpClient::initializeSocket(FileDescriptor& socket)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
    {
        return pipe_ret_t::failureFromErrno(errno);
    }
    socket.set(fd);
    return pipe_ret_t::success();
}

pipe_ret_t TcpClient::setAddress(const std::string& address, int port)
{
    m_Server = sockaddr_in{};
    m_Server.sin_family = AF_INET;
    m_Server.sin_port = htons(static_cast<uint16_t>(port));
    if (::inet_pton(AF_INET, address.c_str(), &m_Server.sin_addr) == 1)
    {
        return pipe_ret_t::success();
    }
    addrinfo hints{};
    // Restricted to IPv4, which makes the sockaddr_in cast below valid. The first address found is
    // used; the others are not tried.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (address.empty() || ::getaddrinfo(address.c_str(), nullptr, &hints, &found) != 0 || found == nullptr)
    {
        return pipe_ret_t::failure("Failed to resolve hostname");
    }
    m_Server.sin_addr = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
    ::freeaddrinfo(found);
    return pipe_ret_t::success();
}

// Connects in non-blocking mode and waits with poll for at most timeout seconds. Returns 0 or an
// error number. On failure the socket may be left non-blocking, so the caller has to close it, as
// connectTo does.
int TcpClient::connect_timeout(const FileDescriptor& socket, unsigned timeout)
{
    const int fd = socket.get();
    const int flags = ::fcntl(fd, F_GETFL, 0);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)
    {
        return errno;
    }
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&m_Server), sizeof(m_Server)) != 0)
    {
        if (errno != EINPROGRESS && errno != EAGAIN && errno != EINTR)
        {
            return errno;
        }
        pollfd entry{};
        entry.fd = fd;
        entry.events = POLLOUT;
        // Seconds become milliseconds without overflowing int: 2147483 gives 2147483000, while
        // 2147484 is capped at INT_MAX.
        const int timeoutMs = timeout > INT_MAX / 1000 ? INT_MAX : static_cast<int>(timeout * 1000);
        int ready = 0;
        do
        {
            ready = ::poll(&entry, 1, timeoutMs);
        } while (ready < 0 && errno == EINTR);
        if (ready < 0)
        {
            return errno;
        }
        if (ready == 0)
        {
            return ETIMEDOUT;
        }
        // Writable only means that the attempt is over. SO_ERROR tells how it ended: 0 when
        // connected, otherwise the error, such as ECONNREFUSED.
        int pending = 0;
        socklen_t length = sizeof(pending);
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &length) != 0)
        {
            return errno;
        }
        if (pending != 0)
        {
            return pending;
        }
    }
    // Puts back the flags the socket had before the connect.
    if (::fcntl(fd, F_SETFL, flags) != 0)
    {
        return errno;
    }
    return 0;
}

pipe_ret_t TcpClient::sendMsg(const char* msg, size_t size)
{
    // Held through the push, so senders take turns and close cannot stop the writer or release the
    // descriptor in between.
    std::lock_guard<std::mutex> lock(m_SocketMtx);
    if (m_IsClosed)
    {
        return pipe_ret_t::failure("client is not connected");
    }
    int error = 0;
    const SendLoop::Push_e push = m_SendTask.push(msg, size, error);
    if (push == SendLoop::QUEUED)
    {
        return pipe_ret_t::success();
    }
    // The peer's address is formatted only for a push that was not queued; an ordinary send skips
    // this work.
    char address[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &m_Server.sin_addr, address, sizeof(address));
    return SendLoop::Outcome(push, error, size,
                             "server " + std::string(address) + ":" + std::to_string(ntohs(m_Server.sin_port)),
                             m_Log, "sendMsg");
}

pipe_ret_t TcpClient::close()
{
    if (m_IsClosed)
    {
        return pipe_ret_t::failure("client is already closed");
    }
    // Joined before the socket lock is taken: a handler on that thread may be waiting for the lock
    // in sendMsg, and joining while holding it would never end. close itself must not be called
    // from a handler, because the thread would join itself.
    terminateReceiveThread();
    std::lock_guard<std::mutex> lock(m_SocketMtx);
    m_IsClosed = true;
    m_SendTask.stop();
    // The descriptor goes last, when neither thread uses its number any more.
    return m_SockFd.close();
}

void TcpClient::startReceivingMessages()
{
    m_ReceiveTask.start(
        m_SockFd, m_IsConnected, [this](const char* data, size_t size) { publishServerMsg(data, size); },
        [this](ReceiveLoop::End_e end, int error)
        {
            publishServerDisconnected(end == ReceiveLoop::CLOSED_BY_PEER
                                          ? pipe_ret_t::failure("Server closed connection")
                                          : pipe_ret_t::failureFromErrno(error));
        });
}

void TcpClient::terminateReceiveThread()
{
    // Cleared first, so the receive loop finds the flag already false and does not report an end
    // that close made.
    m_IsConnected = false;
    m_ReceiveTask.stop();
}

void TcpClient::publishServerMsg(const char* msg, size_t size)
{
    // Handlers run one after another under this lock on the receive thread, so a slow one delays
    // the others and the next receive. The bytes belong to the receive buffer and must be copied
    // to be kept.
    std::lock_guard<std::mutex> lock(m_SubscribersMtx);
    for (const client_observer_t& observer : m_Subscribers)
    {
        if (observer.incomingPacketHandler)
        {
            observer.incomingPacketHandler(msg, size);
        }
    }
}

// Called at most once per connection, by the receive thread, when the peer or an error ended it.
void TcpClient::publishServerDisconnected(const pipe_ret_t& ret)
{
    std::lock_guard<std::mutex> lock(m_SubscribersMtx);
    for (const client_observer_t& observer : m_Subscribers)
    {
        if (observer.disconnectionHandler)
        {
            observer.disconnectionHandler(ret);
        }
    }
}
