#pragma once
// The data-model server's client socket: a Unix-domain stream socket, mode 0660, owned by the
// group given (the administrators' group), so that its members can connect.
//
// Threads: one socket thread does all input and output with poll() and only cuts the byte stream
// into messages; it never parses one. A pool of workers, one per core to begin with, parses each
// message and answers it when it is a read (get, tables, watch, versions); a write (set,
// row-create, row-remove) is handed to the handler, which may answer it later from a thread of
// its own (the data engine's), so that a worker never waits for a write to be stored. A read
// therefore never waits behind a write. When every worker is held by a slow request and another
// message waits, the pool grows by one, up to maxWorkers, so a read never waits behind another
// connection's slow read either while the cap allows. One request of
// a connection is answered at a time, in the order sent; replies and the change events of
// watches (PostEvent, any thread) leave in the order they were posted, so a watch's reply is
// followed only by the events after it. Replies go out before the change events waiting for other
// connections, so a round trip never waits for a fan-out to every watcher. A small reply posted
// while nothing else is on its way to its connection goes to the socket at once from the thread
// that answered (a write's from the data engine's), so the round trip does not wait for the socket
// thread to wake; the socket thread hears only that the request is done.
//
// Limits: each connection is bounded: a message above the size limit, a malformed message, a
// partial message that stalls, a connection that never says anything and a reader that lets its
// pending output grow past the limit close that connection only. A connection without a watch
// that has been idle for the idle time-out is closed. The connection slots are shared: at the
// cap, hang-ups are taken in first, then the longest-idle connection without a watch and without
// a request under way gives way; one account (uid) holds at most its share of the slots, and past
// it gives up its own longest-idle connection in the same way. The last reservedForAdmins slots
// are for root and administrators (the handler's IsAdminPeer) only: however many plain accounts
// fill theirs, an administrator still gets in. A connection is refused only when no slot can be
// freed so, and then it is told so in a reply (SERVER_FULL) before it is closed.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "csfproto/CFrameReader.h"
#include "csfserver/ICsfRequestHandler.h"
#include "xp/CMessageQueue.h"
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
    // The start of the refusal a connection gets when no slot can be freed for it.
    static constexpr const char* SERVER_FULL = "the server is full";

    struct Limits
    {
        size_t maxClients = 128;
        size_t maxClientsPerUid = 32;
        // Of maxClients, taken only by root and administrators.
        size_t reservedForAdmins = 16;
        // A connection that has not completed a request, or a message begun and not finished.
        int silentTimeoutMs = 5000;
        // A connection without a watch and without a request under way that sends nothing.
        int idleTimeoutMs = 60000;
        // Output queued for a connection that does not read it.
        size_t maxPendingOutput = 8 * 1024 * 1024;
        // Workers that parse requests and answer reads at the start; 0: one per core the process
        // may run on, at least 2.
        size_t workers = 0;
        // The pool grows up to this while every worker is held by a slow request.
        size_t maxWorkers = 32;
    };

    CSocketServer(const std::string& socketPath, ICsfRequestHandler& handler, const Limits& limits);
    ~CSocketServer();
    CSocketServer(const CSocketServer&) = delete;
    CSocketServer& operator=(const CSocketServer&) = delete;

    // The group the socket file gets (before Start); without one it keeps the process's group.
    void SetSocketGroup(gid_t group) { m_Group = group; }
    // Creates the socket (its folder too), refuses when a live server already answers on the
    // path, and starts the threads. False with one log line on failure.
    [[nodiscard]] bool Start();
    // Stops the threads (a request under way is answered first), closes every connection and
    // removes the socket. Also done by the destructor.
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
        bool spoken = false;    // completed at least one request
        bool busy = false;      // a request is being answered
        bool watching = false;  // holds a watch
        bool partial = false;   // a message begun, not finished, since partialSince
        bool closing = false;
        bool admin = false;         // root or an administrator: may take the reserved slots
        bool outboxFlushed = true;  // what the session's Outbox_t::flushed says
        std::chrono::steady_clock::time_point lastActivity;
        std::chrono::steady_clock::time_point partialSince;
    };
    // A message for the workers (body, not parsed yet), then the request parsed from it.
    struct Job_t
    {
        uint64_t session = 0;
        CsfPeer peer;
        std::string body;
        CsfRequest request;
    };
    // What waits to go out to one session, posted by any thread.
    struct Outbox_t
    {
        std::deque<std::string> frames;
        int fd = -1;  // the session's; used by other threads only under m_OutboxMutex
        // The socket thread has sent all it took from frames: a reply posted while frames is
        // empty may go straight to the socket.
        bool flushed = true;
    };
    // The largest reply sent from the answering thread; a larger one waits for the socket thread.
    static constexpr size_t DIRECT_REPLY_MAX = 4096;

    // A request answered: its reply went to the session's outbox.
    struct Done_t
    {
        uint64_t session = 0;
        bool watchStarted = false;
        bool close = false;  // the message was no request: the reply says why, then the session goes
    };

    [[nodiscard]] bool Loop();
    // A worker: parses one message, answers a read, hands a write on.
    [[nodiscard]] bool Serve();
    // Hands a parsed write to the handler, which answers it now or later.
    void Write(const Job_t& job);
    void Answer(const Job_t& job);
    // Sends or queues a reply (SendOrQueueLocked) and marks the session's request done.
    void Finish(uint64_t session, const CsfReply& reply, Done_t done);
    // Under m_OutboxMutex, any thread: sends the frame now when nothing posted before it is still
    // on its way, else (and whatever the socket does not take) adds it to the outbox.
    void SendOrQueueLocked(Outbox_t& outbox, std::string frame);
    // Socket thread: tells the session's outbox whether all taken from it has been sent.
    void PublishFlushed(CSession& session, bool flushed);
    [[nodiscard]] bool StartWorker();
    // Socket thread: one more worker when every worker is held and messages wait.
    void GrowIfHeld();
    void AcceptAll();
    [[nodiscard]] bool MakeRoom(const CsfPeer& peer);
    // Tells a connection that no slot is free and closes it.
    void Refuse(int fd, const CsfPeer& peer);
    void NoticeHangUps();
    void ReadFrom(CSession& session);
    void ProcessFrames(CSession& session);
    void WriteTo(CSession& session);
    void Queue(CSession& session, const std::string& frame);
    void CloseSession(uint64_t id, const char* reason);
    void DrainOutbox();
    // Sends the replies posted so far and lets their sessions go on.
    void SendAnswers();
    // Sends what the session's outbox holds.
    void SendFrames(uint64_t id);
    void CheckTimeouts();
    // Milliseconds until CheckTimeouts has a session to close; -1 while no session can time out.
    [[nodiscard]] int NextTimeoutMs() const;
    void Wake();
    [[nodiscard]] bool FillPeer(int fd, CsfPeer& peer);

    log4cpp::Category& m_Log;
    std::string m_SocketPath;
    ICsfRequestHandler& m_Handler;
    Limits m_Limits;
    gid_t m_Group = static_cast<gid_t>(-1);
    int m_ListenFd = -1;
    int m_WakeFd = -1;
    uint64_t m_NextSession = 1;                                // socket thread only
    std::map<uint64_t, std::unique_ptr<CSession>> m_Sessions;  // socket thread only
    std::set<uint64_t> m_Draining;  // socket thread only: closed with a request under way
    uint64_t m_SentLast = 0;        // socket thread only: the last session DrainOutbox served
    bool m_MoreToSend = false;      // socket thread only: DrainOutbox left frames for the next round

    // Replies and events posted from other threads, by session, in posting order.
    mutable std::mutex m_OutboxMutex;
    std::map<uint64_t, Outbox_t> m_Outbox;      // guarded by m_OutboxMutex
    std::vector<Done_t> m_Done;                 // guarded by m_OutboxMutex
    size_t m_SessionCount = 0;                  // guarded by m_OutboxMutex: mirror of m_Sessions.size()
    bool m_StopRequested = false;               // guarded by m_OutboxMutex
    std::atomic<bool> m_AnswersPending{false};  // m_Done has filled since the socket thread took it
    std::atomic<bool> m_WakePending{false};     // the wake descriptor was written since the last drain

    std::mutex m_EventMutex;       // serialises PostEvent's encoding
    CsfEvent m_LastEvent;          // guarded by m_EventMutex
    std::string m_LastEventFrame;  // guarded by m_EventMutex: m_LastEvent encoded

    std::mutex m_InFlightMutex;
    std::condition_variable m_InFlightDone;
    size_t m_WritesInFlight = 0;  // guarded by m_InFlightMutex: handed to the handler, not answered

    XP::CMessageQueue<Job_t> m_Messages;   // to the workers
    std::atomic<size_t> m_IdleWorkers{0};  // workers waiting for a message or about to take one
    XP::CThread m_Thread;
    // Started by Start, grown by the socket thread, stopped by Stop after the socket thread.
    std::vector<std::unique_ptr<XP::CThread>> m_Workers;
};

}  // namespace CSF
