#pragma once
// A plain TCP client socket to a port on 127.0.0.1, for tests and benchmarks of servers that
// speak to it byte by byte (no HTTP library): what they send, read until the server closes, a
// look at whether it closed, and an HTTP/1.1 response read by its Content-Length.
//
// Not thread-safe: one thread drives an object. Reads wait in real time, bounded.
#include <cstdint>
#include <string>

class LoopbackTcpClient
{
public:
    // Connects at once; Connected() says whether it did.
    explicit LoopbackTcpClient(uint16_t port);
    ~LoopbackTcpClient();
    LoopbackTcpClient(const LoopbackTcpClient&) = delete;
    LoopbackTcpClient& operator=(const LoopbackTcpClient&) = delete;

    bool Connected() const { return m_Connected; }
    [[nodiscard]] bool Send(const std::string& data);
    // Everything the server sends until it closes the connection or nothing comes for limitMs;
    // `closed` says whether it closed.
    std::string ReadToClose(bool& closed, int limitMs = 10000);
    // True when the server has closed the connection, seen without waiting.
    bool ClosedNow();
    // One HTTP response's body on a kept-alive connection (its header needs a Content-Length);
    // -1 when the connection ended first or the header has none.
    long ReadHttpBodyLength(int limitMs = 10000);

private:
    int m_Fd = -1;
    bool m_Connected = false;
};
