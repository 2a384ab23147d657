/*
 * Keeps a list of UDP receive sockets, each bound to its own group and port, and waits on them
 * together. AddConnection builds a socket and lists it once every step has worked; Wait reports
 * which descriptors have something, and Read then takes one datagram from such a descriptor
 * without blocking. The mutex guards the list alone, so neither poll nor recvmsg runs under it.
 * Removing a connection, or destroying the object, leaves the joined group and closes the socket.
 */
#include "xp/CDatagramMultiSocket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <log4cpp/Category.hh>

#include "xp/CHostPolicy.h"

namespace XP
{

namespace
{

log4cpp::Category& MultiSocketLog()
{
    static log4cpp::Category& log = log4cpp::Category::getInstance("qvl.xp.CDatagramMultiSocket");
    return log;
}

struct ip_mreq Membership(const CIpAddress& group, const CIpAddress& local)
{
    struct ip_mreq mreq;
    memset(&mreq, 0, sizeof(mreq));
    mreq.imr_multiaddr.s_addr = htonl(group.GetIpInt());
    mreq.imr_interface.s_addr = htonl(local.GetIpInt());
    return mreq;
}

}  // namespace

CDatagramMultiSocket::~CDatagramMultiSocket()
{
    RemoveAll();
}

// Does not touch the list; both callers hold m_Mutex and take the entry out themselves.
void CDatagramMultiSocket::Close(const Connection_t& connection)
{
    if (connection.joined)
    {
        const struct ip_mreq mreq = Membership(connection.group, connection.local);
        ::setsockopt(connection.fd, IPPROTO_IP, IP_DROP_MEMBERSHIP, &mreq, sizeof(mreq));
    }
    ::close(connection.fd);
}

int CDatagramMultiSocket::AddConnection(const CIpAddress& group, uint16_t port,
                                        const CIpAddress& localAddress, bool join)
{
    // A join sends membership reports out of the interface: the host policy may forbid that.
    if (join && group.IsMulticast() && !CHostPolicy::Current()->MaySendFrom(localAddress))
    {
        MultiSocketLog().error("AddConnection(): %s:%u on %s: the host policy allows joins on loopback only",
                               group.GetIp().c_str(), port, localAddress.GetIp().c_str());
        // Set after the log call, which could change errno.
        errno = EPERM;
        return -1;
    }
    // Names the call being tried, for the log line. It becomes nullptr once bind has worked and is
    // set again if the join fails, so a non-null value below means failure.
    const char* step = "socket";
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    Connection_t connection;
    connection.fd = fd;
    connection.group = group;
    connection.local = localAddress;
    if (fd >= 0)
    {
        const int on = 1;
        const int off = 0;
        struct sockaddr_in addr;
        memset(&addr, 0, sizeof(addr));
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(group.GetIpInt());
        // Must come before bind, so that several sockets can share one port, for example two
        // groups on the same port.
        if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0)
        {
            step = "SO_REUSEADDR";
        }
        else if (::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof(on)) != 0)
        {
            step = "SO_TIMESTAMPNS";
        }
        else if (group.IsMulticast() &&
                 ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_ALL, &off, sizeof(off)) != 0)
        {
            step = "IP_MULTICAST_ALL";
        }
        else if (::bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) != 0)
        {
            step = "bind";
        }
        else
        {
            step = nullptr;
            if (join && group.IsMulticast())
            {
                const struct ip_mreq mreq = Membership(group, localAddress);
                if (::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof(mreq)) != 0)
                {
                    step = "IP_ADD_MEMBERSHIP";
                }
                else
                {
                    connection.joined = true;
                }
            }
        }
    }
    if (step != nullptr)
    {
        // Saved because close and the logger may overwrite errno, which the caller is promised.
        const int error = errno;
        if (fd >= 0)
        {
            ::close(fd);
        }
        MultiSocketLog().error("AddConnection(): %s:%u on %s: %s: %s", group.GetIp().c_str(), port,
                               localAddress.GetIp().c_str(), step, strerror(error));
        errno = error;
        return -1;
    }
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Connections.push_back(connection);
    return fd;
}

bool CDatagramMultiSocket::RemoveConnection(int fd)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    for (auto it = m_Connections.begin(); it != m_Connections.end(); ++it)
    {
        if (it->fd == fd)
        {
            Close(*it);
            m_Connections.erase(it);
            return true;
        }
    }
    return false;
}

void CDatagramMultiSocket::RemoveAll()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    for (const Connection_t& connection : m_Connections)
    {
        Close(connection);
    }
    m_Connections.clear();
}

size_t CDatagramMultiSocket::GetCount() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Connections.size();
}

int CDatagramMultiSocket::Wait(unsigned timeoutMs, std::vector<int>& ready)
{
    ready.clear();
    // The descriptors are copied under the lock and polled without it, so a long wait does not
    // block GetCount or other users of the list.
    std::vector<struct pollfd> fds;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        for (const Connection_t& connection : m_Connections)
        {
            fds.push_back({connection.fd, POLLIN, 0});
        }
    }
    // poll takes a signed int: 2147483647 passes unchanged, while anything larger would turn
    // negative and is made -1 on purpose, which waits without limit.
    const int timeout = timeoutMs > 0x7FFFFFFFu ? -1 : static_cast<int>(timeoutMs);
    const int n = ::poll(fds.data(), fds.size(), timeout);
    if (n < 0)
    {
        // A signal ends the wait early and looks like a timeout, so WAIT_TIMEOUT does not prove
        // that timeoutMs has passed.
        if (errno == EINTR)
        {
            return WAIT_TIMEOUT;
        }
        MultiSocketLog().error("Wait(): poll: %s", strerror(errno));
        return WAIT_ERROR;
    }
    if (n == 0)
    {
        return WAIT_TIMEOUT;
    }
    for (const struct pollfd& p : fds)
    {
        // POLLERR counts as ready so that the caller's Read fetches the pending socket error and
        // clears it; otherwise poll would return at once again and again.
        if ((p.revents & (POLLIN | POLLERR)) != 0)
        {
            ready.push_back(p.fd);
        }
    }
    return WAIT_READY;
}

ssize_t CDatagramMultiSocket::Read(int fd, void* buffer, size_t length, uint32_t& senderIp,
                                   struct timespec* arrival)
{
    struct sockaddr_in from;
    memset(&from, 0, sizeof(from));
    struct iovec part = {buffer, length};
    // CMSG_SPACE includes the header and padding for one time stamp, and the alignment is needed
    // because the kernel's cmsghdr is read in place.
    alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(struct timespec))];
    struct msghdr message;
    memset(&message, 0, sizeof(message));
    message.msg_name = &from;
    message.msg_namelen = sizeof(from);
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    ssize_t n;
    do
    {
        // Even after poll reported data, a datagram with a bad checksum may be discarded;
        // MSG_DONTWAIT then gives -1 with EAGAIN instead of blocking.
        n = ::recvmsg(fd, &message, MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    // A result of 0 is a valid empty datagram with a sender, so only negative results clear
    // senderIp.
    senderIp = n >= 0 ? ntohl(from.sin_addr.s_addr) : 0;
    if (arrival != nullptr)
    {
        *arrival = timespec{0, 0};
        for (struct cmsghdr* c = n >= 0 ? CMSG_FIRSTHDR(&message) : nullptr; c != nullptr;
             c = CMSG_NXTHDR(&message, c))
        {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS &&
                c->cmsg_len >= CMSG_LEN(sizeof(struct timespec)))
            {
                // Copied bytewise, as CMSG_DATA is not guaranteed to be aligned for a timespec.
                memcpy(arrival, CMSG_DATA(c), sizeof(struct timespec));
            }
        }
    }
    return n;
}

}  // namespace XP
