/*
 * Sends one framed request at a time over a Unix stream socket and waits for its reply, with a
 * deadline for the whole wait. The named calls build a request and go through ExpectOk, which
 * calls Request, which uses SendAll and then ReadFrame. Events and replies share the stream, so
 * events met while waiting for a reply are queued in m_Events and NextEvent hands them out first.
 * Failures pass through Fail, which stores the text and resets the refusal and time-out flags, so
 * a flag describes only the latest failure.
 */
#include "csfclient/CCsfConnection.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace CSF
{

namespace
{

// Clamped at 0 because poll takes a negative time-out as "wait for ever". Less than a millisecond
// left also gives 0.
int RemainingMs(std::chrono::steady_clock::time_point deadline)
{
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
            .count();
    return left < 0 ? 0 : static_cast<int>(left);
}

}  // namespace

CCsfConnection::CCsfConnection(int timeoutMs) : m_TimeoutMs(timeoutMs), m_Reader(CCsfProtocol::MAX_MESSAGE) {}

CCsfConnection::~CCsfConnection()
{
    Close();
}

bool CCsfConnection::Connect(const std::string& socketPath)
{
    Close();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path needs room for its closing zero byte, so a length equal to the array is already too
    // long: with the 108 bytes Linux has, 107 characters fit. An empty path would leave a leading
    // zero byte, which Linux reads as an abstract socket name.
    if (socketPath.empty() || socketPath.size() >= sizeof(address.sun_path))
        return Fail("socket path \"" + socketPath + "\" is empty or too long");
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    m_Fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_Fd < 0)
        return Fail(std::string("socket: ") + std::strerror(errno));
    if (::connect(m_Fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
    {
        // Saved first because closing the socket may change errno.
        int error = errno;
        Close();
        return Fail("cannot connect to " + socketPath + ": " + std::strerror(error) +
                    " (is the server running?)");
    }
    // Bytes of a half-read frame from the last connection would be taken as the start of the new
    // stream, and its queued events belong to the old watch.
    m_Reader = CFrameReader(CCsfProtocol::MAX_MESSAGE);
    m_Events.clear();
    return true;
}

// May be called repeatedly: -1 marks no socket, so a second call cannot close a descriptor number
// that has since been given to something else. Queued events are kept and can still be taken with
// NextEvent.
void CCsfConnection::Close()
{
    if (m_Fd >= 0)
        ::close(m_Fd);
    m_Fd = -1;
}

bool CCsfConnection::Fail(const std::string& error)
{
    m_LastError = error;
    m_Refused = false;
    m_TimedOut = false;
    return false;
}

bool CCsfConnection::FailTimeout(const std::string& error)
{
    Fail(error);
    // Must follow Fail, which clears the flag.
    m_TimedOut = true;
    return false;
}

// Sends the whole frame or fails; the deadline covers all partial sends together, so a slow reader
// cannot stretch it by taking a few bytes at a time.
bool CCsfConnection::SendAll(const std::string& frame)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(m_TimeoutMs);
    size_t sent = 0;
    while (sent < frame.size())
    {
        // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would
        // end the process. MSG_DONTWAIT makes a full buffer return at once, so that waiting
        // happens in poll, where the deadline applies.
        ssize_t n = ::send(m_Fd, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0)
        {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        {
            pollfd p{m_Fd, POLLOUT, 0};
            int left = RemainingMs(deadline);
            if (left == 0 || ::poll(&p, 1, left) <= 0)
                return FailTimeout("the server took no request in time");
            continue;
        }
        return Fail(std::string("send: ") + std::strerror(errno));
    }
    return true;
}

int CCsfConnection::ReadFrame(nlohmann::json& message, int timeoutMs)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::string body;
    for (;;)
    {
        // Asked before polling, because one recv can bring several frames; waiting on the socket
        // first could time out with a complete frame already in the reader. On a time-out a
        // partial frame stays there and the next call goes on with it.
        switch (m_Reader.Next(body))
        {
            case CFrameReader::Result_e::Frame:
            {
                std::string error;
                if (!CCsfProtocol::ParseBody(body, message, error))
                {
                    Fail("bad message from the server: " + error);
                    return -1;
                }
                return 1;
            }
            case CFrameReader::Result_e::Oversize:
                Fail("oversized message from the server");
                return -1;
            case CFrameReader::Result_e::NeedMore:
                break;
        }
        pollfd p{m_Fd, POLLIN, 0};
        // With no time left this still looks once, so data that has already arrived is read even
        // with a time-out of 0.
        int ready = ::poll(&p, 1, RemainingMs(deadline));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready == 0)
            return 0;
        if (ready < 0)
        {
            Fail(std::string("poll: ") + std::strerror(errno));
            return -1;
        }
        char buffer[65536];
        ssize_t n = ::recv(m_Fd, buffer, sizeof(buffer), 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
        {
            Fail(n == 0 ? "the server closed the connection" : std::string("recv: ") + std::strerror(errno));
            return -1;
        }
        m_Reader.Feed(buffer, static_cast<size_t>(n));
    }
}

// True means a reply was decoded, even one that says no; the caller has to look at reply.ok.
bool CCsfConnection::Request(const CsfRequest& request, CsfReply& reply)
{
    if (m_Fd < 0)
        return Fail("not connected");
    std::string frame = CCsfProtocol::EncodeFrame(CCsfProtocol::EncodeRequest(request));
    if (frame.empty())
        return Fail("request too large");
    if (!SendAll(frame))
    {
        // A server that refused the connection (it is full) said why before it closed: that
        // reply, when it came, is the answer, not the broken send.
        nlohmann::json message;
        // Copied because reading and decoding below can both overwrite m_LastError.
        const std::string sendError = m_LastError;
        // A time-out is tested first and skips the read, which could clear the time-out flag
        // through Fail. Otherwise only what has already arrived is looked at, without waiting, and
        // if that is no usable reply the send error is reported again.
        if (m_TimedOut || ReadFrame(message, 0) != 1 || CCsfProtocol::IsEvent(message) ||
            !CCsfProtocol::DecodeReply(message, reply, m_LastError))
            return m_TimedOut ? false : Fail(sendError);
        return true;
    }
    // Set once, so a steady flow of events cannot keep the wait for the reply going.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(m_TimeoutMs);
    for (;;)
    {
        nlohmann::json message;
        int got = ReadFrame(message, RemainingMs(deadline));
        if (got == 0)
        {
            // The request was sent in full, so a missing reply does not show that a write failed;
            // callers should not take it as "nothing changed".
            const bool write = request.op == CsfOp_e::Set || request.op == CsfOp_e::RowCreate ||
                               request.op == CsfOp_e::RowRemove;
            return FailTimeout(write ? "no reply in time; the change may still be applied"
                                     : "no reply in time");
        }
        if (got < 0)
            return false;
        std::string error;
        if (CCsfProtocol::IsEvent(message))
        {
            CsfEvent event;
            if (!CCsfProtocol::DecodeEvent(message, event, error))
                return Fail("bad event from the server: " + error);
            m_Events.push_back(std::move(event));
            continue;
        }
        if (!CCsfProtocol::DecodeReply(message, reply, error))
            return Fail("bad reply from the server: " + error);
        return true;
    }
}

bool CCsfConnection::ExpectOk(const CsfRequest& request, CsfReply& reply)
{
    if (!Request(request, reply))
        return false;
    if (!reply.ok)
    {
        Fail(reply.error);
        // Set after Fail, which clears it. This is what separates a server that said no from a
        // connection that broke.
        m_Refused = true;
        return false;
    }
    return true;
}

bool CCsfConnection::Get(const std::vector<std::string>& names, std::vector<CsfVar>& vars)
{
    CsfRequest request;
    request.op = CsfOp_e::Get;
    request.names = names;
    CsfReply reply;
    if (!ExpectOk(request, reply))
        return false;
    // The caller's list is replaced only on success; after a failure it holds what it held before.
    vars = std::move(reply.vars);
    return true;
}

bool CCsfConnection::Set(const std::vector<CsfVar>& writes, const std::string& principal)
{
    CsfRequest request;
    request.op = CsfOp_e::Set;
    request.writes = writes;
    request.principal = principal;
    CsfReply reply;
    return ExpectOk(request, reply);
}

bool CCsfConnection::Tables(const std::vector<std::string>& tables, std::vector<CsfVar>& vars)
{
    CsfRequest request;
    request.op = CsfOp_e::Tables;
    // Table names travel in the same field that Get uses for variable names; the op tells them
    // apart.
    request.names = tables;
    CsfReply reply;
    if (!ExpectOk(request, reply))
        return false;
    vars = std::move(reply.vars);
    return true;
}

bool CCsfConnection::RowCreate(const std::string& table, const std::string& instance,
                               const std::vector<CsfVar>& values)
{
    CsfRequest request;
    request.op = CsfOp_e::RowCreate;
    request.table = table;
    request.instance = instance;
    // The new row's values travel in the field that Set uses for its writes.
    request.writes = values;
    CsfReply reply;
    return ExpectOk(request, reply);
}

bool CCsfConnection::RowRemove(const std::string& table, const std::string& instance)
{
    CsfRequest request;
    request.op = CsfOp_e::RowRemove;
    request.table = table;
    request.instance = instance;
    CsfReply reply;
    return ExpectOk(request, reply);
}

bool CCsfConnection::Versions(std::vector<CsfVersion>& versions)
{
    CsfRequest request;
    request.op = CsfOp_e::Versions;
    CsfReply reply;
    if (!ExpectOk(request, reply))
        return false;
    versions = std::move(reply.versions);
    return true;
}

// Returns once the server has accepted the patterns. Events that arrive before that reply are
// already queued by Request, so none of them is lost before the first NextEvent.
bool CCsfConnection::Watch(const std::vector<std::string>& patterns)
{
    CsfRequest request;
    request.op = CsfOp_e::Watch;
    request.names = patterns;
    CsfReply reply;
    return ExpectOk(request, reply);
}

int CCsfConnection::NextEvent(CsfEvent& event, int timeoutMs)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // Queued events are handed out before the socket is looked at, even after Close. The deadline
    // is fixed before the loop, so skipped messages do not lengthen the wait.
    while (m_Events.empty())
    {
        if (m_Fd < 0)
            return -1;
        nlohmann::json message;
        int got = ReadFrame(message, RemainingMs(deadline));
        if (got <= 0)
            return got;
        std::string error;
        if (!CCsfProtocol::IsEvent(message))
            continue;  // a reply nobody waits for cannot happen with one request at a time
        CsfEvent decoded;
        if (!CCsfProtocol::DecodeEvent(message, decoded, error))
        {
            Fail("bad event from the server: " + error);
            return -1;
        }
        m_Events.push_back(std::move(decoded));
    }
    event = std::move(m_Events.front());
    m_Events.pop_front();
    return 1;
}

}  // namespace CSF
