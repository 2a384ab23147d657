#pragma once
// An IPv4 TCP server of the TCP connection library: listens on a port, accepts connections
// one at a time, owns them (Client.h) and hands what they receive, unframed, to the observers
// its users subscribed. Shared by the RS-232 bridge and the USB control link.
//
// Results: every operation but acceptClient returns a pipe_ret_t. acceptClient returns the
// new connection's descriptor and raises std::runtime_error otherwise: "Timeout waiting for
// client" when a timed wait ended without a connection, the system's error text when the wait
// or the accept failed, and a TcpServer::Refused naming the peer when the connection was
// accepted and closed at once: the server already holds as many live connections as its
// listen backlog, or as many from that address as the per-address limit (so no peer can make
// the process start receive threads without bound), and a TcpServer::Stopped once
// stopAccepting asked a stop. Callers catch them.
//
// Idle peers (setPeerLimits): the dead-client remover shuts down a connection that has sent
// nothing and taken nothing (no byte got into it) for the idle time, on XP's clock; its
// receive thread reports the end to the observers as any end, and the remover drops it. A peer
// that keeps taking what the server sends is never closed for being silent itself.
//
// Listening address: any local address when the network is the process's own (the unit, or a
// network namespace of its own); on a host whose network is not (XP::CHostPolicy), loopback
// only, so nothing outside the machine can reach the server.
//
// Threads: one receive thread per accepted connection and, when asked for at start, a
// dead-client remover that closes and drops ended connections about once a second.
// Observers are called on the receive threads with the observers lock held: a handler must not
// subscribe, must not close the connection whose thread calls it, and (while the remover runs)
// a disconnection handler must not send or close: the remover holds the clients lock while it
// joins the thread of the connection it drops. The clients lock guards the list in accept,
// every send, every close and the remover. acceptClient is called from one thread at a time,
// and never concurrently with close(); stopAccepting may be called from any thread.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <log4cpp/Category.hh>

#include "network/tcp/Client.h"
#include "network/tcp/ClientEvent.h"
#include "network/tcp/FileDescriptor.h"
#include "network/tcp/pipe_ret_t.h"
#include "network/tcp/server_observer_t.h"

class TcpServer
{
public:
    // A connection accepted and closed at once by a limit of the server.
    class Refused : public std::runtime_error
    {
    public:
        using std::runtime_error::runtime_error;
    };
    // An accept ended by stopAccepting.
    class Stopped : public std::runtime_error
    {
    public:
        using std::runtime_error::runtime_error;
    };

    TcpServer();
    // close(), its result ignored.
    ~TcpServer();
    TcpServer(const TcpServer&) = delete;
    TcpServer& operator=(const TcpServer&) = delete;

    // Appends a copy; users subscribe before the first connection can arrive.
    void subscribe(const server_observer_t& observer);

    // Listens on port with the given listen backlog, which is also the most live connections
    // the server holds; removeDeadClientsAutomatically starts the dead-client remover (before
    // the socket exists, so it runs until close() even after a failed start). A failure
    // carries the system's error text and leaves no socket: start may be called again.
    pipe_ret_t start(int port, int maxNumOfClients = 5, bool removeDeadClientsAutomatically = true);

    // Before start: at most perAddress live connections from one address (0: no limit beyond
    // the backlog), and a connection idle for idleCloseMs is shut down (0: never; needs the
    // dead-client remover).
    void setPeerLimits(size_t perAddress, int64_t idleCloseMs);

    // Waits for and accepts one connection (timeout in whole seconds; 0: no limit), starts its
    // receive thread and returns its descriptor with the peer's dotted address and port. The
    // receive thread starts first, so observers may hear of the peer's first bytes before this
    // returns. Raises std::runtime_error (see above).
    int acceptClient(unsigned timeout, std::string& clientIP, unsigned short& clientPort);
    // For a stop: an acceptClient waiting with a time-out, and every later one, ends at once
    // with TcpServer::Stopped, so the thread that accepts can be joined
    // without waiting out its time-out. close() takes the request back (a server started
    // again accepts as before).
    void stopAccepting();

    // Sending never waits for a peer: each connection queues what it is sent, bounded, and a
    // writer thread of its own writes it (SendLoop.h). A peer that reads too slowly loses the
    // buffers that do not fit (one log line when that begins); one whose queue stays full for
    // SendLoop::STALL_LIMIT_MS is dropped with one log line. A send's result is a failure when
    // the buffer did not reach some connection's queue.
    //
    // Queues the buffer for every live connection in list order. A failure does not keep the
    // rest from getting it; the first failure is returned.
    pipe_ret_t sendToAllClients(const char* msg, size_t size);
    // Queues the buffer for every live connection from that address; "client not found" when
    // there is none, else the result of the last one.
    pipe_ret_t sendToClient(const std::string& clientIP, const char* msg, size_t size);

    // Closes and drops the connection with that descriptor; "client not found" when no
    // connection has it. A failed system close is returned and the connection stays listed.
    pipe_ret_t close(int clientFd);
    // Stops the remover, closes every connection, then the listening socket. Calling it again,
    // or on a server never started, closes nothing more and succeeds.
    pipe_ret_t close();

private:
    pipe_ret_t initializeSocket();
    pipe_ret_t bindAddress(int port);
    pipe_ret_t listenToClients(int maxNumOfClients);
    pipe_ret_t waitForClient(unsigned timeout);
    void removeDeadClients();
    // Shuts down the connections idle for the idle time. Clients lock held.
    void shutDownIdleClientsLocked();
    void terminateDeadClientsRemover();
    void clientEventHandler(const Client& client, ClientEvent event, const std::string& msg);
    void publishClientMsg(const Client& client, const std::string& msg);
    void publishClientDisconnected(const std::string& clientIP, uint16_t clientPort, const std::string& msg);
    // One connection's part of a send, under the clients lock; logs where a peer falls behind.
    pipe_ret_t queueSend(const char* function, Client& client, const char* msg, size_t size);

    log4cpp::Category& m_Log;
    FileDescriptor m_SockFd;  // the listening socket
    // An eventfd, made with the server and kept for its life: readable from stopAccepting to
    // close(). Holds none when the system refused one; accepts then wait out their time-out.
    FileDescriptor m_AcceptWake;
    int m_MaxNumOfClients = 0;
    size_t m_MaxPerAddress = 0;  // set before start
    int64_t m_IdleCloseMs = 0;   // set before start

    std::mutex m_ClientsMtx;                         // the clients lock
    std::vector<std::unique_ptr<Client>> m_Clients;  // guarded by m_ClientsMtx

    std::mutex m_SubscribersMtx;                   // the observers lock
    std::vector<server_observer_t> m_Subscribers;  // guarded by m_SubscribersMtx

    std::unique_ptr<std::thread> m_ClientsRemoverThread;  // the starting and closing thread only
    std::mutex m_RemoverMtx;                              // guards the remover's wake-up
    std::condition_variable m_RemoverCv;
    std::atomic<bool> m_StopRemoveClientsTask{false};
};
