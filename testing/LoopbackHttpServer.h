#pragma once
// A plain HTTP server on a free loopback port (python3 -m http.server) serving one host folder,
// for tests of code that downloads through wget. The constructor returns once the server
// answers (bounded), or with a failed expectation; the destructor stops it.
//
// Not thread-safe: one test thread drives an object.

#include <string>

#include "testing/ChildProcess.h"

class LoopbackHttpServer
{
public:
    explicit LoopbackHttpServer(const std::string& folder);

    // The URL of `file` in the served folder.
    std::string Url(const std::string& file) const;
    unsigned Port() const { return m_Port; }

private:
    ChildProcess m_Process;
    unsigned m_Port = 0;
};
