/*
 * Emulates a serial line with two linked ptys made by socat. The code under test opens the port
 * link, while this object holds the line end open and exchanges bytes through Send() and
 * Receive(). The line end is non-blocking, so both methods wait with poll() under their own
 * deadline.
 */
#include "testing/SocatPty.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <vector>

#include "testing/Eventually.h"

namespace
{

using Clock = std::chrono::steady_clock;

}  // namespace

SocatPty::SocatPty(const std::string& portLink, const std::string& lineLink, bool rawPort)
    : m_PortLink(portLink), m_LineLink(lineLink)
{
    m_Socat = std::make_unique<ChildProcess>();
    if (!m_Socat->Start(std::vector<std::string>{"socat",
                                                 "PTY,link=" + portLink + (rawPort ? ",raw,echo=0" : ""),
                                                 "PTY,link=" + lineLink + ",raw,echo=0"}))
        throw std::runtime_error("SocatPty: " + m_Socat->Error());
    // socat makes the links some time after it starts, so both must exist before the line end can
    // be opened.
    const bool linked = Eventually(
        [&]
        {
            std::error_code error;
            return std::filesystem::exists(portLink, error) && std::filesystem::exists(lineLink, error);
        },
        std::chrono::milliseconds(10000), std::chrono::milliseconds(5));
    if (linked)
        m_LineFd = ::open(lineLink.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    // Covers both links that never appeared and a failed open, as m_LineFd is negative in either
    // case.
    if (m_LineFd < 0)
    {
        m_Socat.reset();
        throw std::runtime_error("SocatPty: socat made no pty links at " + portLink + " and " + lineLink);
    }
}

SocatPty::~SocatPty()
{
    if (m_LineFd >= 0)
        ::close(m_LineFd);
}

std::string SocatPty::PortNode() const
{
    std::error_code error;
    // The link's target is the pty device itself; a link that cannot be read gives an empty
    // string.
    return std::filesystem::read_symlink(m_PortLink, error).string();
}

void SocatPty::Send(const std::string& bytes) const
{
    size_t done = 0;
    const auto end = Clock::now() + std::chrono::seconds(5);
    // A full pty buffer makes write() fail, so the loop waits up to 10 ms for room and tries
    // again. done keeps the position after a partial write.
    while (done < bytes.size() && Clock::now() < end)
    {
        const ssize_t n = ::write(m_LineFd, bytes.data() + done, bytes.size() - done);
        if (n > 0)
            done += static_cast<size_t>(n);
        else
        {
            pollfd entry{m_LineFd, POLLOUT, 0};
            ::poll(&entry, 1, 10);
        }
    }
    EXPECT_EQ(done, bytes.size()) << "the far end of the serial line took only part of the bytes";
}

std::string SocatPty::Receive(size_t count, std::chrono::milliseconds limit) const
{
    std::string data;
    const auto end = Clock::now() + limit;
    char buffer[4096];
    while (data.size() < count)
    {
        // The remaining time is worked out anew on each pass, so bytes that trickle in do not
        // extend the limit.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        if (left <= 0)
            break;
        pollfd entry{m_LineFd, POLLIN, 0};
        if (::poll(&entry, 1, static_cast<int>(left)) <= 0)
            continue;
        // Reads no more than is still wanted: with count 5 and 8 bytes waiting, 3 stay for the
        // next call.
        const ssize_t n = ::read(m_LineFd, buffer, std::min(sizeof(buffer), count - data.size()));
        if (n > 0)
            data.append(buffer, static_cast<size_t>(n));
    }
    return data;
}
