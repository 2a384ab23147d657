#pragma once
// The node's HTTP/1.1 client, for its requests to registries and peers: one request per
// connection ("Connection: close"), to an IPv4 address literal (names are resolved by the
// node's DNS-SD stack before they come here). No Beast or Asio type shows here: they stay in
// NmosHttpClient.cpp.
//
// Limits: the whole exchange (connect, send, answer) within the time-out given per request,
// the connection within its own bound when one is given; answer header HEADER_LIMIT, body
// BODY_LIMIT bytes unless the request sets another limit (larger: no answer). Redirects are not
// followed: a 3xx is handed back as it came.
//
// Threads: the I/O runs on one thread of the client ("QVL-NmosHttpCl"), which also calls `done`
// (exactly once per Send, never inside Send). The destructor ends the requests under way without
// calling their `done`. Send may be called from any thread.
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "nmos/NmosHttpMessage.h"
#include "nmos/NmosRegistration.h"
#include "xp/CUncopyable.h"

namespace Nmos
{

class NmosHttpClient : private XP::CUncopyable
{
public:
    static constexpr size_t HEADER_LIMIT = 8 * 1024;
    static constexpr size_t BODY_LIMIT = 64 * 1024;

    NmosHttpClient();
    ~NmosHttpClient();

    struct Limits_t
    {
        std::chrono::milliseconds total{1000};
        std::chrono::milliseconds connect{0};  // 0: only the total bounds the connection
        size_t bodyLimit = BODY_LIMIT;
    };

    void Send(const std::string& host, uint16_t port, const HttpRequest_t& request,
              std::chrono::milliseconds timeout, NmosRegistration::Done_t done);
    void Send(const std::string& host, uint16_t port, const HttpRequest_t& request, const Limits_t& limits,
              NmosRegistration::Done_t done);

    // "http://a.b.c.d[:port]/path" into its parts (port 80 when none; path "/" when none);
    // false for any other form: a host that is no IPv4 literal, a bad port, a path with blanks.
    [[nodiscard]] static bool SplitHttpUrl(const std::string& url, std::string& host, uint16_t& port,
                                           std::string& path);

    struct Running_t;

private:
    std::unique_ptr<Running_t> m_Running;  // the I/O context and its thread
};

}  // namespace Nmos
