#pragma once
// The receive thread every connection of the TCP connection library runs (Client for accepted
// connections, TcpClient for outgoing ones): it waits for data in one-second slices, receives
// at most 4096 bytes at a time and hands each chunk on, until the connection ends.
//
// Ownership: the connection owns the loop and keeps the descriptor and the connected flag it
// was started with alive and unchanged until stop() returns.
//
// Threads: the handlers run on the loop's thread. start and stop are called by the owner,
// never from inside a handler (stop joins the thread).

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <thread>

#include "network/tcp/FileDescriptor.h"

class ReceiveLoop
{
public:
    static constexpr size_t MAX_PACKET_SIZE = 4096;
    // How long a wait runs before the connected flag is looked at again.
    static constexpr unsigned WAIT_SLICE_SECONDS = 1;

    enum End_e
    {
        CLOSED_BY_PEER,  // the peer ended the stream
        FAILED,          // the wait or a receive failed (error: the error number)
    };
    // A chunk, valid during the call only.
    using ChunkHandler_t = std::function<void(const char* data, size_t size)>;
    // The end of the connection; not called when stop() ended it.
    using EndHandler_t = std::function<void(End_e end, int error)>;

    ReceiveLoop() = default;
    // stop().
    ~ReceiveLoop();
    ReceiveLoop(const ReceiveLoop&) = delete;
    ReceiveLoop& operator=(const ReceiveLoop&) = delete;

    // Sets connected and starts the thread. The loop clears connected when the connection ends.
    void start(const FileDescriptor& fd, std::atomic<bool>& connected, const ChunkHandler_t& onChunk,
               const EndHandler_t& onEnd);
    // Clears connected, shuts the socket down so a wait under way ends at once, and joins the
    // thread; the end is not reported. Nothing when not started.
    void stop();

private:
    void run();

    const FileDescriptor* m_Fd = nullptr;
    std::atomic<bool>* m_Connected = nullptr;
    ChunkHandler_t m_OnChunk;
    EndHandler_t m_OnEnd;
    std::unique_ptr<std::thread> m_Thread;
};
