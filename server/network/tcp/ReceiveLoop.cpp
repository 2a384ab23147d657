/*
 * Runs a thread that alternates between waiting for the socket and receiving from it. Chunks
 * follow the stream, not the sender's messages: 5000 bytes sent at once need at least two chunks.
 */
#include "network/tcp/ReceiveLoop.h"

#include <sys/socket.h>

#include <cerrno>

#include "network/tcp/fd_wait.h"

ReceiveLoop::~ReceiveLoop()
{
    stop();
}

void ReceiveLoop::start(const FileDescriptor& fd, std::atomic<bool>& connected, const ChunkHandler_t& onChunk,
                        const EndHandler_t& onEnd)
{
    m_Fd = &fd;
    m_Connected = &connected;
    m_OnChunk = onChunk;
    m_OnEnd = onEnd;
    // Set before the thread exists; otherwise run could find it false and leave at once.
    connected = true;
    m_Thread = std::make_unique<std::thread>(&ReceiveLoop::run, this);
}

void ReceiveLoop::stop()
{
    if (!m_Thread)
    {
        return;
    }
    *m_Connected = false;
    if (m_Fd->isValid())
    {
        ::shutdown(m_Fd->get(), SHUT_RDWR);
    }
    // Needed also when run has already returned by itself, since a finished thread stays joinable.
    m_Thread->join();
    m_Thread.reset();
}

void ReceiveLoop::run()
{
    char buffer[MAX_PACKET_SIZE];
    while (*m_Connected)
    {
        const fd_wait::Result waited = fd_wait::waitFor(*m_Fd, WAIT_SLICE_SECONDS);
        if (waited == fd_wait::TIMEOUT)
        {
            continue;
        }
        // A failed wait takes the same path as a failed receive, with errno as the wait left it.
        const ssize_t received =
            waited == fd_wait::READABLE ? ::recv(m_Fd->get(), buffer, sizeof(buffer), 0) : -1;
        const int error = errno;
        if (received < 0 && error == EINTR)
        {
            continue;
        }
        if (received > 0)
        {
            // Bytes that raced with stop() were received before it: still delivered.
            m_OnChunk(buffer, static_cast<size_t>(received));
            continue;
        }
        // Whoever clears the flag first decides: an end that stop() made is not reported.
        if (m_Connected->exchange(false))
        {
            // A receive of 0 bytes sets no errno, so the error is passed as 0.
            m_OnEnd(received == 0 ? CLOSED_BY_PEER : FAILED, received == 0 ? 0 : error);
        }
        return;
    }
}
