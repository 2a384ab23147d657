#pragma once
// The simulation's control socket: a Unix stream socket taking one JSON request per line
// and answering each with one JSON line, on a thread of its own. Bounded: at most
// kMaxClients connections (more are refused at once) and kMaxLine bytes per request (a
// longer one is answered with an error and its connection closed). The socket file is
// private to the owner (mode 0600) and removed on Stop.

#include <cstddef>
#include <functional>
#include <string>
#include <thread>

#include <nlohmann/json_fwd.hpp>

#include "xp/CUncopyable.h"

class SimControlServer : private XP::CUncopyable
{
public:
    static constexpr size_t kMaxClients = 8;
    static constexpr size_t kMaxLine = 64 * 1024;

    // Called on the socket's thread; must not throw (a throw is answered as an error).
    using Handler = std::function<nlohmann::json(const nlohmann::json& request)>;

    // socketPath is a host path.
    SimControlServer(std::string socketPath, Handler handler);
    ~SimControlServer();

    // False (one log line) when the socket cannot be made (path too long, a non-socket
    // file in the way, bind failure).
    [[nodiscard]] bool Start();
    void Stop();

    const std::string& Path() const { return m_path; }

private:
    void Run();
    std::string Answer(const std::string& line);

    const std::string m_path;
    const Handler m_handler;
    int m_listenFd = -1;
    int m_wakeFd = -1;
    std::thread m_thread;
};
