#pragma once
// What a user of TcpServer subscribes: the server keeps a copy and calls its handlers on the
// receive thread of the connection concerned, with the server's observers lock held (see
// TcpServer.h for what a handler must not do there).

#include <cstdint>
#include <functional>
#include <string>

struct server_observer_t
{
    using Handler_t =
        std::function<void(const std::string& clientIP, uint16_t clientPort, const std::string& msg)>;

    // The observer hears only of clients whose dotted address equals it; empty: every client.
    std::string wantedIP;
    // Bytes exactly as one receive returned them (at most 4096, binary kept, no framing).
    Handler_t incomingPacketHandler;
    // The connection ended: "Client closed connection", or the system's text of the error.
    Handler_t disconnectionHandler;
};
