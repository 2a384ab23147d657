/*
 * Connects a PTP stack to a real network with one thread for each direction. The receiver waits on
 * the multicast sockets and hands datagrams to PtpRcvPkt; the sender blocks in PtpSndPkt and puts
 * each frame on the wire through a packet socket. Start opens the sockets before it runs the
 * threads, and each thread has its own buffer, so they meet only in the stack and the counters.
 */
#include "ptpkit/tests/PtpSocketRig.h"

#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "xp/CFunctor.h"
#include "xp/CIpAddress.h"

namespace
{
const char* const kGroups[] = {"224.0.1.129", "224.0.1.130", "224.0.1.131", "224.0.1.132", "224.0.0.107"};
const uint16_t kPorts[] = {319, 320};
// PtpSndPkt is not told this size, so it must stay at least as large as the longest frame the
// stack writes.
constexpr size_t kBufferLength = 500;
// Short, so that cancelling the receiver is quick; the unit's layer waits 3000 ms.
constexpr unsigned kWaitMs = 100;
}  // namespace

PtpSocketRig::PtpSocketRig(IMacnicaInterface& stack, const std::string& interfaceName,
                           const std::string& address)
    : m_stack(stack),
      m_interface(interfaceName),
      m_address(address),
      m_receiveBuffer(kBufferLength),
      m_sendBuffer(kBufferLength),
      m_receiver(XP::MakeFunctor(&PtpSocketRig::ReceiveStep, this), "PtpRigReceive"),
      m_sender(XP::MakeFunctor(&PtpSocketRig::SendStep, this), "PtpRigSend")
{
}

// The threads stop before the descriptors close; otherwise a step could use a closed descriptor,
// or one already reused.
PtpSocketRig::~PtpSocketRig()
{
    m_receiver.Cancel();
    m_sender.Cancel();
    m_sockets.RemoveAll();
    if (m_rawSocket >= 0)
        ::close(m_rawSocket);
}

// A failure returns at once and leaves what is already open or running to the destructor.
bool PtpSocketRig::Start()
{
    const XP::CIpAddress local(m_address);
    for (const char* group : kGroups)
    {
        for (uint16_t port : kPorts)
        {
            if (m_sockets.AddConnection(XP::CIpAddress(group), port, local, true) <= 0)
            {
                m_error = std::string("no socket for ") + group + ":" + std::to_string(port) + ": " +
                          std::strerror(errno);
                return false;
            }
        }
    }
    // Protocol 255 as the unit opens it: the socket only sends.
    m_rawSocket = ::socket(AF_PACKET, SOCK_RAW, 255);
    m_ifIndex = static_cast<int>(::if_nametoindex(m_interface.c_str()));
    if (m_rawSocket < 0 || m_ifIndex == 0)
    {
        m_error = "no raw socket on " + m_interface + ": " + std::strerror(errno);
        return false;
    }
    if (!m_receiver.Run() || !m_sender.Run())
    {
        m_error = "threads do not start";
        return false;
    }
    return true;
}

bool PtpSocketRig::InterfaceMac(const std::string& interfaceName, std::array<uint8_t, 6>& mac)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0)
        return false;
    ifreq request{};
    // The request starts zeroed and the copy leaves its last byte alone, so the name stays
    // terminated even when it is cut.
    std::strncpy(request.ifr_name, interfaceName.c_str(), IFNAMSIZ - 1);
    const bool read = ::ioctl(fd, SIOCGIFHWADDR, &request) == 0;
    ::close(fd);
    if (read)
        std::memcpy(mac.data(), request.ifr_hwaddr.sa_data, mac.size());
    return read;
}

bool PtpSocketRig::ReceiveStep()
{
    // A time-out is no error; returning true brings the thread back for another wait.
    if (m_sockets.Wait(kWaitMs, m_ready) != XP::CDatagramMultiSocket::WAIT_READY)
        return true;
    for (int fd : m_ready)
    {
        uint32_t sender = 0;
        const ssize_t length = m_sockets.Read(fd, m_receiveBuffer.data(), m_receiveBuffer.size(), sender);
        // Failed reads and empty datagrams are skipped without being counted.
        if (length <= 0)
            continue;
        ++m_received;
        if (m_stack.PtpRcvPkt(m_receiveBuffer.data(), static_cast<uint32_t>(length), 0, sender) != 0)
            ++m_refused;
    }
    return true;
}

bool PtpSocketRig::SendStep()
{
    uint32_t length = 0;
    uint32_t port = 0;
    // Without a frame the thread ends only if it was cancelled; otherwise it asks again.
    if (m_stack.PtpSndPkt(m_sendBuffer.data(), &length, &port) != 0)
        return !XP::CThread::IsCancelled();
    // A raw packet socket sends the Ethernet header found in the buffer, so this address mainly
    // selects the interface.
    sockaddr_ll to{};
    to.sll_family = AF_PACKET;
    to.sll_ifindex = m_ifIndex;
    to.sll_halen = 6;
    if (::sendto(m_rawSocket, m_sendBuffer.data(), length, 0, reinterpret_cast<const sockaddr*>(&to),
                 sizeof to) == static_cast<ssize_t>(length))
        ++m_sent;
    return true;
}
