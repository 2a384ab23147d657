#pragma once
// What a user of TcpClient subscribes: the client keeps a copy and calls its handlers on the
// connection's receive thread, with the client's observers lock held (see TcpClient.h).

#include <cstddef>
#include <functional>
#include <string>

#include "network/tcp/pipe_ret_t.h"

struct client_observer_t
{
    // Not consulted by TcpClient (it has one peer); users leave it empty.
    std::string wantedIP;
    // Bytes exactly as one receive returned them (at most 4096); valid only during the call.
    std::function<void(const char* msg, size_t size)> incomingPacketHandler;
    // Always a failure saying why the connection ended ("Server closed connection", or the
    // system's text of the receive error).
    std::function<void(const pipe_ret_t& ret)> disconnectionHandler;
};
