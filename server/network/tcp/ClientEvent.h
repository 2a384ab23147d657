#pragma once
// What a connection accepted by a TcpServer reports to the server's dispatch.

enum class ClientEvent
{
    DISCONNECTED = 0,  // the peer closed the connection or a receive failed
    INCOMING_MSG = 1,  // bytes arrived
};
