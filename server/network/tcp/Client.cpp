/*
 * Joins one socket, a receive loop and a send loop into a connection. startListen hands both loops
 * the same descriptor; received chunks and the end of the stream pass through publishEvent to the
 * handler, while send only queues bytes for the writer. close ends both loops before it releases
 * the descriptor.
 */
#include "network/tcp/Client.h"

#include <sys/socket.h>

#include <algorithm>

#include "xp/CClock.h"

Client::Client(int fileDescriptor)
{
    m_SockFd.set(fileDescriptor);
}

Client::~Client()
{
    (void)close();
}

void Client::startListen()
{
    // Set before either thread runs, so lastActivityNs counts from the start.
    m_LastReceivedNs = XP::CClock::NowNs();
    m_SendThread.start(m_SockFd);
    m_ReceiveThread.start(
        m_SockFd, m_IsConnected,
        [this](const char* data, size_t size)
        {
            m_LastReceivedNs = XP::CClock::NowNs();
            publishEvent(ClientEvent::INCOMING_MSG, std::string(data, size));
        },
        [this](ReceiveLoop::End_e end, int error)
        {
            publishEvent(ClientEvent::DISCONNECTED, end == ReceiveLoop::CLOSED_BY_PEER
                                                        ? "Client closed connection"
                                                        : pipe_ret_t::failureFromErrno(error).message());
        });
}

int64_t Client::lastActivityNs() const
{
    // The later direction wins: received at 5 s and written at 8 s gives 8 s.
    return std::max<int64_t>(m_LastReceivedNs, m_SendThread.lastWrittenNs());
}

bool Client::shutDown()
{
    if (m_ShutDown || !m_SockFd.isValid())
    {
        return false;
    }
    // The connected flag stays set, unlike in close, so the receive loop still reports the end.
    m_ShutDown = true;
    ::shutdown(m_SockFd.get(), SHUT_RDWR);
    return true;
}

SendLoop::Push_e Client::send(const char* msg, size_t size, int& error)
{
    return m_SendThread.push(msg, size, error);
}

pipe_ret_t Client::close()
{
    // The writer first: what was sent just before the close still goes out.
    m_SendThread.stop();
    terminateReceiveThread();
    return m_SockFd.close();
}

void Client::terminateReceiveThread()
{
    setConnected(false);
    m_ReceiveThread.stop();
}

void Client::publishEvent(ClientEvent event, const std::string& msg)
{
    if (m_EventsHandler)
    {
        m_EventsHandler(*this, event, msg);
    }
}
