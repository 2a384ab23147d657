#pragma once
// The data-model server's client socket: a Unix-domain stream socket, mode 0660, served by
// one thread with poll(). Each connection is bounded: a message above the size limit, a
// malformed message, a partial message that stalls, a connection that never says anything
// and a reader that lets its pending output grow past the limit close that connection only.
// Requests are answered in order on the socket thread; change events of watches are posted
// from any thread (PostEvent) and written out by the socket thread in posting order.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "csfproto/CFrameReader.h"
#include "csfserver/ICsfRequestHandler.h"
#include "xp/CThread.h"

namespace log4cpp
{
class Category;
}

namespace CSF
{

class CSocketServer
{
public:
    struct Limits
    {
        size_t maxClients = 128;
        // A connection that has not completed a request, or a message begun and not finished.
        int silentTimeoutMs = 5000;
        // Output queued for a connection that does not read it.
        size_t maxPendingOutput = 8 * 1024 * 1024;
    };

    CSocketServer(const std::string& socketPath, ICsfRequestHandler& handler, const Limits& limits);
    ~CSocketServer();
    CSocketServer(const CSocketServer&) = delete;
    CSocketServer& operator=(const CSocketServer&) = delete;

    // Creates the socket (its folder too), refuses when a live server already answers on the
    // path, and starts the thread. False with one log line on failure.
    [[nodiscard]] bool Start();
    // Closes every connection and removes the socket. Also done by the destructor.
    void Stop();

    // Queues an event for a session; false when the session is gone. Any thread.
    [[nodiscard]] bool PostEvent(uint64_t session, const CsfEvent& event);

    size_t ClientCount() const;
    const std::string& SocketPath() const { return m_SocketPath; }

private:
    struct CSession
    {
        int fd = -1;
        CsfPeer peer;
        CFrameReader reader{CCsfProtocol::MAX_MESSAGE};
        std::string output;
        size_t outputStart = 0;
        bool spoken = false;  // completed at least one request
        bool closing = false;
        std::chrono::steady_clock::time_point lastActivity;
        std::chrono::steady_clock::time_point partialSince;
    };

    [[nodiscard]] bool Loop();
    void AcceptAll();
    [[nodiscard]] bool MakeRoom();
    void ReadFrom(CSession& session);
    void WriteTo(CSession& session);
    void Queue(CSession& session, const std::string& frame);
    void CloseSession(uint64_t id, const char* reason);
    void DrainOutbox();
    void CheckTimeouts();
    void Wake();
    [[nodiscard]] bool FillPeer(int fd, CsfPeer& peer);

    log4cpp::Category& m_Log;
    std::string m_SocketPath;
    ICsfRequestHandler& m_Handler;
    Limits m_Limits;
    int m_ListenFd = -1;
    int m_WakeFd = -1;
    bool m_Stopping = false;  // socket thread only, set through the wake fd
    uint64_t m_NextSession = 1;
    std::map<uint64_t, std::unique_ptr<CSession>> m_Sessions;  // socket thread only

    // Events posted from other threads, by session, in posting order.
    mutable std::mutex m_OutboxMutex;
    std::map<uint64_t, std::deque<std::string>> m_Outbox;
    size_t m_SessionCount = 0;  // mirror of m_Sessions.size() for other threads
    bool m_StopRequested = false;

    XP::CThread m_Thread;
};

}  // namespace CSF
