/*
 * Carries the USB/IP exchange over TCP: whole-buffer transfers, the common header, the byte order
 * of device records, socket options and a connect with a time limit. Both directions run through
 * one loop, so a caller gets the full length or an error, not a partial count. A connection is
 * made by trying the resolved addresses in turn, under the host policy, with the options set
 * before each attempt. Import code then sets the transfer timeouts and exchanges headers and
 * records on the socket.
 */
#include "usb/usbip/usbip-utils/usbip_network.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "usb/usbip/usbip-utils/usbip_output.h"
#include "xp/CHostPolicy.h"

namespace
{

// Repeats until the whole buffer has moved. If 3 of 8 bytes arrive first, the next call asks for 5
// at offset 3. A length of 0 returns 0 without touching the socket.
ssize_t Transfer(int sockfd, void* buff, size_t bufflen, bool sending)
{
    auto* bytes = static_cast<uint8_t*>(buff);
    size_t total = 0;
    while (total < bufflen)
    {
        // Without MSG_NOSIGNAL, sending to a peer that has closed would raise SIGPIPE, which ends
        // the process by default; with it the call just fails.
        const ssize_t moved = sending ? ::send(sockfd, bytes + total, bufflen - total, MSG_NOSIGNAL)
                                      : ::recv(sockfd, bytes + total, bufflen - total, MSG_WAITALL);
        if (moved < 0 && errno == EINTR)
            continue;
        // Zero means the peer closed before the buffer was full. A timeout set on the socket also
        // ends here, as a negative result, and the bytes moved so far are not reported.
        if (moved <= 0)
            return -1;
        total += static_cast<size_t>(moved);
    }
    return static_cast<ssize_t>(total);
}

int SetInt(int sockfd, int level, int option, int value)
{
    return ::setsockopt(sockfd, level, option, &value, sizeof(value));
}

bool IsLoopback(const struct sockaddr* addr)
{
    if (addr->sa_family == AF_INET)
        return (ntohl(reinterpret_cast<const sockaddr_in*>(addr)->sin_addr.s_addr) >> 24) == 127;
    if (addr->sa_family == AF_INET6)
        return IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr);
    return false;
}

}  // namespace

extern "C"
{
    ssize_t usbip_net_send(int sockfd, const void* buff, size_t bufflen)
    {
        // The cast only serves the shared signature; the sending branch just reads the buffer.
        return Transfer(sockfd, const_cast<void*>(buff), bufflen, true);
    }

    ssize_t usbip_net_recv(int sockfd, void* buff, size_t bufflen)
    {
        return Transfer(sockfd, buff, bufflen, false);
    }

    int usbip_net_send_op_common(int sockfd, uint32_t code, uint32_t status)
    {
        op_common header{};
        header.version = htons(USBIP_VERSION);
        header.code = htons(static_cast<uint16_t>(code));
        header.status = htonl(status);
        if (usbip_net_send(sockfd, &header, sizeof(header)) < 0)
        {
            usbip_dbg("usbip_net_send failed: %d", -1);
            return -1;
        }
        return 0;
    }

    // The code goes in as the one expected, or OP_UNSPEC for any, and comes out as the one
    // received, on success only. The status is set in every case, so a caller can report it after
    // a failure.
    int usbip_net_recv_op_common(int sockfd, uint16_t* code, int* status)
    {
        // Anything but a whole, well-formed header of the expected code is an unexpected response.
        *status = 5;
        op_common header{};
        if (usbip_net_recv(sockfd, &header, sizeof(header)) < 0)
        {
            usbip_dbg("usbip_net_recv failed: %d", -1);
            return -1;
        }
        header.version = ntohs(header.version);
        header.code = ntohs(header.code);
        header.status = ntohl(header.status);
        if (header.version != USBIP_VERSION)
        {
            usbip_err("USBIP Kernel and tool version mismatch: %d %d:", header.version, USBIP_VERSION);
            return -1;
        }
        // Tested before the peer's status is taken over, so a status from some other kind of
        // message never reaches the caller.
        if (*code != OP_UNSPEC && header.code != *code)
        {
            usbip_dbg("unexpected pdu %#0x for %#0x", header.code, *code);
            return -1;
        }
        *status = static_cast<int>(header.status);
        // A refusal is a failure even though the header is well formed, so callers do not go on to
        // wait for a body.
        if (header.status != 0)
        {
            usbip_dbg("request failed at peer: %d", *status);
            return -1;
        }
        *code = header.code;
        return 0;
    }

    // Converts in place, so it must run exactly once per direction: on a little-endian machine a
    // second call would swap the numbers back. The vendor id 0x046d travels as the bytes 04 6d.
    // Fields not named here are left as they are.
    void usbip_net_pack_usb_device(int pack, USBIP::UsbIpDeviceRecord_t* udev)
    {
        if (pack)
        {
            udev->busnum = htonl(udev->busnum);
            udev->devnum = htonl(udev->devnum);
            udev->speed = htonl(udev->speed);
            udev->idVendor = htons(udev->idVendor);
            udev->idProduct = htons(udev->idProduct);
            udev->bcdDevice = htons(udev->bcdDevice);
        }
        else
        {
            udev->busnum = ntohl(udev->busnum);
            udev->devnum = ntohl(udev->devnum);
            udev->speed = ntohl(udev->speed);
            udev->idVendor = ntohs(udev->idVendor);
            udev->idProduct = ntohs(udev->idProduct);
            udev->bcdDevice = ntohs(udev->bcdDevice);
        }
    }

    int usbip_net_set_reuseaddr(int sockfd)
    {
        const int rc = SetInt(sockfd, SOL_SOCKET, SO_REUSEADDR, 1);
        if (rc < 0)
            usbip_dbg("setsockopt: SO_REUSEADDR");
        return rc;
    }

    int usbip_net_set_nodelay(int sockfd)
    {
        const int rc = SetInt(sockfd, IPPROTO_TCP, TCP_NODELAY, 1);
        if (rc < 0)
            usbip_dbg("setsockopt: TCP_NODELAY");
        return rc;
    }

    int usbip_net_set_keepalive(int sockfd)
    {
        // Probing starts after 2 idle seconds and repeats each second; 3 unanswered probes end the
        // connection, so a vanished peer is noticed after about 5 seconds. The first option that
        // fails stops the chain, and those set before it stay.
        const int rc = SetInt(sockfd, SOL_SOCKET, SO_KEEPALIVE, 1) < 0 ||
                               SetInt(sockfd, IPPROTO_TCP, TCP_KEEPIDLE, 2) < 0 ||
                               SetInt(sockfd, IPPROTO_TCP, TCP_KEEPINTVL, 1) < 0 ||
                               SetInt(sockfd, IPPROTO_TCP, TCP_KEEPCNT, 3) < 0
                           ? -1
                           : 0;
        if (rc < 0)
            usbip_dbg("setsockopt: SO_KEEPALIVE");
        return rc;
    }

    int usbip_net_enable_sockopt_timeout(int sockfd)
    {
        // Limits each blocking send and receive, not the exchange as a whole; when one runs out,
        // Transfer returns -1.
        timeval timeout{};
        timeout.tv_sec = USBIP_SOCKET_TIMEOUT_S;
        if (::setsockopt(sockfd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout)) < 0 ||
            ::setsockopt(sockfd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout)) < 0)
        {
            usbip_dbg("setsockopt: SO_RCVTIMEO/SO_SNDTIMEO");
            return -1;
        }
        return 0;
    }

    int usbip_net_bind_network_interface(int sockfd, const char* ifname)
    {
        // No name means no binding, and the kernel's routing picks the interface.
        if (!ifname || !*ifname)
            return 0;
        char name[IFNAMSIZ] = {};
        // Leaves the last byte zero, so a name is cut to 15 characters.
        std::strncpy(name, ifname, sizeof(name) - 1);
        const int rc = ::setsockopt(sockfd, SOL_SOCKET, SO_BINDTODEVICE, name, sizeof(name));
        if (rc < 0)
            usbip_dbg("setsockopt: SO_BINDTODEVICE");
        return rc;
    }

    // Makes the socket non-blocking so that poll can limit the wait. The old flags come back only
    // on success; after a failure the socket is still non-blocking and the caller is expected to
    // close it, as usbip_net_tcp_connect does.
    int connect_timeout(int sockfd, const struct sockaddr* addr, socklen_t addrlen, int seconds)
    {
        const int flags = ::fcntl(sockfd, F_GETFL, 0);
        if (flags < 0 || ::fcntl(sockfd, F_SETFL, flags | O_NONBLOCK) < 0)
            return -1;
        int rc = ::connect(sockfd, addr, addrlen);
        if (rc < 0 && errno != EINPROGRESS && errno != EAGAIN)
            return -1;
        if (rc < 0)
        {
            // Waits on the real clock: a connection attempt is the network's time, not the board's.
            timespec start{};
            ::clock_gettime(CLOCK_MONOTONIC, &start);
            const long limitMs = seconds * 1000L;
            for (;;)
            {
                timespec now{};
                ::clock_gettime(CLOCK_MONOTONIC, &now);
                // The nanosecond part may be negative: from 10.9 s to 12.1 s gives 2000 - 800 =
                // 1200 ms.
                const long usedMs =
                    (now.tv_sec - start.tv_sec) * 1000L + (now.tv_nsec - start.tv_nsec) / 1000000L;
                if (usedMs >= limitMs)
                    return -1;
                pollfd entry{sockfd, POLLOUT, 0};
                // Waits only for what is left, such as 1800 ms of 3000 after 1200. A signal leads
                // back to the clock reading, so interruptions cannot stretch the limit.
                rc = ::poll(&entry, 1, static_cast<int>(limitMs - usedMs));
                if (rc < 0 && errno == EINTR)
                    continue;
                if (rc <= 0)
                    return -1;
                break;
            }
            int pending = 0;
            socklen_t length = sizeof(pending);
            // A socket also turns writable when the attempt has failed, so poll's answer alone
            // proves nothing; SO_ERROR holds the real outcome.
            if (::getsockopt(sockfd, SOL_SOCKET, SO_ERROR, &pending, &length) < 0 || pending != 0)
            {
                errno = pending;
                return -1;
            }
        }
        // Blocking mode must return, or Transfer would take "no data yet" for an error.
        return ::fcntl(sockfd, F_SETFL, flags) < 0 ? -1 : 0;
    }

    // Returns a connected socket that the caller owns, or a negative value: the resolver's own
    // code, or EAI_SYSTEM when no address could be used.
    int usbip_net_tcp_connect(const char* hostname, const char* service, const char* ifname)
    {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* results = nullptr;
        const int rc = ::getaddrinfo(hostname, service, &hints, &results);
        if (rc != 0)
        {
            usbip_dbg("getaddrinfo: %s service %s: %s", hostname, service, ::gai_strerror(rc));
            return rc;
        }
        // A board kept off the network (device models on the host's own namespace) may only reach
        // loopback, and its interfaces are not its own to bind to.
        const auto policy = XP::CHostPolicy::Current();
        // When the policy does not allow the interface, the connection is still tried, just
        // without binding to it.
        const bool bindInterface = ifname && *ifname && policy->MaySendOn(ifname);
        int sockfd = -1;
        for (const addrinfo* address = results; address; address = address->ai_next)
        {
            if (!policy->NetworkIsOwn() && !IsLoopback(address->ai_addr))
            {
                usbip_dbg("%s is not loopback, and this board has no network of its own", hostname);
                continue;
            }
            sockfd = ::socket(address->ai_family, address->ai_socktype | SOCK_CLOEXEC, address->ai_protocol);
            if (sockfd < 0)
                continue;
            (void)usbip_net_set_nodelay(sockfd);
            (void)usbip_net_set_keepalive(sockfd);
            // Comes before the connect because the binding has to steer the route of the attempt.
            // A failure here is not fatal.
            if (bindInterface)
                (void)usbip_net_bind_network_interface(sockfd, ifname);
            if (connect_timeout(sockfd, address->ai_addr, address->ai_addrlen, USBIP_CONNECT_TIMEOUT_S) == 0)
                break;
            ::close(sockfd);
            // Without the reset, a failure on the last address would return a descriptor that is
            // already closed.
            sockfd = -1;
        }
        ::freeaddrinfo(results);
        return sockfd >= 0 ? sockfd : EAI_SYSTEM;
    }

}  // extern "C"
