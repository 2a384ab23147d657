#pragma once
// The node's HTTP/1.1 server: it listens on one address and port, parses requests and hands
// each one to the handler it was made with (the Node API router), then writes the handler's
// response. No Beast or Asio type shows here: they stay in NmosHttpServer.cpp.
//
// Limits: request header HEADER_LIMIT bytes (larger: 431), body BODY_LIMIT bytes (larger: 413),
// CONNECTION_LIMIT connections at once (a connection beyond it is closed at once, unread), and
// IDLE_TIMEOUT_MS per request: a connection that has not sent a whole request and taken the
// whole response within it after its previous one (or its opening) is closed. A request that
// does not parse: 400, and the connection is closed; so it is after 413 and 431. Error bodies and
// headers come from NmosNodeApi::Error.
//
// Threads: socket I/O runs on one thread of the server ("QVL-NmosHttp"), which also calls the
// handler; the idle time-outs run on an XP::CSchedule of the server ("QVL-NmosHttpTmr"), so the
// XP manual clock drives them. Start, Stop and the readers may be called from any thread; the
// handler must not call Stop.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "nmos/NmosHttpMessage.h"
#include "xp/CUncopyable.h"

namespace Nmos
{

class NmosHttpServer : private XP::CUncopyable
{
public:
    using Handler_t = std::function<HttpResponse_t(const HttpRequest_t&)>;

    static constexpr size_t HEADER_LIMIT = 8 * 1024;
    static constexpr size_t BODY_LIMIT = 64 * 1024;
    static constexpr size_t CONNECTION_LIMIT = 32;
    static constexpr uint32_t IDLE_TIMEOUT_MS = 30000;

    explicit NmosHttpServer(Handler_t handler);
    // Stops listening and closes every connection.
    ~NmosHttpServer();

    // Listens on address ("0.0.0.0", "127.0.0.1") and port (0: any free port); a server already
    // listening is stopped first. False, with one error line, when the port cannot be had.
    [[nodiscard]] bool Start(const std::string& address, uint16_t port);
    // Closes the listener and every connection; returns once they are closed.
    void Stop();

    // The port listened on; 0 when not listening.
    uint16_t Port() const;
    // Open connections; each counted has its time-out running.
    size_t ConnectionCount() const;

    struct Running_t;

private:
    Handler_t m_Handler;
    mutable std::mutex m_Mutex;            // guards m_Running (Start, Stop and the readers)
    std::shared_ptr<Running_t> m_Running;  // the listener, its connections and I/O thread
    struct Timers_t;
    std::unique_ptr<Timers_t> m_Timers;  // the schedule of the time-outs and its thread
};

}  // namespace Nmos
