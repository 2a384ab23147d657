#pragma once
// A port of 127.0.0.1 that the kernel gave out free a moment ago (bound, read and given back),
// for a server or a sink a test or benchmark starts on it; 0 when no socket could be bound.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

// socketType: SOCK_STREAM for a TCP port, SOCK_DGRAM for a UDP one.
[[nodiscard]] inline uint16_t FreeLoopbackPort(int socketType = SOCK_STREAM)
{
    const int fd = ::socket(AF_INET, socketType, 0);
    if (fd < 0)
    {
        return 0;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    uint16_t port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    {
        port = ntohs(address.sin_port);
    }
    ::close(fd);
    return port;
}
