#include "network/tcp/SendLoop.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <log4cpp/Category.hh>

#include "xp/CClock.h"

namespace
{

// How long one wait for room in the socket runs before the stop request is looked at again;
// a shut-down socket ends the wait at once.
constexpr int WRITE_WAIT_MS = 1000;

}  // namespace

SendLoop::~SendLoop()
{
    stop();
}

pipe_ret_t SendLoop::Outcome(Push_e push, int error, size_t size, const std::string& peer,
                             log4cpp::Category& log, const char* function)
{
    switch (push)
    {
        case QUEUED:
            return pipe_ret_t::success();
        case FULL:
            log.warn("%s(): %s reads too slowly: bytes for it are dropped until it reads again", function,
                     peer.c_str());
            break;
        case STILL_FULL:
            break;
        case STALLED:
            log.error("%s(): %s dropped: its send queue stayed full for %lld ms", function, peer.c_str(),
                      static_cast<long long>(STALL_LIMIT_MS));
            return pipe_ret_t::failure(peer + " dropped: it stopped reading");
        case GIVEN_UP:
            // A connection that failed says why, as a send of its own would have.
            return error != 0 ? pipe_ret_t::failureFromErrno(error) : pipe_ret_t::failure(peer + " is not connected");
    }
    return pipe_ret_t::failure("send queue of " + peer + " is full: " + std::to_string(size) + " bytes dropped");
}

void SendLoop::start(const FileDescriptor& fd)
{
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Queue.clear();
        m_FullSinceNs = -1;
        m_GivenUp = false;
        m_WriteError = 0;
        m_Stop = false;
    }
    m_Fd = &fd;
    // Without it a stop waits for the writer's wait slice to end; nothing else depends on it.
    m_Wake.set(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    m_Thread = std::make_unique<std::thread>(&SendLoop::run, this);
}

SendLoop::Push_e SendLoop::push(const char* data, size_t size, int& error)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    error = m_WriteError;
    if (m_GivenUp || m_Stop)
    {
        return GIVEN_UP;
    }
    if (m_Queue.size() + size <= QUEUE_BYTES)
    {
        m_Queue.append(data, size);
        m_FullSinceNs = -1;
        m_Cv.notify_all();
        return QUEUED;
    }
    const int64_t now = XP::CClock::NowNs();
    if (m_FullSinceNs < 0)
    {
        m_FullSinceNs = now;
        return FULL;
    }
    if (now - m_FullSinceNs < STALL_LIMIT_MS * 1000000)
    {
        return STILL_FULL;
    }
    // The receive thread sees the end of the stream and reports it; the writer's wait ends.
    m_GivenUp = true;
    m_Queue.clear();
    if (m_Fd != nullptr && m_Fd->isValid())
    {
        ::shutdown(m_Fd->get(), SHUT_RDWR);
    }
    return STALLED;
}

void SendLoop::stop()
{
    if (!m_Thread)
    {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Stop = true;
    }
    m_Cv.notify_all();
    // Ends a writer's wait for room at once.
    const uint64_t one = 1;
    static_cast<void>(::write(m_Wake.get(), &one, sizeof(one)));
    m_Thread->join();
    m_Thread.reset();
    static_cast<void>(m_Wake.close());
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Queue.clear();
}

void SendLoop::run()
{
    std::string chunk;
    for (;;)
    {
        {
            std::unique_lock<std::mutex> lock(m_Mutex);
            m_Cv.wait(lock, [this] { return m_Stop || m_GivenUp || !m_Queue.empty(); });
            if (m_GivenUp)
            {
                return;
            }
            if (m_Stop)
            {
                // What was sent just before a close (a last word to the peer) still goes, as
                // far as the socket takes it without waiting.
                drain();
                return;
            }
            chunk.assign(m_Queue, 0, std::min(m_Queue.size(), WRITE_SLICE));
        }
        int error = 0;
        const bool written = write(chunk, error);
        std::lock_guard<std::mutex> lock(m_Mutex);
        if (!written)
        {
            // A reset or shut-down connection: its receive thread reports the end.
            m_GivenUp = true;
            m_WriteError = error;
            m_Queue.clear();
            return;
        }
        // stop() may have emptied the queue meanwhile.
        m_Queue.erase(0, std::min(chunk.size(), m_Queue.size()));
        m_FullSinceNs = -1;  // the peer reads
    }
}

bool SendLoop::write(const std::string& chunk, int& error)
{
    size_t sent = 0;
    while (sent < chunk.size())
    {
        const ssize_t n =
            ::send(m_Fd->get(), chunk.data() + sent, chunk.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0)
        {
            sent += static_cast<size_t>(n);
            m_LastWrittenNs = XP::CClock::NowNs();
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
        {
            error = errno;
            return false;
        }
        pollfd entries[2] = {{m_Fd->get(), POLLOUT, 0}, {m_Wake.get(), POLLIN, 0}};
        static_cast<void>(::poll(entries, m_Wake.isValid() ? 2 : 1, WRITE_WAIT_MS));
        std::lock_guard<std::mutex> lock(m_Mutex);
        if (m_Stop || m_GivenUp)
        {
            return false;
        }
    }
    return true;
}

void SendLoop::drain()
{
    // Called with m_Mutex held, by the writer only: nothing else writes the socket meanwhile.
    size_t sent = 0;
    while (sent < m_Queue.size())
    {
        const ssize_t n =
            ::send(m_Fd->get(), m_Queue.data() + sent, m_Queue.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n <= 0)
        {
            break;
        }
        sent += static_cast<size_t>(n);
    }
    m_Queue.clear();
}
