#pragma once
// An IPv4 TCP client of the TCP connection library: connects to one server (optionally with a
// time-out and bound to a network interface), sends bytes, and hands what it receives,
// unframed, to the observers its users subscribed. Shared by the RS-232 bridge and the USB
// control link.
//
// States: closed (built, or after close()) -> connected (connectTo) -> disconnected (the
// receive thread saw the peer close or an error, told the observers and ended; the socket
// stays open until close()) -> closed. A failed connectTo leaves the client closed; users
// reconnect with close() (when needed), then connectTo.
//
// Results: every operation returns a pipe_ret_t. A failed connect names its real cause (the
// system's text: "Connection timed out", "Connection refused", ...), a host that is neither a
// dotted address nor a resolvable name gives "Failed to resolve hostname"; no failed connect
// leaves a descriptor open. On a host whose network is not the process's own
// (XP::CHostPolicy) only loopback servers are connected to, so nothing leaves the machine.
//
// Sends never wait for the server: each connection has a send queue (SendLoop.h) that a writer
// thread empties. A server that stops reading has bytes dropped for it (one log line when a run
// of drops begins) and, once its queue has stayed full for SendLoop::STALL_LIMIT_MS, the
// connection is shut down (one log line), which the receive thread reports to the observers as
// its end; the caller's thread, which reads a serial line or a control link, never stops.
//
// Threads: one receive thread and one writer thread while connected; observers are called on it with the
// observers lock held, so a handler must not subscribe and must not close this client.
// sendMsg may run on any thread, also while the receive thread reads and while another
// thread closes or connects (the socket lock keeps a send off a descriptor being closed, and
// a connect under way holds no lock). connectTo and close are called from one thread at a
// time.

#include <netinet/in.h>

#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include <log4cpp/Category.hh>

#include "network/tcp/FileDescriptor.h"
#include "network/tcp/ReceiveLoop.h"
#include "network/tcp/SendLoop.h"
#include "network/tcp/client_observer_t.h"
#include "network/tcp/pipe_ret_t.h"

class TcpClient
{
public:
    TcpClient();
    // close(), its result ignored.
    ~TcpClient();
    TcpClient(const TcpClient&) = delete;
    TcpClient& operator=(const TcpClient&) = delete;

    // Appends a copy.
    void subscribe(const client_observer_t& observer);

    // Connects to host (dotted address or name) and port. timeout: whole seconds, 0 for a
    // plain blocking connect. interfaceName: the network interface the connection is bound to
    // (SO_BINDTODEVICE), empty for none. Only on a closed client.
    pipe_ret_t connectTo(const std::string& address, int port, unsigned timeout = 0,
                         const std::string& interfaceName = "");
    // Queues the whole buffer for the writer, or drops it whole when the queue has no room (a
    // failure that says so); "client is not connected" on a closed client. A peer that reset
    // the connection gives a failure, never a broken-pipe signal.
    pipe_ret_t sendMsg(const char* msg, size_t size);
    // Stops the receive thread (at once), writes what is queued as far as the socket takes it
    // without waiting, and closes the socket; "client is already closed" on
    // a closed client.
    pipe_ret_t close();

private:
    static pipe_ret_t initializeSocket(FileDescriptor& socket);
    pipe_ret_t setAddress(const std::string& address, int port);
    // 0 when the socket connected within timeout seconds, else the error number of the cause
    // (ETIMEDOUT when nobody answered in time).
    int connect_timeout(const FileDescriptor& socket, unsigned timeout);
    void startReceivingMessages();
    void publishServerMsg(const char* msg, size_t size);
    void publishServerDisconnected(const pipe_ret_t& ret);
    void terminateReceiveThread();

    log4cpp::Category& m_Log;
    std::mutex m_SocketMtx;  // guards m_SockFd and m_SendTask's start and stop against a send
    FileDescriptor m_SockFd;
    SendLoop m_SendTask;  // guarded by m_SocketMtx as above; stopped before m_SockFd closes
    sockaddr_in m_Server{};

    std::mutex m_SubscribersMtx;                   // the observers lock
    std::vector<client_observer_t> m_Subscribers;  // guarded by m_SubscribersMtx

    std::atomic<bool> m_IsConnected{false};
    std::atomic<bool> m_IsClosed{true};
    ReceiveLoop m_ReceiveTask;  // last: it goes first, while what it uses is still there
};
