/*
 * Collects UDP datagrams on a loopback socket whose port the kernel picks. The constructor binds
 * and stores that port for senders, and Take() later empties the socket's queue without waiting.
 */
#include "testing/LoopbackReceiver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

LoopbackReceiver::LoopbackReceiver()
{
    m_Fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    EXPECT_GE(m_Fd, 0);
    const int size = 8 << 20;
    (void)::setsockopt(m_Fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    // sin_port stays 0, which asks the kernel for a free port; getsockname then reads back the one
    // it gave.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(m_Fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    socklen_t length = sizeof(address);
    EXPECT_EQ(::getsockname(m_Fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
    m_Port = ntohs(address.sin_port);
}

LoopbackReceiver::~LoopbackReceiver()
{
    if (m_Fd >= 0)
    {
        ::close(m_Fd);
    }
}

std::vector<std::vector<uint8_t>> LoopbackReceiver::Take()
{
    std::vector<std::vector<uint8_t>> packets;
    std::vector<uint8_t> buffer(65536);
    // The socket is non-blocking, so an empty queue gives -1 and ends the loop. An empty datagram
    // gives 0 and is kept as an empty packet.
    for (ssize_t n; m_Fd >= 0 && (n = ::recv(m_Fd, buffer.data(), buffer.size(), 0)) >= 0;)
    {
        packets.emplace_back(buffer.begin(), buffer.begin() + n);
    }
    return packets;
}
