#pragma once
// One socket descriptor of the TCP connection library, -1 while it holds none. Its owner
// (Client, TcpServer, TcpClient) decides when to close it; close() lets go of the number at
// once, so no descriptor is closed or written twice.

#include <cstddef>

#include "network/tcp/pipe_ret_t.h"

class FileDescriptor
{
public:
    static constexpr int NONE = -1;

    int get() const { return m_Fd; }
    void set(int fd) { m_Fd = fd; }
    bool isValid() const { return m_Fd >= 0; }

    // One system send of the whole buffer: a refused send gives the system's error text, a
    // short one "Only %lu bytes out of %lu was sent to client". A peer that reset the
    // connection gives a failure, never a broken-pipe signal. Nothing is sent without a
    // descriptor.
    pipe_ret_t send(const char* msg, size_t size) const;

    // Closes the descriptor and holds none afterwards, also when the system close reports an
    // error (Linux has released the number then too); that error is returned. Success when
    // there is none to close.
    pipe_ret_t close();

private:
    int m_Fd = NONE;
};
