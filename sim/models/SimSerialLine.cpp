/*
 * Joins two pseudo-terminals like the two ends of a cable. Attach opens both, links their slave
 * nodes to the configured paths and starts a thread in Relay, which reads each master and passes
 * the bytes to the other one through WriteAll. Detach stops that thread by clearing m_Run and
 * signalling the eventfd that Relay polls beside the masters. The destructor calls Detach before
 * it touches links or descriptors, since the relay uses them until it is joined.
 */
#include "sim/models/SimSerialLine.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <log4cpp/Category.hh>

#include "sim/SimBoard.h"
#include "sim/SimModelRegistry.h"

namespace
{
const auto s_serialLineRegistration = RegisterSimModel<SimSerialLine>("serialline");

log4cpp::Category& SerialLineLog()
{
    return log4cpp::Category::getInstance("qvl.sim.SimSerialLine");
}

// Writes all of `size` bytes to a master; a full far end (nobody reads it) drops the rest, as a
// cable with nothing plugged in would.
void WriteAll(int fd, const char* data, size_t size)
{
    while (size > 0)
    {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        // The masters are non-blocking, so a full one ends here with EAGAIN instead of holding up
        // the relay thread, which serves both directions.
        if (n <= 0)
            return;
        data += n;
        size -= static_cast<size_t>(n);
    }
}
}  // namespace

SimSerialLine::SimSerialLine(const std::string& name, const nlohmann::json&) : SimModel(name) {}

SimSerialLine::~SimSerialLine()
{
    Detach();
    for (Terminal_t* terminal : {&m_Port, &m_Far})
    {
        std::error_code ignored;
        // A failed read_symlink gives an empty path, which differs from the node, so a link that
        // is already gone is skipped.
        if (!terminal->link.empty() && std::filesystem::read_symlink(terminal->link, ignored) == terminal->node)
            std::filesystem::remove(terminal->link, ignored);
        Close(*terminal);
    }
    if (m_WakeFd >= 0)
        ::close(m_WakeFd);
}

bool SimSerialLine::Attach(SimBoard& board, const nlohmann::json& config)
{
    const std::string port = TextOr(config, "port");
    const std::string far = TextOr(config, "far");
    if (port.empty() || far.empty())
    {
        SerialLineLog().error("Attach(): %s: \"port\" and \"far\" must name unit paths", Name().c_str());
        return false;
    }
    const std::string portHost = board.Root() + port;
    std::error_code error;
    // exists() follows links, so a dangling one counts as absent and is replaced in MakeLink.
    if (std::filesystem::exists(portHost, error))
    {
        SerialLineLog().info("Attach(): %s exists on the board: the board's own line serves it", port.c_str());
        return true;
    }
    m_WakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // Terminals come before links, because MakeLink needs the node name OpenTerminal stores.
    // Whatever was opened before a failure stays in the members for the destructor to close.
    if (m_WakeFd < 0 || !OpenTerminal(m_Port) || !OpenTerminal(m_Far) || !MakeLink(m_Port, portHost) ||
        !MakeLink(m_Far, board.Root() + far))
        return false;
    m_Run = true;
    m_Thread = std::thread(&SimSerialLine::Relay, this);
    SerialLineLog().info("Attach(): serial port %s: its far end is %s%s", port.c_str(), board.Root().c_str(),
                         far.c_str());
    return true;
}

void SimSerialLine::Detach()
{
    // No thread runs when the model stayed idle, failed to attach or was detached before, so a
    // second call from the destructor does nothing.
    if (!m_Thread.joinable())
        return;
    m_Run = false;
    // Relay never reads the eventfd, so it stays readable: even a relay just short of poll()
    // returns at once and then sees m_Run false.
    const uint64_t one = 1;
    (void)!::write(m_WakeFd, &one, sizeof one);
    m_Thread.join();
}

bool SimSerialLine::OpenTerminal(Terminal_t& terminal)
{
    terminal.master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    char node[64] = {};
    if (terminal.master < 0 || ::grantpt(terminal.master) != 0 || ::unlockpt(terminal.master) != 0 ||
        ::ptsname_r(terminal.master, node, sizeof node) != 0)
    {
        SerialLineLog().error("OpenTerminal(): %s: no pseudo-terminal: %s", Name().c_str(), std::strerror(errno));
        return false;
    }
    terminal.node = node;
    // Without this descriptor, the last user closing the node would raise POLLHUP on the master,
    // and poll() in Relay would keep returning at once.
    terminal.slave = ::open(node, O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios settings{};
    if (terminal.slave < 0 || ::tcgetattr(terminal.slave, &settings) != 0)
    {
        SerialLineLog().error("OpenTerminal(): %s: %s: %s", Name().c_str(), node, std::strerror(errno));
        return false;
    }
    ::cfmakeraw(&settings);
    (void)::tcsetattr(terminal.slave, TCSANOW, &settings);
    (void)::fcntl(terminal.master, F_SETFL, ::fcntl(terminal.master, F_GETFL) | O_NONBLOCK);
    return true;
}

bool SimSerialLine::MakeLink(Terminal_t& terminal, const std::string& hostPath)
{
    std::error_code error;
    std::filesystem::create_directories(std::filesystem::path(hostPath).parent_path(), error);
    // Only a dangling link (a run that ended without tidying up) or nothing is found here.
    std::filesystem::remove(hostPath, error);
    std::filesystem::create_symlink(terminal.node, hostPath, error);
    if (error)
    {
        SerialLineLog().error("MakeLink(): %s to %s: %s", hostPath.c_str(), terminal.node.c_str(),
                              error.message().c_str());
        return false;
    }
    terminal.link = hostPath;
    return true;
}

void SimSerialLine::Close(Terminal_t& terminal)
{
    for (int* fd : {&terminal.slave, &terminal.master})
    {
        if (*fd >= 0)
            ::close(*fd);
        *fd = -1;
    }
}

void SimSerialLine::Relay()
{
    char buffer[4096];
    while (m_Run)
    {
        // Indexes 0 and 1 match side in the loop below; the third entry only ends the wait, and
        // the loop condition does the rest.
        pollfd entries[3] = {{m_Port.master, POLLIN, 0}, {m_Far.master, POLLIN, 0}, {m_WakeFd, POLLIN, 0}};
        if (::poll(entries, 3, -1) < 0)
        {
            if (errno == EINTR)
                continue;
            SerialLineLog().error("Relay(): poll: %s", std::strerror(errno));
            return;
        }
        for (int side = 0; side < 2; ++side)
        {
            if ((entries[side].revents & POLLIN) == 0)
                continue;
            const ssize_t n = ::read(entries[side].fd, buffer, sizeof buffer);
            if (n > 0)
                WriteAll(side == 0 ? m_Far.master : m_Port.master, buffer, static_cast<size_t>(n));
        }
    }
}
