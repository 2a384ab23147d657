#pragma once
// A client connection to the data-model server's socket: one request at a time, each
// answered by one reply; change events of a watch are queued while a reply is awaited.
// The server closes a connection without a watch after a while of silence (a minute by
// default): Connect again. Not thread-safe: one thread per connection.

#include <deque>
#include <string>
#include <vector>

#include "csfproto/CCsfProtocol.h"
#include "csfproto/CFrameReader.h"

namespace CSF
{

class CCsfConnection
{
public:
    // timeoutMs bounds every wait for the server (connect, send, reply).
    explicit CCsfConnection(int timeoutMs = 10000);
    ~CCsfConnection();
    CCsfConnection(const CCsfConnection&) = delete;
    CCsfConnection& operator=(const CCsfConnection&) = delete;

    [[nodiscard]] bool Connect(const std::string& socketPath);
    void Close();
    bool IsConnected() const { return m_Fd >= 0; }

    // Each returns false with LastError() set: the server's refusal message, or what went
    // wrong with the connection.
    [[nodiscard]] bool Get(const std::vector<std::string>& names, std::vector<CsfVar>& vars);
    [[nodiscard]] bool Set(const std::vector<CsfVar>& writes, const std::string& principal = "");
    [[nodiscard]] bool Tables(const std::vector<std::string>& tables, std::vector<CsfVar>& vars);
    [[nodiscard]] bool RowCreate(const std::string& table, const std::string& instance,
                                 const std::vector<CsfVar>& values);
    [[nodiscard]] bool RowRemove(const std::string& table, const std::string& instance);
    [[nodiscard]] bool Versions(std::vector<CsfVersion>& versions);
    [[nodiscard]] bool Watch(const std::vector<std::string>& patterns);

    // Any request; the reply is returned whether ok or not (false only when none arrived). A
    // server that refuses the connection itself (it is full) answers with a refusal too.
    [[nodiscard]] bool Request(const CsfRequest& request, CsfReply& reply);

    // The next change event: 1 with the event, 0 after timeoutMs without one, -1 when the
    // connection is closed or broken.
    [[nodiscard]] int NextEvent(CsfEvent& event, int timeoutMs);

    const std::string& LastError() const { return m_LastError; }
    // True when the last failure was the server's refusal (not a broken connection).
    bool LastWasRefusal() const { return m_Refused; }
    // True when the last failure was the server not answering in time. The server was there and
    // took the request, or part of it: a write may still be carried out.
    bool LastWasTimeout() const { return m_TimedOut; }

private:
    [[nodiscard]] bool SendAll(const std::string& frame);
    // Reads one frame; 1 frame, 0 time-out, -1 error.
    [[nodiscard]] int ReadFrame(nlohmann::json& message, int timeoutMs);
    // Records the error; always false, for "return Fail(...)".
    bool Fail(const std::string& error);
    bool FailTimeout(const std::string& error);
    [[nodiscard]] bool ExpectOk(const CsfRequest& request, CsfReply& reply);

    int m_TimeoutMs;
    int m_Fd = -1;
    CFrameReader m_Reader;
    std::deque<CsfEvent> m_Events;
    std::string m_LastError;
    bool m_Refused = false;
    bool m_TimedOut = false;
};

}  // namespace CSF
