// The library's second translation unit that includes Beast and Asio (the server's is the
// first); later clients of the node reuse this one.
#include "nmos/NmosHttpClient.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <algorithm>
#include <cctype>
#include <optional>

#include "nmos/NmosAsioThread.h"

namespace Nmos
{

namespace
{

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// One request and its answer over one connection: Begin, OnConnect, OnWrite and OnRead each start
// the next step or end the exchange. Every pending handler holds a shared_ptr to the object, which
// keeps the stream, request and buffer alive until the last handler has run. Each path ends in
// either OnRead or Fail, so m_Done is called once.
class ClientExchange : public std::enable_shared_from_this<ClientExchange>
{
public:
    ClientExchange(asio::io_context& io, tcp::endpoint endpoint, http::request<http::string_body> request,
                   const NmosHttpClient::Limits_t& limits, NmosRegistration::Done_t done)
        : m_Stream(io), m_Endpoint(endpoint), m_Request(std::move(request)), m_Limits(limits),
          m_Done(std::move(done))
    {
        // Both limits must be in place before the read starts; an answer that exceeds one ends the
        // read with an error and goes to Fail.
        m_Parser.header_limit(NmosHttpClient::HEADER_LIMIT);
        m_Parser.body_limit(limits.bodyLimit);
    }

    // Needs an object already owned by a shared_ptr, because shared_from_this fails otherwise;
    // that is why the constructor doesn't start the connect itself.
    void Begin()
    {
        m_Started = std::chrono::steady_clock::now();
        // The connect has its own bound only when that is above zero and shorter than the total.
        // With a total of 5000 ms, a connect limit of 1000 gives 1000, while 0 or 8000 gives 5000.
        const bool ownBound = m_Limits.connect.count() > 0 && m_Limits.connect < m_Limits.total;
        m_Stream.expires_after(ownBound ? m_Limits.connect : m_Limits.total);
        m_Stream.async_connect(m_Endpoint, [self = shared_from_this()](beast::error_code error)
                               { self->OnConnect(error); });
    }

private:
    void OnConnect(beast::error_code error)
    {
        if (error)
        {
            Fail("connect: " + error.message());
            return;
        }
        // What is left of the whole exchange's time.
        m_Stream.expires_at(m_Started + m_Limits.total);
        http::async_write(m_Stream, m_Request, [self = shared_from_this()](beast::error_code error, size_t)
                          { self->OnWrite(error); });
    }

    void OnWrite(beast::error_code error)
    {
        if (error)
        {
            Fail("send: " + error.message());
            return;
        }
        // Completes only when the whole message has been parsed. The deadline set in OnConnect
        // still covers it, so a slow answer ends here with a timeout error.
        http::async_read(m_Stream, m_Buffer, m_Parser, [self = shared_from_this()](beast::error_code error, size_t)
                         { self->OnRead(error); });
    }

    void OnRead(beast::error_code error)
    {
        if (error)
        {
            Fail("answer: " + error.message());
            return;
        }
        // Any complete HTTP answer counts as answered, a 404 or 500 too; judging the status is
        // left to the receiver of m_Done.
        NmosRegistration::Answer_t answer;
        answer.answered = true;
        answer.status = m_Parser.get().result_int();
        answer.body = m_Parser.get().body();
        for (const auto& field : m_Parser.get())
        {
            std::string name(field.name_string());
            // HTTP field names are case-insensitive, so they are stored in lower case and must be
            // looked up that way. The unsigned char parameter matters: tolower is undefined for
            // negative values.
            std::transform(name.begin(), name.end(), name.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            // When a field is repeated, the last value replaces the earlier ones.
            answer.headers[name] = std::string(field.value());
        }
        Close();
        m_Done(answer);
    }

    // The end for every transport failure: the answer carries the reason in error, and answered is
    // not set.
    void Fail(const std::string& why)
    {
        NmosRegistration::Answer_t answer;
        answer.error = why;
        Close();
        m_Done(answer);
    }

    void Close()
    {
        // Shutdown reports an error when the connect never succeeded; taking it in a variable
        // avoids the throwing overload, and the result doesn't matter.
        beast::error_code ignored;
        m_Stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
        m_Stream.close();
    }

    beast::tcp_stream m_Stream;
    tcp::endpoint m_Endpoint;
    // A member because async_write only refers to the message, which must outlive the write.
    http::request<http::string_body> m_Request;
    NmosHttpClient::Limits_t m_Limits;
    std::chrono::steady_clock::time_point m_Started;
    NmosRegistration::Done_t m_Done;
    beast::flat_buffer m_Buffer;
    http::response_parser<http::string_body> m_Parser;
};

}  // namespace

struct NmosHttpClient::Running_t
{
    asio::io_context io;
    // Members are destroyed in reverse order, so the thread goes while io still exists.
    NmosAsioThread thread{io, "QVL-NmosHttpCl", true};  // last: stopped first
};

NmosHttpClient::NmosHttpClient() : m_Running(std::make_unique<Running_t>())
{
}

NmosHttpClient::~NmosHttpClient() = default;

void NmosHttpClient::Send(const std::string& host, uint16_t port, const HttpRequest_t& request,
                          std::chrono::milliseconds timeout, NmosRegistration::Done_t done)
{
    Limits_t limits;
    limits.total = timeout;
    Send(host, port, request, limits, std::move(done));
}

void NmosHttpClient::Send(const std::string& host, uint16_t port, const HttpRequest_t& request,
                          const Limits_t& limits, NmosRegistration::Done_t done)
{
    beast::error_code error;
    // A bad address isn't reported from here: the error travels into the posted handler, so done
    // is called from io in this case as well.
    const asio::ip::address_v4 address = asio::ip::make_address_v4(host, error);
    http::request<http::string_body> message;
    message.version(11);
    message.method_string(request.method);
    message.target(request.target);
    message.set(http::field::host, host + ":" + std::to_string(port));
    message.set(http::field::connection, "close");
    // Set after Host and Connection, so a caller's header of the same name replaces the one above.
    for (const auto& [name, value] : request.headers)
    {
        message.set(name, value);
    }
    message.body() = request.body;
    // Derives Content-Length from the body, so it must follow the body assignment.
    message.prepare_payload();
    asio::post(m_Running->io,
               [this, error, address, port, message = std::move(message), limits, done = std::move(done)]() mutable
               {
                   if (error)
                   {
                       NmosRegistration::Answer_t answer;
                       answer.error = "no IPv4 address: " + error.message();
                       done(answer);
                       return;
                   }
                   std::make_shared<ClientExchange>(m_Running->io, tcp::endpoint(address, port), std::move(message),
                                                    limits, std::move(done))
                       ->Begin();
               });
}

}  // namespace Nmos

namespace Nmos
{

bool NmosHttpClient::SplitHttpUrl(const std::string& url, std::string& host, uint16_t& port, std::string& path)
{
    const std::string scheme = "http://";
    if (url.compare(0, scheme.size(), scheme) != 0)
    {
        return false;
    }
    const size_t slash = url.find('/', scheme.size());
    const std::string authority = url.substr(scheme.size(), slash == std::string::npos ? std::string::npos
                                                                                          : slash - scheme.size());
    path = slash == std::string::npos ? "/" : url.substr(slash);
    const size_t colon = authority.find(':');
    host = authority.substr(0, colon);
    port = 80;
    if (colon != std::string::npos)
    {
        const std::string digits = authority.substr(colon + 1);
        // The length check comes before stoul, so the number can't overflow and throw. Five digits
        // can still be too large: 65536 is refused by the range test, as is 0.
        if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos ||
            std::stoul(digits) == 0 || std::stoul(digits) > 65535)
        {
            return false;
        }
        port = static_cast<uint16_t>(std::stoul(digits));
    }
    beast::error_code error;
    static_cast<void>(asio::ip::make_address_v4(host, error));
    // The path goes into the request line, where a space or line break would end it early.
    return !error && !host.empty() && path.find_first_of(" \r\n") == std::string::npos;
}

}  // namespace Nmos
