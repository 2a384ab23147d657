#pragma once
// Client of the simulation's control socket, for process tests and tools/qvlsim:
//
//   SimControlClient sim;
//   ASSERT_TRUE(sim.ConnectRoot(boardRoot, 5000));   // waits for the daemon's board
//   nlohmann::json reply;
//   sim.Request({{"op", "uio.pulse"}, {"device", "/dev/uio4"}}, reply);

#include <string>

#include <nlohmann/json.hpp>

#include "xp/CUncopyable.h"

class SimControlClient : private XP::CUncopyable
{
public:
    SimControlClient() = default;
    ~SimControlClient();

    // The socket of the board at root (a host path).
    static std::string SocketPath(const std::string& root);

    // Connects, retrying until the socket accepts or timeoutMs ends (a daemon starting
    // up opens it a little after its process starts). False (one log line) on time-out.
    [[nodiscard]] bool Connect(const std::string& socketPath, int timeoutMs = 0);
    [[nodiscard]] bool ConnectRoot(const std::string& root, int timeoutMs = 0)
    {
        return Connect(SocketPath(root), timeoutMs);
    }
    void Close();
    bool IsConnected() const { return m_fd >= 0; }

    // Sends one request and waits up to timeoutMs for its reply line. False (one log line)
    // when the connection fails, the time ends or the reply is not JSON; true with the
    // board's reply otherwise, whose "ok" tells whether the request succeeded.
    [[nodiscard]] bool Request(const nlohmann::json& request, nlohmann::json& reply, int timeoutMs = 5000);

    // Request, then true only when the reply says "ok".
    [[nodiscard]] bool Call(const nlohmann::json& request, nlohmann::json* reply = nullptr,
                            int timeoutMs = 5000);

private:
    int m_fd = -1;
    std::string m_buffer;
};
