#pragma once
// One connection accepted by a TcpServer, owned by that server (TcpServer.h).
//
// Its receive thread waits on the socket in one-second slices, receives at most 4096 bytes at
// a time and reports each chunk, and finally the end of the connection, through the events
// handler the server set. A connection closed by its owner (close) ends without a report.
// What the server sends goes through a bounded queue and a writer thread of its own
// (SendLoop.h): a send never waits for the peer.
//
// Threads: the receive thread calls the events handler; the writer thread only writes; every
// other member is called by the owning server under its clients lock. close joins both
// threads, so it must not be called from inside the events handler.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "network/tcp/ClientEvent.h"
#include "network/tcp/FileDescriptor.h"
#include "network/tcp/ReceiveLoop.h"
#include "network/tcp/SendLoop.h"
#include "network/tcp/pipe_ret_t.h"

class Client
{
public:
    using EventsHandler_t = std::function<void(const Client&, ClientEvent, const std::string& msg)>;

    // Takes ownership of the accepted descriptor.
    explicit Client(int fileDescriptor);
    // Closes the connection when close() did not.
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    void setIp(const std::string& ip) { m_Ip = ip; }
    void setPort(uint16_t port) { m_Port = port; }
    void setEventsHandler(const EventsHandler_t& handler) { m_EventsHandler = handler; }

    // Marks the connection connected and starts the receive and writer threads.
    void startListen();

    // Queues the whole buffer for the writer, or drops it for this peer (SendLoop.h says
    // when, and what error holds); never waits for the peer, never raises a broken-pipe signal.
    [[nodiscard]] SendLoop::Push_e send(const char* msg, size_t size, int& error);

    // Stops the receive thread (at once: the socket is shut down first) and the writer, and
    // closes the socket.
    // The descriptor is released even when the system close reports an error; that error is
    // returned.
    pipe_ret_t close();

    // XP clock time of the last sign of life: bytes received from the peer, bytes the writer
    // got into the connection, or the start.
    [[nodiscard]] int64_t lastActivityNs() const;
    // Shuts the socket down, which the receive thread reports as the end of the connection (the
    // server's remover then drops it). True the first time only.
    [[nodiscard]] bool shutDown();

    const std::string& getIp() const { return m_Ip; }
    uint16_t getPort() const { return m_Port; }
    int getSockFd() const { return m_SockFd.get(); }
    bool isConnected() const { return m_IsConnected; }
    void setConnected(bool connected) { m_IsConnected = connected; }

private:
    void publishEvent(ClientEvent event, const std::string& msg);
    void terminateReceiveThread();

    FileDescriptor m_SockFd;
    std::string m_Ip;
    uint16_t m_Port = 0;
    // Cleared by the receive thread at the end of the connection and by close(); whoever
    // clears it first decides whether the end is reported.
    std::atomic<bool> m_IsConnected{false};
    EventsHandler_t m_EventsHandler;
    std::atomic<int64_t> m_LastReceivedNs{-1};  // XP clock; set by start and the receive thread
    bool m_ShutDown = false;                    // the owning server's clients lock
    SendLoop m_SendThread;
    ReceiveLoop m_ReceiveThread;  // last: it goes first, while what it uses is still there
};
