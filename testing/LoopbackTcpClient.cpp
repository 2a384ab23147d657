/*
 * Drives one blocking TCP connection to a loopback server. The constructor connects and records
 * the result, and the read methods then wait with poll() before recv(), so a silent server cannot
 * hang them. Bytes a read method takes off the socket are gone for later calls.
 */
#include "testing/LoopbackTcpClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

LoopbackTcpClient::LoopbackTcpClient(uint16_t port)
{
    m_Fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    m_Connected = m_Fd >= 0 && connect(m_Fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
}

LoopbackTcpClient::~LoopbackTcpClient()
{
    if (m_Fd >= 0)
    {
        close(m_Fd);
    }
}

bool LoopbackTcpClient::Send(const std::string& data)
{
    // MSG_NOSIGNAL turns a write to a closed connection into a false result instead of a SIGPIPE
    // that would end the process.
    return m_Connected &&
           send(m_Fd, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
}

std::string LoopbackTcpClient::ReadToClose(bool& closed, int limitMs)
{
    std::string data;
    closed = false;
    char buffer[4096];
    for (;;)
    {
        // limitMs bounds each wait, not the whole read: data that keeps arriving restarts it.
        pollfd poller{m_Fd, POLLIN, 0};
        if (poll(&poller, 1, limitMs) <= 0)
        {
            return data;
        }
        const ssize_t got = recv(m_Fd, buffer, sizeof(buffer), 0);
        if (got <= 0)
        {
            closed = true;
            return data;
        }
        data.append(buffer, static_cast<size_t>(got));
    }
}

bool LoopbackTcpClient::ClosedNow()
{
    char byte = 0;
    // MSG_PEEK leaves the byte for a later read. Unread data gives 1, so the close shows only once
    // that data has been read.
    const ssize_t got = recv(m_Fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK);
    return got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

long LoopbackTcpClient::ReadHttpBodyLength(int limitMs)
{
    std::string data;
    char buffer[16384];
    size_t headerEnd = std::string::npos;
    long length = -1;
    for (;;)
    {
        // The 4 is the blank line's "\r\n\r\n". With headerEnd 40 and length 100, the response is
        // complete at 144 bytes.
        if (headerEnd != std::string::npos && data.size() >= headerEnd + 4 + static_cast<size_t>(length))
        {
            return length;
        }
        pollfd poller{m_Fd, POLLIN, 0};
        if (poll(&poller, 1, limitMs) <= 0)
        {
            return -1;
        }
        const ssize_t got = recv(m_Fd, buffer, sizeof(buffer), 0);
        if (got <= 0)
        {
            return -1;
        }
        data.append(buffer, static_cast<size_t>(got));
        if (headerEnd == std::string::npos && (headerEnd = data.find("\r\n\r\n")) != std::string::npos)
        {
            const size_t field = data.find("Content-Length: ");
            // A match past the header's end belongs to the body and does not count.
            if (field == std::string::npos || field > headerEnd)
            {
                return -1;
            }
            length = std::atol(data.c_str() + field + 16);
        }
    }
}
