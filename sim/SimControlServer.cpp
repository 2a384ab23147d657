/*
 * Serves JSON requests, one per line, on a Unix socket from a single background thread. Start
 * binds the socket and launches Run, which polls a wake descriptor, the listening socket and the
 * clients, cuts the received bytes into lines and sends back what Answer makes of each through the
 * handler. Since one thread does it all, requests of different clients never overlap, and a slow
 * handler holds up everyone. Stop wakes the thread, joins it and only then closes the shared
 * descriptors.
 */
#include "sim/SimControlServer.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <nlohmann/json.hpp>

#include <log4cpp/Category.hh>

namespace
{
log4cpp::Category& ControlServerLog()
{
    return log4cpp::Category::getInstance("qvl.sim.SimControlServer");
}

// Owned by Run: the descriptor is closed there, and buffer holds received bytes that do not yet
// form a whole line.
struct Client
{
    int fd;
    std::string buffer;
};

// Replies are small and the peer is a local test: a peer that does not read is dropped
// rather than allowed to stall the board.
bool SendAll(int fd, const std::string& text)
{
    size_t sent = 0;
    while (sent < text.size())
    {
        // MSG_DONTWAIT turns a full send buffer into an error, which ends the loop with false;
        // MSG_NOSIGNAL does the same for a closed peer instead of raising SIGPIPE.
        const ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}
}  // namespace

SimControlServer::SimControlServer(std::string socketPath, Handler handler)
    : m_path(std::move(socketPath)), m_handler(std::move(handler))
{
}

SimControlServer::~SimControlServer()
{
    // Destroying a std::thread that is still joinable would terminate the process.
    Stop();
}

bool SimControlServer::Start()
{
    if (m_thread.joinable())
        return true;
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    if (m_path.size() >= sizeof(address.sun_path))
    {
        ControlServerLog().error("Start(): socket path %s is longer than %zu bytes", m_path.c_str(),
                                 sizeof(address.sun_path) - 1);
        return false;
    }
    std::memcpy(address.sun_path, m_path.c_str(), m_path.size() + 1);

    // A socket left by a board that was killed is stale; anything else in the way is not ours.
    struct stat info = {};
    // lstat looks at the path itself, so a symbolic link is refused even when it points to a
    // socket.
    if (::lstat(m_path.c_str(), &info) == 0)
    {
        if (!S_ISSOCK(info.st_mode) || ::unlink(m_path.c_str()) != 0)
        {
            ControlServerLog().error("Start(): %s exists and is not a removable socket", m_path.c_str());
            return false;
        }
    }
    m_listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    m_wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // The mode is set between bind and listen, so it is in place before a client can connect.
    if (m_listenFd < 0 || m_wakeFd < 0 ||
        ::bind(m_listenFd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
        ::chmod(m_path.c_str(), 0600) != 0 || ::listen(m_listenFd, static_cast<int>(kMaxClients)) != 0)
    {
        ControlServerLog().error("Start(): cannot listen on %s: %s", m_path.c_str(), std::strerror(errno));
        Stop();
        return false;
    }
    // Launched last, because Run reads both descriptors without a lock.
    m_thread = std::thread(&SimControlServer::Run, this);
    ControlServerLog().info("Start(): listening on %s", m_path.c_str());
    return true;
}

// Must not be called from the handler, which runs on the very thread joined here. Repeated calls
// do nothing, as the descriptors are reset to -1; Start also uses this to clean up when it fails.
void SimControlServer::Stop()
{
    if (m_thread.joinable())
    {
        ::eventfd_write(m_wakeFd, 1);
        m_thread.join();
        ::unlink(m_path.c_str());
    }
    if (m_listenFd >= 0)
        ::close(m_listenFd);
    if (m_wakeFd >= 0)
        ::close(m_wakeFd);
    m_listenFd = -1;
    m_wakeFd = -1;
}

std::string SimControlServer::Answer(const std::string& line)
{
    nlohmann::json reply;
    const nlohmann::json request = nlohmann::json::parse(line, nullptr, false);
    if (request.is_discarded() || !request.is_object())
        reply = {{"ok", false}, {"error", "a request is one JSON object per line"}};
    else
    {
        // An exception leaving the thread function would end the process, so it becomes an error
        // reply instead.
        try
        {
            reply = m_handler(request);
        }
        catch (const std::exception& e)
        {
            reply = {{"ok", false}, {"error", std::string("request failed: ") + e.what()}};
        }
    }
    // Replace, not throw, on bytes that are not UTF-8 (a model echoing raw text).
    return reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

void SimControlServer::Run()
{
    std::vector<Client> clients;
    std::vector<pollfd> fds;
    for (;;)
    {
        // Rebuilt each round with fixed slots: 0 is the wake descriptor, 1 the listener, and
        // client i sits at i + 2.
        fds.clear();
        fds.push_back({m_wakeFd, POLLIN, 0});
        fds.push_back({m_listenFd, POLLIN, 0});
        for (const auto& client : clients)
            fds.push_back({client.fd, POLLIN, 0});
        if (::poll(fds.data(), fds.size(), -1) < 0)
        {
            if (errno == EINTR)
                continue;
            ControlServerLog().error("Run(): poll failed: %s", std::strerror(errno));
            break;
        }
        if (fds[0].revents != 0)
            break;
        // Clients first, by their poll slot, before the list changes.
        std::vector<bool> drop(clients.size(), false);
        for (size_t i = 0; i < clients.size(); ++i)
        {
            if (fds[i + 2].revents == 0)
                continue;
            Client& client = clients[i];
            char chunk[4096];
            const ssize_t n = ::recv(client.fd, chunk, sizeof(chunk), 0);
            if (n <= 0)
            {
                // 0 means the peer has closed; an interrupted call keeps the client for the next
                // round.
                drop[i] = !(n < 0 && errno == EINTR);
                continue;
            }
            client.buffer.append(chunk, static_cast<size_t>(n));
            size_t start = 0;
            // With "a\nb\nc" buffered, this answers "a" and "b" and leaves start at 4, so the
            // erase below keeps only "c" until its newline comes.
            for (size_t end; !drop[i] && (end = client.buffer.find('\n', start)) != std::string::npos;
                 start = end + 1)
            {
                if (end - start > kMaxLine)
                    break;  // answered and closed below, like a line that never ends
                const std::string line = client.buffer.substr(start, end - start);
                if (line.find_first_not_of(" \t\r") == std::string::npos)
                    continue;
                drop[i] = !SendAll(client.fd, Answer(line));
            }
            client.buffer.erase(0, start);
            // Catches both an unfinished line that has grown too long and a complete one that
            // stopped the loop above, since start still points at its beginning.
            if (!drop[i] && client.buffer.size() > kMaxLine)
            {
                ControlServerLog().warn("Run(): request above %zu bytes, connection closed", kMaxLine);
                // The newline is a separate ordinary literal because a raw string would send a
                // backslash and an n.
                SendAll(client.fd, R"({"ok":false,"error":"request too long"})"
                                   "\n");
                drop[i] = true;
            }
        }
        // Going backwards, an erase shifts only entries already visited, so drop[i] keeps matching
        // clients[i].
        for (size_t i = clients.size(); i-- > 0;)
        {
            if (drop[i])
            {
                ::close(clients[i].fd);
                clients.erase(clients.begin() + static_cast<std::ptrdiff_t>(i));
            }
        }
        // Accepting comes after the drops, so places freed in this round count towards the limit,
        // and the new client is first polled in the next one.
        if (fds[1].revents != 0)
        {
            const int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0 && clients.size() >= kMaxClients)
            {
                ControlServerLog().warn("Run(): more than %zu clients, connection refused", kMaxClients);
                SendAll(fd, R"({"ok":false,"error":"too many clients"})"
                            "\n");
                ::close(fd);
            }
            else if (fd >= 0)
                clients.push_back({fd, std::string()});
        }
    }
    for (const auto& client : clients)
        ::close(client.fd);
}
