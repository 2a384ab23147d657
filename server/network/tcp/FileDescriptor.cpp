/*
 * Wraps the system send and close of one descriptor and turns their results into pipe_ret_t
 * values.
 */
#include "network/tcp/FileDescriptor.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

pipe_ret_t FileDescriptor::send(const char* msg, size_t size) const
{
    if (!isValid())
    {
        return pipe_ret_t::failure("client is not connected");
    }
    const ssize_t sent = ::send(m_Fd, msg, size, MSG_NOSIGNAL);
    if (sent < 0)
    {
        return pipe_ret_t::failureFromErrno(errno);
    }
    // A short send counts as a failure although part has gone out: 1000 of 4096 bytes leaves those
    // 1000 with the peer.
    if (static_cast<size_t>(sent) < size)
    {
        char text[96];
        std::snprintf(text, sizeof(text), "Only %lu bytes out of %lu was sent to client",
                      static_cast<unsigned long>(sent), static_cast<unsigned long>(size));
        return pipe_ret_t::failure(text);
    }
    return pipe_ret_t::success();
}

pipe_ret_t FileDescriptor::close()
{
    if (!isValid())
    {
        return pipe_ret_t::success();
    }
    const int closed = ::close(m_Fd);
    // Saved at once, before a later call can overwrite errno.
    const int error = errno;
    m_Fd = NONE;
    return closed == 0 ? pipe_ret_t::success() : pipe_ret_t::failureFromErrno(error);
}
