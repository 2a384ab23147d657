// The one translation unit of the node's server that includes Beast and Asio.
#include "nmos/NmosHttpServer.h"

#include <log4cpp/Category.hh>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <optional>
#include <set>

#include "nmos/NmosAsioThread.h"
#include "nmos/NmosNodeApi.h"
#include "xp/CSchedule.h"
#include "xp/CThread.h"

namespace Nmos
{

namespace
{

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

log4cpp::Category& HttpServerLog()
{
    return log4cpp::Category::getInstance("qvl.nmos.NmosHttpServer");
}

// What a connection reads, at most, after an error response before it closes, so the client
// gets the response instead of a reset for the bytes it is still sending.
constexpr size_t DRAIN_LIMIT = 1024 * 1024;

// Declared ahead because Running_t keeps a set of these connections, while their own code needs
// Running_t complete.
class HttpConnection;

}  // namespace

// The thread is declared after the schedule it runs, so it is destroyed first and the schedule
// outlives it.
struct NmosHttpServer::Timers_t
{
    XP::CSchedule schedule{"QVL-NmosHttpTmr"};
    XP::CThread thread{XP::MakeFunctor(&XP::CSchedule::ProcessSchedule, &schedule), "QVL-NmosHttpTmr"};
};

// One listening period: each Start makes a new one and Stop retires it. The I/O context comes
// first among the members, so it is destroyed after the acceptor and the sockets that use it.
struct NmosHttpServer::Running_t
{
    Running_t(const Handler_t& handlerIn, XP::CSchedule& scheduleIn)
        : handler(handlerIn), schedule(scheduleIn)
    {
    }
    ~Running_t()
    {
        // No thread exists when Start gave up before it got as far as making one.
        if (thread)
        {
            thread->Join();
        }
    }

    asio::io_context io;
    tcp::acceptor acceptor{io};
    std::set<std::shared_ptr<HttpConnection>> connections;  // the I/O thread's only
    // Mirrors connections.size() after each change, so ConnectionCount can read it from other
    // threads without touching the set.
    std::atomic<size_t> connectionCount{0};
    uint16_t port = 0;
    Handler_t handler;
    XP::CSchedule& schedule;
    // Handed to the time-out callbacks. Weak, since a strong pointer to itself would keep the
    // object alive for good.
    std::weak_ptr<Running_t> self;
    // Serialises the time-outs' posts to the I/O thread with Stop, so none is posted once
    // Stop has begun to take the I/O thread down.
    std::mutex timerMutex;
    // Goes to false once and stays there; listening again means a new Running_t.
    bool open = true;  // guarded by timerMutex
    std::optional<NmosAsioThread> thread;
};

namespace
{

// One client's connection, going round ReadRequest, OnRead, Send and OnWrite until an error, a
// time-out or a closing response leads to Finish. Each pending operation holds a shared_ptr to the
// connection, so it outlives its removal from the set until the last handler has run.
class HttpConnection : public std::enable_shared_from_this<HttpConnection>
{
public:
    HttpConnection(tcp::socket socket, NmosHttpServer::Running_t& running)
        : m_Socket(std::move(socket)), m_Running(running)
    {
    }

    // Kept apart from the constructor because shared_from_this works only once a shared_ptr owns
    // the object.
    void Begin() { ReadRequest(); }

    // I/O thread: ends the connection; its pending operations end as aborted.
    void Close()
    {
        m_Timer.Cancel();
        beast::error_code ignored;
        m_Socket.close(ignored);
    }

    // I/O thread: the time-out of that request cycle came.
    void Expire(uint64_t generation)
    {
        // A time-out may already be posted when the next cycle begins. If number 3 arrives after
        // ArmTimer has gone on to 4, it belongs to a finished request and must not end the
        // connection.
        if (generation == m_Generation)
        {
            Finish();
        }
    }

private:
    // A new time-out for the request cycle that starts now.
    void ArmTimer()
    {
        m_Timer.Cancel();
        const uint64_t generation = ++m_Generation;
        // The schedule holds weak pointers, so a waiting time-out keeps neither the connection nor
        // the server alive.
        std::weak_ptr<HttpConnection> weak = weak_from_this();
        std::weak_ptr<NmosHttpServer::Running_t> running = m_Running.self;
        m_Timer = m_Running.schedule.AddEvent(
            [weak, running, generation]
            {
                auto server = running.lock();
                if (!server)
                {
                    return;
                }
                // Held across both the check and the post: either the post comes before Stop
                // clears the flag, or it does not happen.
                std::lock_guard<std::mutex> lock(server->timerMutex);
                if (!server->open)
                {
                    return;
                }
                if (auto connection = weak.lock())
                {
                    // This callback runs on the schedule's thread, while the socket and the set
                    // belong to the I/O thread, hence the post.
                    asio::post(server->io, [connection, generation] { connection->Expire(generation); });
                }
            },
            NmosHttpServer::IDLE_TIMEOUT_MS);
    }

    void ReadRequest()
    {
        ArmTimer();
        // A Beast parser takes one message, so each request gets a new one. m_Buffer is kept, as
        // it may already hold the start of a following request.
        m_Parser.emplace();
        m_Parser->header_limit(NmosHttpServer::HEADER_LIMIT);
        m_Parser->body_limit(NmosHttpServer::BODY_LIMIT);
        http::async_read(m_Socket, m_Buffer, *m_Parser,
                         [self = shared_from_this()](beast::error_code error, size_t)
                         { self->OnRead(error); });
    }

    void OnRead(beast::error_code error)
    {
        if (error)
        {
            // The two limit errors and the parser's other complaints get an answer. A client that
            // closed between requests (end_of_stream) or within one (partial_message) gets none,
            // and neither do socket errors, which have another category.
            if (error == http::error::header_limit)
            {
                SendError(431, "the request header is larger than 8 KiB");
            }
            else if (error == http::error::body_limit)
            {
                SendError(413, "the request body is larger than 64 KiB");
            }
            else if (error.category() == http::make_error_code(http::error::bad_method).category() &&
                     error != http::error::end_of_stream && error != http::error::partial_message)
            {
                SendError(400, "malformed request: " + error.message());
            }
            else
            {
                Finish();  // the client went away, or the connection was closed
            }
            return;
        }
        // Refers into m_Parser, so it is valid until ReadRequest replaces the parser.
        const auto& message = m_Parser->get();
        HttpRequest_t request;
        request.method = std::string(message.method_string());
        request.target = std::string(message.target());
        for (const auto& field : message)
        {
            request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
        }
        request.body = message.body();
        beast::error_code endpointError;
        const auto peer = m_Socket.remote_endpoint(endpointError);
        if (!endpointError)
        {
            request.peerAddress = peer.address().to_string();
        }
        HttpResponse_t response;
        // An exception that got out of here would go up through the I/O context's run loop, which
        // serves all the connections.
        try
        {
            response = m_Running.handler(request);
        }
        catch (const std::exception& exception)
        {
            HttpServerLog().error("OnRead(): the handler of %s %s threw: %s", request.method.c_str(),
                                  request.target.substr(0, 128).c_str(), exception.what());
            response = NmosNodeApi::Error(500, "internal error");
            response.close = true;
        }
        Send(std::move(response), message.keep_alive(), false, message.method() == http::verb::head);
    }

    void SendError(unsigned status, const std::string& debug)
    {
        // The rest of the request may still be arriving, so the connection cannot be used again
        // and is drained before it closes.
        HttpResponse_t response = NmosNodeApi::Error(status, debug);
        response.close = true;
        Send(std::move(response), false, true, false);
    }

    // head: the answer to a HEAD, its Content-Length the body's, the body not sent.
    void Send(HttpResponse_t response, bool keepAlive, bool drain, bool head)
    {
        // The response is a member because async_write refers to it until OnWrite. Emptying it
        // keeps the previous response's headers out of this one.
        m_Response = {};
        m_Response.version(11);
        m_Response.result(response.status);
        for (const auto& [name, value] : response.headers)
        {
            m_Response.set(name, value);
        }
        m_Response.body() = std::move(response.body);
        m_Response.keep_alive(keepAlive && !response.close);
        // Takes Content-Length from the body, so it must come after the body is set and before a
        // HEAD clears it: a 120-byte document is announced as 120 and none of it is sent.
        m_Response.prepare_payload();
        if (head)
        {
            m_Response.body().clear();
        }
        http::async_write(m_Socket, m_Response,
                          [self = shared_from_this(), drain](beast::error_code error, size_t)
                          { self->OnWrite(error, drain); });
    }

    void OnWrite(beast::error_code error, bool drain)
    {
        if (error)
        {
            Finish();
            return;
        }
        if (drain)
        {
            // Closing just the sending side tells the client that the response is complete while
            // its remaining bytes can still be read. The time-out armed for this request still
            // runs.
            beast::error_code ignored;
            m_Socket.shutdown(tcp::socket::shutdown_send, ignored);
            m_Drained = 0;
            Drain();
            return;
        }
        if (!m_Response.keep_alive())
        {
            beast::error_code ignored;
            m_Socket.shutdown(tcp::socket::shutdown_send, ignored);
            Finish();
            return;
        }
        ReadRequest();
    }

    // Reads and drops what the client still sends, until it closes, the limit or the time-out.
    void Drain()
    {
        m_Socket.async_read_some(asio::buffer(m_Scratch),
                                 [self = shared_from_this()](beast::error_code error, size_t bytes)
                                 {
                                     self->m_Drained += bytes;
                                     if (error || self->m_Drained > DRAIN_LIMIT)
                                     {
                                         self->Finish();
                                         return;
                                     }
                                     self->Drain();
                                 });
    }

    void Finish()
    {
        Close();
        // The set may hold the last other reference, so this one keeps the object alive to the end
        // of the method. A second Finish, after an aborted operation, finds nothing left to erase.
        auto self = shared_from_this();
        m_Running.connections.erase(self);
        m_Running.connectionCount = m_Running.connections.size();
    }

    tcp::socket m_Socket;
    NmosHttpServer::Running_t& m_Running;
    // The most it may grow to: 8192 + 65536 + 4096 = 77824 bytes.
    beast::flat_buffer m_Buffer{NmosHttpServer::HEADER_LIMIT + NmosHttpServer::BODY_LIMIT + 4096};
    std::optional<http::request_parser<http::string_body>> m_Parser;
    http::response<http::string_body> m_Response;
    std::array<char, 4096> m_Scratch{};
    size_t m_Drained = 0;
    XP::CSchedule::CEvent m_Timer;
    uint64_t m_Generation = 0;
};

void AcceptNext(NmosHttpServer::Running_t& running)
{
    running.acceptor.async_accept(
        [&running](beast::error_code error, tcp::socket socket)
        {
            // Stop has closed the acceptor. Returning here ends the chain of accepts and keeps a
            // late socket out of the set that Stop has emptied.
            if (!running.acceptor.is_open())
            {
                return;
            }
            if (!error)
            {
                // With 32 connections open, the 33rd is accepted and closed at once, so it does
                // not wait in the listen queue.
                if (running.connections.size() >= NmosHttpServer::CONNECTION_LIMIT)
                {
                    beast::error_code ignored;
                    socket.close(ignored);
                }
                else
                {
                    auto connection = std::make_shared<HttpConnection>(std::move(socket), running);
                    running.connections.insert(connection);
                    // Counted once its time-out is armed: who sees the count may move the clock.
                    connection->Begin();
                    running.connectionCount = running.connections.size();
                }
            }
            AcceptNext(running);
        });
}

}  // namespace

NmosHttpServer::NmosHttpServer(Handler_t handler)
    : m_Handler(std::move(handler)), m_Timers(std::make_unique<Timers_t>())
{
    if (!m_Timers->thread.Run())
    {
        HttpServerLog().error(
            "NmosHttpServer(): the time-out thread did not start; idle connections stay open");
    }
}

NmosHttpServer::~NmosHttpServer()
{
    // Must come before the timers go: closing the connections cancels their events on that
    // schedule.
    Stop();
    m_Timers.reset();
}

bool NmosHttpServer::Start(const std::string& address, uint16_t port)
{
    Stop();
    // Built as a local and published at the end, so a failed Start leaves m_Running empty and
    // Port() at 0.
    auto running = std::make_shared<Running_t>(m_Handler, m_Timers->schedule);
    running->self = running;
    beast::error_code error;
    // Each step below runs only if those before it went well, so the first error is the one
    // logged.
    const tcp::endpoint endpoint(asio::ip::make_address(address, error), port);
    if (!error)
    {
        running->acceptor.open(endpoint.protocol(), error);
    }
    if (!error)
    {
        running->acceptor.set_option(asio::socket_base::reuse_address(true), error);
    }
    if (!error)
    {
        running->acceptor.bind(endpoint, error);
    }
    if (!error)
    {
        running->acceptor.listen(asio::socket_base::max_listen_connections, error);
    }
    if (error)
    {
        HttpServerLog().error("Start(): cannot listen on %s:%u: %s", address.c_str(),
                              static_cast<unsigned>(port), error.message().c_str());
        return false;
    }
    // Read back from the socket, because a requested port 0 lets the system choose.
    running->port = running->acceptor.local_endpoint(error).port();
    // The first accept is set up before the thread exists, so the context has work from the
    // outset.
    AcceptNext(*running);
    running->thread.emplace(running->io, "QVL-NmosHttp", false);
    HttpServerLog().info("Start(): listening on %s:%u", address.c_str(),
                         static_cast<unsigned>(running->port));
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Running = std::move(running);
    return true;
}

void NmosHttpServer::Stop()
{
    std::shared_ptr<Running_t> running;
    {
        // Taken out under the lock but joined outside it: a handler running on the I/O thread may
        // be waiting for m_Mutex in Port() or ConnectionCount().
        std::lock_guard<std::mutex> lock(m_Mutex);
        running = std::move(m_Running);
    }
    if (!running)
    {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(running->timerMutex);
        running->open = false;
    }
    // The acceptor and the set belong to the I/O thread. The plain pointer holds because `running`
    // is kept until after the join.
    asio::post(running->io,
               [server = running.get()]
               {
                   beast::error_code ignored;
                   server->acceptor.close(ignored);
                   for (const auto& connection : server->connections)
                   {
                       // Close and not Finish, which would erase from the set this loop is
                       // walking.
                       connection->Close();
                   }
                   server->connections.clear();
                   server->connectionCount = 0;
               });
    if (running->thread)
    {
        running->thread->Join();
    }
}

uint16_t NmosHttpServer::Port() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Running ? m_Running->port : 0;
}

size_t NmosHttpServer::ConnectionCount() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Running ? m_Running->connectionCount.load() : 0;
}

}  // namespace Nmos
