/*
 * Receives UDP datagrams on one thread and hands them to callbacks by channel. Bind stores the
 * wanted list and wakes that thread through an eventfd; the thread then rebuilds its sockets, so
 * opening and closing happen off the caller's thread. The socket list needs no lock: the thread
 * alone uses it until the destructor has joined it. One mutex covers the wanted list, a second the
 * callbacks, and the second stays held while a callback runs.
 */
#include "sim/models/SimIpPacketReceiver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <log4cpp/Category.hh>

#include "xp/CHostPolicy.h"

namespace
{
log4cpp::Category& IpPacketReceiverLog()
{
    return log4cpp::Category::getInstance("qvl.sim.SimIpPacketReceiver");
}

// Larger than the biggest UDP payload over IPv4 (65507 bytes), so recv never cuts a datagram
// short.
constexpr size_t MAX_DATAGRAM = 65536;
// Only without a wake-up descriptor does the loop look at m_Run on a timer; with one, Bind and
// the destructor wake it, and an idle receiver sleeps until a datagram comes.
constexpr int POLL_MS_WITHOUT_WAKE = 100;
constexpr int RECEIVE_BUFFER = 8 * 1024 * 1024;
}  // namespace

// Run reads m_WakeFd at once, so the descriptor must exist before the thread starts; the class's
// declaration order decides that, not this list.
SimIpPacketReceiver::SimIpPacketReceiver()
    : m_WakeFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), m_Thread([this] { Run(); })
{
}

SimIpPacketReceiver::~SimIpPacketReceiver()
{
    // Cleared before the wake-up: the other way round, the thread could still see true and go back
    // to an endless poll, and join would hang.
    m_Run = false;
    Wake();
    m_Thread.join();
    for (Socket_t& socket : m_Sockets)
    {
        ::close(socket.fd);
    }
    if (m_WakeFd >= 0)
    {
        ::close(m_WakeFd);
    }
}

// Replaces the whole list and returns before the sockets change; a binding that cannot be opened
// shows in the log, not to the caller.
void SimIpPacketReceiver::Bind(const std::vector<Binding_t>& bindings)
{
    {
        std::lock_guard<std::mutex> lock(m_BindMutex);
        m_Wanted = bindings;
    }
    Wake();
}

// The listener must be callable, as Run calls it without a check. Callbacks run under this same
// non-recursive mutex, so one that sets or clears a listener or the observer here would deadlock.
void SimIpPacketReceiver::SetListener(unsigned channel, Listener_t listener)
{
    std::lock_guard<std::mutex> lock(m_ListenerMutex);
    m_Listeners[channel] = std::move(listener);
}

// Waits for a running callback through the mutex, so what the listener captured may be destroyed
// after the return.
void SimIpPacketReceiver::ClearListener(unsigned channel)
{
    std::lock_guard<std::mutex> lock(m_ListenerMutex);
    m_Listeners.erase(channel);
}

// The observer sees datagrams of every channel, ahead of the listener; an empty function removes
// it.
void SimIpPacketReceiver::SetObserver(Observer_t observer)
{
    std::lock_guard<std::mutex> lock(m_ListenerMutex);
    m_Observer = std::move(observer);
}

void SimIpPacketReceiver::Wake()
{
    const uint64_t one = 1;
    if (m_WakeFd >= 0)
    {
        (void)!::write(m_WakeFd, &one, sizeof one);
    }
}

int SimIpPacketReceiver::Open(const Binding_t& binding)
{
    XP::CHostPolicy hardware;
    hardware.loopbackOnly = true;
    // An empty name must not get through: SO_BINDTODEVICE takes it as "no device", which would
    // leave the socket open to all interfaces.
    if (binding.interface.empty() || !hardware.MaySendOn(binding.interface))
    {
        // insert().second is true the first time an interface is refused, so that refusal logs at
        // INFO and repeats, even for another port, at DEBUG.
        const bool told = !m_DeafInterfaces.insert(binding.interface).second;
        IpPacketReceiverLog().log(
            told ? log4cpp::Priority::DEBUG : log4cpp::Priority::INFO,
            "Open(): port %u stays deaf: interface \"%s\" is the host's (only \"lo\" or a network "
            "namespace of the process's own may carry the simulated hardware's traffic)",
            binding.port, binding.interface.c_str());
        return -1;
    }
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
    {
        IpPacketReceiverLog().error("Open(): port %u: socket: %s", binding.port, std::strerror(errno));
        return -1;
    }
    // On the port's interface only; without the privilege loopback still keeps to "lo".
    if (::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, binding.interface.c_str(),
                     static_cast<socklen_t>(binding.interface.size())) != 0 &&
        binding.interface != "lo")
    {
        IpPacketReceiverLog().error("Open(): port %u: cannot bind to %s: %s", binding.port,
                                    binding.interface.c_str(), std::strerror(errno));
        ::close(fd);
        return -1;
    }
    // Lets two entries with the same address and port both bind.
    const int reuse = 1;
    (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof(reuse));
    // The FPGA takes a stream at line rate; the socket holds an access unit's burst while this
    // thread waits for a core (beyond the host's limit where the process may raise it).
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &RECEIVE_BUFFER, sizeof(RECEIVE_BUFFER)) != 0)
    {
        (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &RECEIVE_BUFFER, sizeof(RECEIVE_BUFFER));
    }
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(binding.udpPort);
    local.sin_addr.s_addr = htonl(binding.address);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0)
    {
        IpPacketReceiverLog().error("Open(): port %u channel %u: cannot bind %08x:%u: %s", binding.port,
                                    binding.channel, binding.address, binding.udpPort, std::strerror(errno));
        ::close(fd);
        return -1;
    }
    return fd;
}

void SimIpPacketReceiver::Rebuild()
{
    std::vector<Binding_t> wanted;
    {
        std::lock_guard<std::mutex> lock(m_BindMutex);
        wanted = m_Wanted;
    }
    std::vector<Socket_t> kept;
    for (Socket_t& socket : m_Sockets)
    {
        bool still = false;
        for (auto it = wanted.begin(); it != wanted.end(); ++it)
        {
            if (*it == socket.binding)
            {
                // A match uses up one wanted entry, so duplicates get a socket apiece and what
                // remains is what must be opened.
                wanted.erase(it);
                still = true;
                break;
            }
        }
        if (still)
        {
            kept.push_back(socket);
        }
        else
        {
            ::close(socket.fd);
        }
    }
    for (const Binding_t& binding : wanted)
    {
        const int fd = Open(binding);
        if (fd >= 0)
        {
            kept.push_back({binding, fd});
        }
    }
    m_Sockets = std::move(kept);
}

void SimIpPacketReceiver::Run()
{
    std::vector<uint8_t> datagram(MAX_DATAGRAM);
    while (m_Run)
    {
        std::vector<pollfd> fds{{m_WakeFd, POLLIN, 0}};
        for (const Socket_t& socket : m_Sockets)
        {
            fds.push_back({socket.fd, POLLIN, 0});
        }
        if (::poll(fds.data(), fds.size(), m_WakeFd >= 0 ? -1 : POLL_MS_WITHOUT_WAKE) < 0 && errno != EINTR)
        {
            IpPacketReceiverLog().error("Run(): poll: %s", std::strerror(errno));
            return;
        }
        if ((fds[0].revents & POLLIN) != 0)
        {
            uint64_t count = 0;
            (void)!::read(m_WakeFd, &count, sizeof count);
            // The read reset the counter first, so a Bind during the rebuild triggers another
            // round, while several earlier ones collapse into one.
            Rebuild();
            // fds still describes the old sockets; waiting datagrams stay queued for the next
            // poll.
            continue;
        }
        for (size_t i = 1; i < fds.size(); ++i)
        {
            if ((fds[i].revents & POLLIN) == 0)
            {
                continue;
            }
            const Binding_t& binding = m_Sockets[i - 1].binding;
            ssize_t size;
            // Drains the socket until recv fails, normally with EAGAIN; an empty datagram gives 0
            // and is still delivered. The buffer is reused, so callbacks must copy what they keep.
            while ((size = ::recv(fds[i].fd, datagram.data(), datagram.size(), 0)) >= 0)
            {
                std::lock_guard<std::mutex> lock(m_ListenerMutex);
                if (m_Observer)
                {
                    m_Observer(binding.port, binding.channel, datagram.data(), static_cast<size_t>(size));
                }
                const auto listener = m_Listeners.find(binding.channel);
                if (listener != m_Listeners.end())
                {
                    listener->second(binding.port, datagram.data(), static_cast<size_t>(size));
                }
            }
        }
    }
}
