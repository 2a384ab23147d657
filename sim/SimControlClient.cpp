/*
 * Sends requests to a board's control socket, one JSON object per line, and reads one line back
 * for each. Connect leaves a connected descriptor in m_fd, Request sends on it and gathers bytes
 * in m_buffer up to a newline, and Call reduces the reply to its "ok". After a failed send or a
 * missing reply the connection is closed, and the caller must connect again.
 */
#include "sim/SimControlClient.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include <log4cpp/Category.hh>

#include "sim/SimBoard.h"

namespace
{
log4cpp::Category& ControlClientLog()
{
    return log4cpp::Category::getInstance("qvl.sim.SimControlClient");
}

// Real time on purpose: this waits for another process, which the manual clock cannot drive.
using Clock = std::chrono::steady_clock;

// Clamped at 0 because poll takes a negative timeout as no limit. Part milliseconds are cut off,
// so 0.9 ms left counts as 0.
int RemainingMs(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}
}  // namespace

SimControlClient::~SimControlClient()
{
    Close();
}

std::string SimControlClient::SocketPath(const std::string& root)
{
    // "/srv/b//" becomes "/srv/b/run/quorvale-sim.sock"; a root of "/" is dropped whole, which
    // avoids a double slash.
    std::string path = root;
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return (path == "/" ? std::string() : path) + SimBoard::kControlSocketPath;
}

bool SimControlClient::Connect(const std::string& socketPath, int timeoutMs)
{
    Close();
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    // The path needs one byte to spare for its terminating null.
    if (socketPath.size() >= sizeof(address.sun_path))
    {
        ControlClientLog().error("Connect(): socket path %s too long", socketPath.c_str());
        return false;
    }
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;)
    {
        // Each try takes a new socket, as one whose connect failed cannot be relied on again. A
        // timeoutMs of 0 gives a single try.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            break;
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0)
        {
            m_fd = fd;
            return true;
        }
        ::close(fd);
        if (RemainingMs(deadline) == 0)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ControlClientLog().error("Connect(): cannot connect to %s: %s", socketPath.c_str(), std::strerror(errno));
    return false;
}

void SimControlClient::Close()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
    m_buffer.clear();
}

bool SimControlClient::Request(const nlohmann::json& request, nlohmann::json& reply, int timeoutMs)
{
    if (m_fd < 0)
    {
        ControlClientLog().error("Request(): not connected");
        return false;
    }
    // dump escapes line breaks inside strings, so the only newline is the one that ends the
    // request.
    const std::string line = request.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    for (size_t sent = 0; sent < line.size();)
    {
        const ssize_t n = ::send(m_fd, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
        {
            ControlClientLog().error("Request(): send failed: %s", std::strerror(errno));
            Close();
            return false;
        }
        sent += static_cast<size_t>(n);
    }
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    size_t end;
    while ((end = m_buffer.find('\n')) == std::string::npos)
    {
        pollfd pfd{m_fd, POLLIN, 0};
        const int ready = ::poll(&pfd, 1, RemainingMs(deadline));
        if (ready < 0 && errno == EINTR)
            continue;
        char chunk[4096];
        // A time-out (ready is 0) ends like a closed peer. Closing then keeps a late reply from
        // being read as the answer to the next request.
        const ssize_t n = ready > 0 ? ::recv(m_fd, chunk, sizeof(chunk), 0) : -1;
        if (n <= 0)
        {
            ControlClientLog().error("Request(): no reply to %s", line.substr(0, line.size() - 1).c_str());
            Close();
            return false;
        }
        m_buffer.append(chunk, static_cast<size_t>(n));
    }
    reply = nlohmann::json::parse(m_buffer.substr(0, end), nullptr, false);
    // Bytes past the newline stay buffered for the next call.
    m_buffer.erase(0, end + 1);
    if (reply.is_discarded())
    {
        ControlClientLog().error("Request(): reply is not JSON");
        return false;
    }
    return true;
}

bool SimControlClient::Call(const nlohmann::json& request, nlohmann::json* reply, int timeoutMs)
{
    nlohmann::json answer;
    // is_object comes first because value throws on other JSON types.
    const bool done = Request(request, answer, timeoutMs) && answer.is_object() && answer.value("ok", false);
    if (reply)
        *reply = std::move(answer);
    return done;
}
