#pragma once
// An HTTP request as the node's API router takes it and the response it gives: plain values,
// with no socket and no HTTP library behind them, so the router runs the same under a test, a
// benchmark or a fuzzer as behind the server.
#include <string>
#include <utility>
#include <vector>

namespace Nmos
{

using HttpHeaders_t = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest_t
{
    std::string method;  // "GET", "OPTIONS", ... as sent
    std::string target;  // path and query, as sent
    HttpHeaders_t headers;
    std::string body;
    // The client's address (dotted IPv4 as the server saw it); "" when the request came through
    // no socket (a test, the fuzzer).
    std::string peerAddress = "";
};

struct HttpResponse_t
{
    unsigned status = 200;
    HttpHeaders_t headers;  // Content-Type and the CORS headers among them
    std::string body;
    bool close = false;  // the connection is closed once the response is sent
};

}  // namespace Nmos
