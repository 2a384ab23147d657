/*
 * Decides whether an interface may carry simulated traffic and makes UDP sockets tied to one. The
 * two steps are separate: Open does not ask MaySendOn, so the caller has to do so first. In Open,
 * failing to make the socket or tie it to the interface is fatal, while the type of service and
 * the source address and port are best effort.
 */
#include "sim/models/SimPortSocket.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <log4cpp/Category.hh>

#include "xp/CHostPolicy.h"

bool SimPortSocket::MaySendOn(const std::string& interface)
{
    // A fresh policy object limited to loopback, so the answer does not depend on settings made
    // elsewhere.
    XP::CHostPolicy hardware;
    hardware.loopbackOnly = true;
    return !interface.empty() && hardware.MaySendOn(interface);
}

int SimPortSocket::Open(const std::string& interface, uint32_t srcIp, uint32_t srcPort, uint32_t tos,
                        log4cpp::Category& log, const std::string& what)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
    {
        log.error("Open(): %s: socket: %s", what.c_str(), std::strerror(errno));
        return -1;
    }
    // Out of the port's interface only. Without the privilege to bind to it, loopback still
    // keeps to "lo": the kernel routes 127/8 nowhere else.
    if (::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, interface.c_str(),
                     static_cast<socklen_t>(interface.size())) != 0 &&
        interface != "lo")
    {
        log.error("Open(): %s: cannot bind to %s: %s", what.c_str(), interface.c_str(), std::strerror(errno));
        ::close(fd);
        return -1;
    }
    const int typeOfService = static_cast<int>(tos);
    static_cast<void>(::setsockopt(fd, IPPROTO_IP, IP_TOS, &typeOfService, sizeof(typeOfService)));
    const int reuse = 1;
    // Has to be set before bind, where it takes effect; it lets several UDP sockets that set it
    // share a source port.
    static_cast<void>(::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof(reuse)));
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(static_cast<uint16_t>(srcPort));
    local.sin_addr.s_addr = htonl(srcIp);
    // The source address only where it is one of this host's; else any.
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0)
    {
        local.sin_addr.s_addr = htonl(INADDR_ANY);
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0)
        {
            // The socket is still returned; the kernel gives an unbound UDP socket a port when it
            // first sends.
            log.warn("Open(): %s: source port %u taken, any port used", what.c_str(), srcPort);
        }
    }
    return fd;
}
