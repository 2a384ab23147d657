/*
 * Carries PTP messages between the network and the Macnica stack, which runs the protocol itself.
 * The receive thread polls the multicast sockets and hands each packet with its arrival time to
 * the stack; the send thread asks the stack for frames, sends them on a raw socket and reports
 * when they left. SetIpAddress joins the groups and runs both threads, while StartSynchronization
 * starts the stack and opens the raw socket, so both calls are needed for two-way traffic.
 * m_ReceiveMutex guards the receive sockets and m_SendMutex the send socket with its frame count.
 * The stack reaches the FPGA registers through static callbacks and one global pointer.
 */
#include "transport/PtpControl.h"

#include <linux/errqueue.h>
#include <linux/if_packet.h>
#include <linux/net_tstamp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <log4cpp/Category.hh>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "ptpkit/MacnicaInterface.h"
#include "xp/CFunctor.h"
#include "xp/CHostPolicy.h"

const char* const PtpControl::PTP_IP[5] = {"224.0.1.129", "224.0.1.130", "224.0.1.131", "224.0.1.132",
                                           "224.0.0.107"};
// PTP event messages use port 319 and general messages port 320. SetIpAddress joins every group on
// both, so 5 groups give up to 10 sockets.
const uint32_t PtpControl::PTP_PORT[2] = {319, 320};
const char* const PtpControl::PTP_INTERFACE_IP = "10.0.0.71";

namespace
{

// The hardware abstraction of the one PtpControl, for the stack's static callbacks.
std::atomic<PtpHal*> g_ptpHal{nullptr};

// Source 1 is replaced by SetIpAddress before the stack starts; source 2 is kept by the stack
// and never used to send. Both MACs are locally administered unicast placeholders.
const uint8_t SOURCE1_MAC[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
const uint8_t SOURCE2_MAC[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x02};
const char* const SOURCE2_IP = "192.168.111.80";
// The raw socket only sends: its protocol number is given as it is, never converted.
constexpr int RAW_PROTOCOL = 255;

// The array reference fixes the size at compile time: only a four-byte array is accepted.
void Octets(const XP::CIpAddress& ip, uint8_t (&octets)[4])
{
    for (unsigned i = 0; i < 4; ++i)
    {
        octets[i] = ip.GetOctet(i);
    }
}

}  // namespace

PtpControl::PtpControl(IMemAdapter& fpga) : PtpControl(fpga, std::make_shared<MacnicaInterface>()) {}

// The stack is passed in, so another implementation of its interface can take the place of the
// real one. The threads only get their functions here; RunThreads runs them once there are sockets
// to serve.
PtpControl::PtpControl(IMemAdapter& fpga, std::shared_ptr<IMacnicaInterface> stack)
    : m_Log(log4cpp::Category::getInstance("qvl.PtpControl")),
      m_Hal(fpga),
      m_Stack(std::move(stack)),
      m_ReceiveBuffer(BUFFER_LENGTH),
      m_SendBuffer(BUFFER_LENGTH),
      m_WakeFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      m_Request{},
      m_ReceiveThread(XP::MakeFunctor(&PtpControl::HandlePtp, this), "PtpControlThread",
                      XP::CThread::GetPriority(), XP::CThread::GetPolicy()),
      m_SendThread(XP::MakeFunctor(&PtpControl::SendPtpReq, this), "PtpSendThread",
                   XP::CThread::GetPriority(), XP::CThread::GetPolicy())
{
    m_Log.debug("Creating PtpControl...");
    if (m_WakeFd < 0)
    {
        m_Log.error("PtpControl(): eventfd: %s: a reconfiguration waits up to %u ms for the receive thread",
                    std::strerror(errno), RECEIVE_WAIT_MS);
    }
    // The pointer is claimed only while it is null, so a second object leaves the first one's
    // registers in place. This comes before PtpInit and PtpOpen because they receive the
    // callbacks, which return -1 as long as the pointer is null.
    PtpHal* expected = nullptr;
    if (!g_ptpHal.compare_exchange_strong(expected, &m_Hal))
    {
        m_Log.error("PtpControl(): another PtpControl exists: the stack's registers are reached through it");
    }
    static_cast<void>(
        m_Stack->SetLogLevel(static_cast<IMacnicaInterface::MacnicaLogLevel_e>(STACK_LOG_LEVEL)));
    static_cast<void>(m_Stack->PtpInit(ReadReg, WriteReg, ReadRegBlock, PROTOCOL_CORE_BASE, PORT_BLOCK_BASE));
    uint8_t ip1[4];
    uint8_t ip2[4];
    Octets(XP::CIpAddress(PTP_INTERFACE_IP), ip1);
    Octets(XP::CIpAddress(SOURCE2_IP), ip2);
    const int opened =
        m_Stack->PtpOpen(ReadReg, WriteReg, ReadRegBlock, SOURCE1_MAC, ip1, SOURCE2_MAC, ip2, 0);
    m_Log.debug("Macnica Interface open: %d, Init completed", opened);
}

// The order matters: the stack is closed, the threads are paused and the receive sockets removed,
// the threads are cancelled, and only then are the register pointer and the remaining descriptors
// given up, since the threads use them.
PtpControl::~PtpControl()
{
    m_Log.debug("Macnica Interface close: %d", m_Stack->PtpClose());
    {
        // Held in a scope of its own, so the mutex is free again before Cancel; a receive thread
        // still waiting for it could otherwise not finish its round.
        std::unique_lock<std::mutex> lock = HoldReceiver();
        RemoveReceiveSockets();
    }
    // HoldReceiver has emptied the event counter, so it is raised again to end a poll that is
    // still waiting.
    if (m_WakeFd >= 0)
    {
        const uint64_t one = 1;
        static_cast<void>(::write(m_WakeFd, &one, sizeof one));
    }
    m_ReceiveThread.Cancel();
    m_SendThread.Cancel();
    // Cleared only if it points to this object's HAL; destroying a second object does not cut off
    // the first.
    PtpHal* mine = &m_Hal;
    static_cast<void>(g_ptpHal.compare_exchange_strong(mine, nullptr));
    {
        std::lock_guard<std::mutex> lock(m_SendMutex);
        if (m_SendSocket >= 0)
        {
            ::close(m_SendSocket);
            m_SendSocket = -1;
        }
    }
    if (m_WakeFd >= 0)
    {
        ::close(m_WakeFd);
    }
}

// Gives the caller the receive mutex without waiting out a poll. HandlePtp holds the mutex while
// it polls, so the threads are first asked to pause, then the eventfd is raised to make the poll
// return. The threads stay paused after the lock is released, until RunThreads.
std::unique_lock<std::mutex> PtpControl::HoldReceiver()
{
    m_ReceiveThread.Pause();
    m_SendThread.Pause();
    if (m_WakeFd >= 0)
    {
        const uint64_t one = 1;
        static_cast<void>(::write(m_WakeFd, &one, sizeof one));
    }
    std::unique_lock<std::mutex> lock(m_ReceiveMutex);
    if (m_WakeFd >= 0)
    {
        // HandlePtp never reads the eventfd, so the count is emptied here; left raised, it would
        // make every later poll return at once. The descriptor is non-blocking, so this read
        // cannot hang.
        uint64_t count = 0;
        static_cast<void>(::read(m_WakeFd, &count, sizeof count));
    }
    return lock;
}

// The caller must hold m_ReceiveMutex, because HandlePtp walks the same list. The list is emptied
// even if a removal fails.
void PtpControl::RemoveReceiveSockets()
{
    for (int fd : m_ReceiveSockets)
    {
        static_cast<void>(m_MultiSocket.RemoveConnection(fd));
    }
    m_ReceiveSockets.clear();
}

void PtpControl::RunThreads()
{
    // The send thread is not tried when the receive thread fails to run.
    if (!m_ReceiveThread.Run() || !m_SendThread.Run())
    {
        m_Log.error("RunThreads(): a PTP thread does not start: PTP messages are not moved");
        return;
    }
    m_Log.debug("PTP packet receiving thread started");
}

// Moves PTP to another local address: the stack learns the address and MAC, the old sockets go,
// and each group is joined again on the new interface. The threads stay paused throughout and run
// again only if at least one socket was opened.
void PtpControl::SetIpAddress(const XP::CIpAddress& ip, const XP::CMacAddress& mac)
{
    std::unique_lock<std::mutex> lock = HoldReceiver();
    m_Log.debug("SetNicIpAddress");
    m_Log.debug("IP Address : %d.%d.%d.%d", ip[0], ip[1], ip[2], ip[3]);
    m_Log.debug("MAC Address : 0x%02x 0x%02x 0x%02x 0x%02x 0x%02x 0x%02x", mac[0], mac[1], mac[2], mac[3],
                mac[4], mac[5]);
    uint8_t octets[4];
    Octets(ip, octets);
    uint8_t bytes[6];
    for (unsigned i = 0; i < 6; ++i)
    {
        bytes[i] = mac[i];
    }
    static_cast<void>(m_Stack->SetPtpIpAddress(octets, bytes));

    RemoveReceiveSockets();
    if (!XP::CHostPolicy::Current()->MaySendFrom(ip))
    {
        m_Log.info("SetIpAddress(): the network is not the unit's own: no PTP group is joined on %s",
                   ip.GetIp().c_str());
        // Returns with the threads paused and no receive sockets.
        return;
    }
    for (const char* group : PTP_IP)
    {
        for (uint32_t port : PTP_PORT)
        {
            // A failed join is logged and the rest are still tried, so reception can run on a part
            // of the groups.
            const int fd =
                m_MultiSocket.AddConnection(XP::CIpAddress(group), static_cast<uint16_t>(port), ip, true);
            if (fd >= 0)
            {
                m_Log.debug("Connected PTP IP: %s:%u", group, port);
                m_ReceiveSockets.push_back(fd);
            }
            else
            {
                m_Log.error("Failed to create PTP socket for %s:%u(%s)", group, port, std::strerror(errno));
            }
        }
    }
    if (m_ReceiveSockets.empty())
    {
        return;
    }
    // Released before the threads run, so that HandlePtp does not start by blocking on it.
    lock.unlock();
    RunThreads();
}

// The stack is started even where sending is not allowed; -1 then means only that there is no send
// socket. PtpStart's own result is logged, not returned. The descriptor returned stays owned by
// this object, which closes it on the next successful start or at destruction.
int PtpControl::StartSynchronization(const std::string& interfaceName, unsigned port)
{
    const int started = m_Stack->PtpStart(port);
    m_Log.debug("Macnica Interface start: %s %d", interfaceName.c_str(), started);
    if (!XP::CHostPolicy::Current()->MaySendOn(interfaceName))
    {
        m_Log.info("StartSynchronization(): the network is not the unit's own: no PTP frame is sent on %s",
                   interfaceName.c_str());
        return -1;
    }
    return CRawSocket(interfaceName);
}

// Opens and prepares the new socket completely before taking m_SendMutex, so a failure on the way
// leaves an earlier send socket in use.
int PtpControl::CRawSocket(const std::string& interfaceName)
{
    const int fd = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, RAW_PROTOCOL);
    if (fd < 0)
    {
        m_Log.error("Raw socket creation failed");
        return -1;
    }
    struct ifreq request;
    std::memset(&request, 0, sizeof request);
    // With the structure zeroed, copying at most IFNAMSIZ - 1 characters keeps the name
    // terminated; a longer name is cut.
    std::strncpy(request.ifr_name, interfaceName.c_str(), IFNAMSIZ - 1);
    if (::ioctl(fd, SIOCGIFINDEX, &request) < 0)
    {
        m_Log.error("Raw socket SIOCGIFINDEX failed");
        ::close(fd);
        return -1;
    }
    // Software transmit stamps, each tagged with the frame's number on this socket, so a
    // Delay_Req's send time is when it left, not when the stack handed it out.
    const unsigned stamping = SOF_TIMESTAMPING_TX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE |
                              SOF_TIMESTAMPING_OPT_ID | SOF_TIMESTAMPING_OPT_TSONLY;
    // A refusal is not fatal: frames are still sent, and ReadTxStamp gives up at once instead of
    // waiting for stamps that cannot come.
    const bool txStamping = ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPING, &stamping, sizeof stamping) == 0;
    if (!txStamping)
    {
        m_Log.warn("CRawSocket(): no transmit time stamps on %s (%s): Delay_Req times are hand-out times",
                   interfaceName.c_str(), std::strerror(errno));
    }
    std::lock_guard<std::mutex> lock(m_SendMutex);
    // One send socket at a time: the one of an earlier start would otherwise stay open for life.
    if (m_SendSocket >= 0)
    {
        ::close(m_SendSocket);
    }
    m_SendSocket = fd;
    m_TxStamping = txStamping;
    // The kernel numbers frames per socket from 0, so the count must restart with the new socket
    // or no stamp would match.
    m_FramesSent = 0;
    m_Request = request;
    return fd;
}

// Leaves the threads paused and the send socket open. StartSynchronization neither joins groups
// nor runs the threads, so SetIpAddress must be called again before packets move.
void PtpControl::StopSynchronization()
{
    m_Log.debug("%s", "StopSynchronization");
    m_Log.debug("Macnica Interface stop: %d", m_Stack->PtpStop());
    std::unique_lock<std::mutex> lock = HoldReceiver();
    RemoveReceiveSockets();
}

void PtpControl::SetGrandMasterDomain(unsigned char domain)
{
    const int result = m_Stack->SetGrandMasterDomain(domain);
    if (result < 0)
    {
        m_Log.error("GM domain %u Failed. Ret: %d", domain, result);
    }
    else
    {
        m_Log.debug("GM domain set!");
    }
}

void PtpControl::SetPtpLogAnnounceInterval(signed char interval)
{
    const int result = m_Stack->SetPtpLogAnnounceInterval(interval);
    if (result < 0)
    {
        m_Log.error("Ptp Log Announce Interval %d Failed. Ret: %d", interval, result);
    }
    else
    {
        m_Log.debug("Ptp Log Announce Interval set!");
    }
}

void PtpControl::SetMacnicaLogLevel(unsigned level)
{
    // A level above MACNICA_LOG_DEBUG is ignored without a message, so no value beyond it is cast
    // to the enumeration.
    if (level <= IMacnicaInterface::MACNICA_LOG_DEBUG)
    {
        static_cast<void>(m_Stack->SetLogLevel(static_cast<IMacnicaInterface::MacnicaLogLevel_e>(level)));
    }
}

// Only the slave state counts as presence. The answer is also kept in m_Presence, which decides
// whether HandlePtp logs its timeouts.
bool PtpControl::GetPtpPresence()
{
    const bool present = m_Stack->GetPtpState() == IMacnicaInterface::PTP_STATE_SLAVE;
    m_Presence = present;
    return present;
}

// Both outputs are zeroed first, since the stack's result is dropped and the caller gets no sign
// of a failure.
void PtpControl::GetSampleOffset(int* s, int* ns)
{
    *s = 0;
    *ns = 0;
    static_cast<void>(m_Stack->GetPtpSampleOffset(s, ns));
}

bool PtpControl::GetStackTime(int64_t* ns)
{
    *ns = 0;
    return m_Stack->GetPtpTime(ns) == 0;
}

void PtpControl::SubscribeMasterCbFunc(IMacnicaInterface::MasterCbFunc_t callback, void* context)
{
    static_cast<void>(m_Stack->SetMacnicaMasterCbFunc(callback, context));
}

// Returns the bytes sent, or 0 both without a socket and after a failed send, so callers test for
// more than 0.
int PtpControl::Write(const XP::CSlice<unsigned char>& bytes)
{
    std::lock_guard<std::mutex> lock(m_SendMutex);
    if (m_SendSocket < 0)
    {
        return 0;
    }
    struct sockaddr_ll to;
    std::memset(&to, 0, sizeof to);
    // On a raw packet socket the frame carries its own Ethernet header; the address here serves to
    // choose the interface, by the index CRawSocket looked up.
    to.sll_ifindex = m_Request.ifr_ifindex;
    to.sll_halen = 6;
    const ssize_t sent = ::sendto(m_SendSocket, bytes.GetData(), bytes.GetLength(), 0,
                                  reinterpret_cast<const struct sockaddr*>(&to), sizeof to);
    if (sent < 0)
    {
        m_Log.error("Send packet failed %zd, reason : %s", sent, std::strerror(errno));
        return 0;
    }
    // Only successful sends are counted; ReadTxStamp derives the number of the last frame from
    // this.
    ++m_FramesSent;
    return static_cast<int>(sent);
}

// One round of the receive thread. It holds m_ReceiveMutex through the poll, which is why a
// reconfiguration has to go through HoldReceiver. It returns true on every path, errors included.
bool PtpControl::HandlePtp()
{
    std::lock_guard<std::mutex> lock(m_ReceiveMutex);
    std::vector<struct pollfd> fds;
    fds.reserve(m_ReceiveSockets.size() + 1);
    for (int fd : m_ReceiveSockets)
    {
        fds.push_back({fd, POLLIN, 0});
    }
    // The wake descriptor goes last, so that fds[i] and m_ReceiveSockets[i] stay the same socket
    // in the loop below.
    if (m_WakeFd >= 0)
    {
        fds.push_back({m_WakeFd, POLLIN, 0});
    }
    const int n = ::poll(fds.data(), fds.size(), RECEIVE_WAIT_MS);
    // An interrupted poll is treated like a timeout, not as an error.
    if (n == 0 || (n < 0 && errno == EINTR))
    {
        if (m_Presence)
        {
            m_Log.debug("%s() PTP socket timeout", "HandlePtp");
        }
        return true;
    }
    if (n < 0)
    {
        m_Log.error("%s() PTP socket wait failed: %d", "HandlePtp", errno);
        return true;
    }
    for (size_t i = 0; i < m_ReceiveSockets.size(); ++i)
    {
        // POLLERR is read as well, so that a pending socket error is picked up rather than waking
        // every poll.
        if ((fds[i].revents & (POLLIN | POLLERR)) == 0)
        {
            continue;
        }
        uint32_t sender = 0;
        struct timespec arrival = {0, 0};
        const ssize_t length =
            m_MultiSocket.Read(fds[i].fd, m_ReceiveBuffer.data(), m_ReceiveBuffer.size(), sender, &arrival);
        if (length <= 0)
        {
            continue;
        }
        const int result = m_Stack->PtpRcvPktStamped(m_ReceiveBuffer.data(), static_cast<uint32_t>(length), 0,
                                                     sender, arrival);
        uint64_t refused = 0;
        // Each result code has its own log limiter, so a frequent cause does not hide a rare one.
        if (result != 0 && m_RefusalLogs[result].Count(1, refused))
        {
            m_Log.error("Ptp Handling failed: %d (%llu refused since the last line of this cause)", result,
                        static_cast<unsigned long long>(refused));
        }
    }
    return true;
}

// One round of the send thread: fetch a frame, send it, report its departure time. A non-zero
// result of PtpSndPkt ends the round without a frame.
bool PtpControl::SendPtpReq()
{
    uint32_t length = 0;
    uint32_t port = 0;
    if (m_Stack->PtpSndPkt(m_SendBuffer.data(), &length, &port) != 0)
    {
        return true;
    }
    // The length comes from the stack; a larger one would make Write read past the end of the
    // buffer.
    if (length > m_SendBuffer.size())
    {
        m_Log.error("SendPtpReq(): the stack gave a frame of %u bytes for a buffer of %zu: dropped", length,
                    m_SendBuffer.size());
        return true;
    }
    struct timespec sent = {0, 0};
    // Write and ReadTxStamp each take m_SendMutex themselves, so it must not be held here. If the
    // socket is replaced between them, the frame count is 0 and no stamp is reported.
    if (Write(XP::CSlice<unsigned char>::View(m_SendBuffer.data(), length)) > 0 && ReadTxStamp(sent))
    {
        static_cast<void>(m_Stack->PtpSetTxTimestamp(sent));
    }
    return true;
}

// Looks in the socket's error queue for the stamp of the last frame sent, in at most four waits of
// TX_STAMP_WAIT_MS, holding m_SendMutex meanwhile. The output may be overwritten by another
// frame's stamp even when the result is false, so it is valid only with true.
bool PtpControl::ReadTxStamp(struct timespec& sent)
{
    std::lock_guard<std::mutex> lock(m_SendMutex);
    if (m_SendSocket < 0 || !m_TxStamping || m_FramesSent == 0)
    {
        return false;
    }
    // Frame numbers start at 0: after three sends the last frame is number 2. The test for 0 above
    // keeps this from wrapping.
    const uint32_t wanted = m_FramesSent - 1;
    // Stamps of earlier frames that came after their wait are read and dropped on the way.
    for (int polls = 0; polls < 4; ++polls)
    {
        struct pollfd waiting = {m_SendSocket, 0, 0};  // the error queue shows as POLLERR
        if (::poll(&waiting, 1, TX_STAMP_WAIT_MS) <= 0)
        {
            return false;
        }
        alignas(struct cmsghdr) char control[256];
        struct msghdr message;
        std::memset(&message, 0, sizeof message);
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        if (::recvmsg(m_SendSocket, &message, MSG_ERRQUEUE | MSG_DONTWAIT) < 0)
        {
            return false;
        }
        bool found = false;
        bool ours = false;
        // The time and the frame number arrive as two separate control messages of one datagram,
        // in either order as far as this loop is concerned.
        for (struct cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c))
        {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPING &&
                c->cmsg_len >= CMSG_LEN(sizeof(struct scm_timestamping)))
            {
                struct scm_timestamping stamps;
                // Copied out because control data need not be aligned for the structure.
                std::memcpy(&stamps, CMSG_DATA(c), sizeof stamps);
                sent = stamps.ts[0];  // the software stamp
                // An all-zero time means that no software stamp was given.
                found = sent.tv_sec != 0 || sent.tv_nsec != 0;
            }
            else if (c->cmsg_len >= CMSG_LEN(sizeof(struct sock_extended_err)))
            {
                struct sock_extended_err error;
                std::memcpy(&error, CMSG_DATA(c), sizeof error);
                ours = error.ee_origin == SO_EE_ORIGIN_TIMESTAMPING && error.ee_data == wanted;
            }
        }
        // Both parts must fit. With number 2 wanted, a late stamp numbered 1 leaves ours false and
        // the next wait begins.
        if (found && ours)
        {
            return true;
        }
    }
    return false;
}

int PtpControl::ReadReg(unsigned offset, unsigned* value)
{
    // The atomic is loaded once, so the null test and the call use the same pointer; the other two
    // callbacks do likewise.
    PtpHal* hal = g_ptpHal;
    return hal != nullptr ? hal->Read(offset, value) : -1;
}

int PtpControl::WriteReg(unsigned offset, unsigned value)
{
    PtpHal* hal = g_ptpHal;
    return hal != nullptr ? hal->Write(offset, value) : -1;
}

int PtpControl::ReadRegBlock(unsigned count, unsigned* offsets, unsigned* values)
{
    PtpHal* hal = g_ptpHal;
    return hal != nullptr ? hal->ReadBlock(count, offsets, values) : -1;
}
