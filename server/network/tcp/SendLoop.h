#pragma once
// The send side of a connection, accepted by a TcpServer or made by a TcpClient: a bounded queue
// of bytes and a thread that writes it to the socket, so that no sender ever waits for the peer.
// The server's sends run under its clients lock, which accept and the dead-client remover need
// too: a peer that stops reading must cost the others nothing. A client's sends run on the
// thread that reads the serial line or the control link, which must never stop for a far end
// that stopped reading.
//
// What a peer that reads too slowly sees: bytes that do not fit its queue (QUEUE_BYTES) are
// dropped for it, whole sends at a time; when its queue has stayed full for STALL_LIMIT_MS
// (no byte written, no send that fitted), the peer is given up: its socket is shut down,
// which its receive thread reports as the end of the connection, and the server's remover
// then drops it. Measured on XP's clock, so tests run the rule under the manual clock.
//
// Ownership: the connection (Client, TcpClient) owns the loop and keeps the descriptor open until
// stop() has returned. A loop stopped may be started again on a new connection.
//
// Threads: push from the owner's senders (one at a time: the server's clients lock); the
// writer thread; start and stop by the owner. m_Mutex guards the queue and the flags.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "network/tcp/FileDescriptor.h"
#include "network/tcp/pipe_ret_t.h"

namespace log4cpp
{
class Category;
}

class SendLoop
{
public:
    // Room for a few seconds of the fastest serial line and any control-link message.
    static constexpr size_t QUEUE_BYTES = 256 * 1024;
    static constexpr int64_t STALL_LIMIT_MS = 5000;
    // The most bytes one system send is offered.
    static constexpr size_t WRITE_SLICE = 64 * 1024;

    enum Push_e
    {
        QUEUED,      // the bytes wait for the writer
        FULL,        // dropped: the queue has no room; the first drop since bytes last fitted
        STILL_FULL,  // dropped, as the ones before
        STALLED,     // dropped, and the peer given up now: full for STALL_LIMIT_MS
        GIVEN_UP,    // dropped: the peer was given up, or the connection failed, before
    };

    SendLoop() = default;
    // stop().
    ~SendLoop();
    SendLoop(const SendLoop&) = delete;
    SendLoop& operator=(const SendLoop&) = delete;

    // The result of a push of `size` bytes for the sender, as a send would have given it; the
    // first drop of a run and a give-up each get one log line naming `function` and `peer`
    // ("client 10.0.0.5:40000").
    [[nodiscard]] static pipe_ret_t Outcome(Push_e push, int error, size_t size, const std::string& peer,
                                            log4cpp::Category& log, const char* function);

    // Starts the writer on the connection's descriptor, with an empty queue.
    void start(const FileDescriptor& fd);
    // Appends the bytes when they all fit; never waits for the peer. On GIVEN_UP, error is the
    // error number of the write that failed (0 when the peer was given up as stalled).
    [[nodiscard]] Push_e push(const char* data, size_t size, int& error);
    // XP clock time at which the writer last got bytes into the connection; -1: never.
    [[nodiscard]] int64_t lastWrittenNs() const { return m_LastWrittenNs; }
    // Ends the writer at once; what is still queued is written as far as the socket takes it
    // without waiting, the rest dropped. Called before the socket is shut down, so that a last
    // word sent just before a close still reaches the peer. Nothing when not started.
    void stop();

private:
    void run();
    // Writes the chunk whole; false when the connection failed (error: its number) or stop()
    // was asked for (error 0).
    bool write(const std::string& chunk, int& error);
    // At stop: the queue as far as the socket takes it without waiting.
    void drain();

    const FileDescriptor* m_Fd = nullptr;
    FileDescriptor m_Wake;  // eventfd: stop() ends the writer's wait for room
    std::mutex m_Mutex;
    std::condition_variable m_Cv;
    std::string m_Queue;         // guarded by m_Mutex
    int64_t m_FullSinceNs = -1;  // guarded by m_Mutex: XP clock time of the first drop of a run
    bool m_GivenUp = false;      // guarded by m_Mutex: stalled, or the connection failed
    int m_WriteError = 0;        // guarded by m_Mutex: error number of the write that failed
    bool m_Stop = false;         // guarded by m_Mutex
    std::atomic<int64_t> m_LastWrittenNs{-1};
    std::unique_ptr<std::thread> m_Thread;
};
