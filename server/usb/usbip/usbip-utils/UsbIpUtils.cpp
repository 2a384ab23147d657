/*
 * Wraps the C functions of the USB/IP layer for both ends of a shared device. On the exporting
 * side a listening socket yields accepted connections, each connection yields the bus id the
 * importer asks for, and devices are bound or unbound by bus id. On the importing side an attach
 * yields a socket, and the device is later detached by its local bus id or by that socket. Bind,
 * unbind and attach go through Timed, which measures them, while the other calls run untimed.
 */
#include "usb/usbip/usbip-utils/UsbIpUtils.h"

#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include <log4cpp/Category.hh>

#include "server/CommonInterface.h"
#include "usb/usbip/usbip-utils/usbip_network.h"
#include "usb/usbip/usbip-utils/usbip_utils.h"
#include "xp/Time.h"

namespace
{
// log4cpp keeps one category for each name, so every call returns the same object.
log4cpp::Category& Log()
{
    return log4cpp::Category::getInstance("qvl.usbiputils");
}

// Runs a slow call on XP's tick: its result, with the milliseconds it took in `took` and a
// warning (`what`: "usbipd bind dev") when that was more than kSlowCallMs.
template <class Call>
int Timed(Call call, const char* what, const std::string& busId, unsigned long& took)
{
    const uint64_t start = XP::Time::GetTicks1K();
    const int rc = call();
    // Set for failed calls too, so the caller can judge the time whatever the result. The limit
    // itself is still fine: 1000 ms logs nothing, 1001 ms warns.
    took = static_cast<unsigned long>(XP::Time::GetTicks1K() - start);
    if (took > UsbIpUtils::kSlowCallMs)
        Log().warn("%s %s timeout %lu", what, busId.c_str(), took);
    return rc;
}
}  // namespace

bool UsbIpUtils::DaemonInit()
{
    if (usbipd_init() < 0)
    {
        // Copied at once, because the logging that follows can change errno. The other daemon
        // calls do the same.
        const int error = errno;
        Log().error("usbipd init failed, err: %s(%d)", std::strerror(error), error);
        return false;
    }
    Log().debug("usbipd init success");
    return true;
}

void UsbIpUtils::DaemonUninit()
{
    usbipd_uninit();
    Log().debug("usbipd uninit success");
}

int UsbIpUtils::DaemonListen()
{
    const int fd = usbipd_listen(usbip_port_string);
    if (fd < 0)
    {
        const int error = errno;
        Log().error("usbipd listen failed, err: %s(%d)", std::strerror(error), error);
        return fd;
    }
    Log().debug("usbipd listen success");
    return fd;
}

// On a failed accept peerHost is left untouched. If the connection stands but its address can't be
// read, the socket is still returned and peerHost is empty, so a caller that filters by address
// must expect an empty one.
int UsbIpUtils::DaemonAccept(int listenFd, std::string& peerHost)
{
    const int fd = usbipd_accept(listenFd);
    if (fd < 0)
    {
        const int error = errno;
        Log().error("usbipd accept failed ret %d, err: %s(%d)", fd, std::strerror(error), error);
        return fd;
    }
    // Large enough for IPv4 and IPv6 addresses alike. The length goes in as the room available and
    // comes back as the size used.
    sockaddr_storage peer{};
    socklen_t length = sizeof(peer);
    char host[NI_MAXHOST] = {};
    // NI_NUMERICHOST gives the address as text without a name lookup, which could block the daemon
    // thread.
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0 &&
        ::getnameinfo(reinterpret_cast<sockaddr*>(&peer), length, host, sizeof(host), nullptr, 0,
                      NI_NUMERICHOST) == 0)
        peerHost = host;
    else
        peerHost.clear();
    return fd;
}

bool UsbIpUtils::DaemonReceiveAttaching(int fd, std::string& busId)
{
    // Zeroed so that the failure message has a valid string to print even when nothing was
    // received.
    char requested[64] = {};
    if (usbipd_recv_attaching(fd, requested, sizeof(requested)) < 0)
    {
        const int error = errno;
        Log().error("usbipd accept attaching failed, dev %s fd %d, err: %s(%d), ", requested, fd,
                    std::strerror(error), error);
        return false;
    }
    Log().debug("usbipd accept attaching success, dev %s fd %d", requested, fd);
    busId = requested;
    return true;
}

bool UsbIpUtils::BindDevice(const std::string& busId)
{
    // Timed needs somewhere to put the time, but bind does not use it: a slow bind is warned about
    // and still counts as a success.
    unsigned long took = 0;
    if (Timed([&] { return usbip_bind_device(busId.c_str()); }, "usbipd bind dev", busId, took) < 0)
    {
        Log().error("usbipd bind dev %s failed", busId.c_str());
        return false;
    }
    Log().debug("usbipd bind dev %s success", busId.c_str());
    return true;
}

bool UsbIpUtils::UnbindDevice(const std::string& busId)
{
    // Here the time also decides the result. With rc 0, an unbind of 3000 ms warns and returns
    // true, one of 6000 ms warns and returns false, and exactly 5000 ms still passes.
    unsigned long took = 0;
    const int rc =
        Timed([&] { return usbip_unbind_device(busId.c_str()); }, "usbipd unbind dev", busId, took);
    // An unbind that hung this long left the device in doubt, whatever the kernel answered.
    if (rc < 0 || took > kUnbindLimitMs)
    {
        Log().error("usbipd unbind dev %s ret %d timeout %lu failed", busId.c_str(), rc, took);
        return false;
    }
    Log().debug("usbipd unbind dev %s success", busId.c_str());
    return true;
}

void UsbIpUtils::ClientInit()
{
    (void)usbip_init();
    Log().debug("usbip init success");
}

void UsbIpUtils::ClientUninit()
{
    usbip_uninit();
    Log().debug("usbipd uninit success");
}

int UsbIpUtils::AttachDevice(const std::string& host, const std::string& busId, NetworkConnector_e connector)
{
    // Held in a local so that the pointer from c_str() stays valid during the call. The lambda
    // captures by reference, which works because Timed runs it before returning.
    const std::string interface = CommonInterface::GetTranslateNetworkName(connector);
    unsigned long took = 0;
    const int fd = Timed([&] { return usbip_attach_device(host.c_str(), busId.c_str(), interface.c_str()); },
                         "usbip attach dev", busId, took);
    // Only negative values are failures, as 0 is a valid descriptor. The C layer's value is passed
    // on unchanged.
    if (fd < 0)
    {
        Log().error("usbip attach dev %s(%d) failed", busId.c_str(), fd);
        return fd;
    }
    Log().debug("usbip attach dev %s(%d) success", busId.c_str(), fd);
    return fd;
}

bool UsbIpUtils::DetachDevice(const std::string& localBusId)
{
    Log().debug("usbip detach dev %s", localBusId.c_str());
    if (usbip_detach_device(localBusId.c_str()) < 0)
    {
        Log().error("usbip detach dev %s failed", localBusId.c_str());
        return false;
    }
    Log().debug("usbip detach dev %s success", localBusId.c_str());
    return true;
}

bool UsbIpUtils::DetachImport(int socket)
{
    if (usbip_detach_import(socket) < 0)
    {
        Log().error("usbip detach import(%d) failed", socket);
        return false;
    }
    Log().debug("usbip detach import(%d) success", socket);
    return true;
}

bool UsbIpUtils::GetRemoteInfo(const std::string& localBusId, std::string& host, std::string& busId, int& fd)
{
    // The C call writes into locals, so host, busId and fd keep their old values when the lookup
    // fails. An IPv4 address in text needs at most 16 bytes with its terminator, so it fits in 32.
    char remoteHost[32] = {};
    char remoteBusId[32] = {};
    int socket = -1;
    if (usbip_get_remote_info(localBusId.c_str(), remoteHost, sizeof(remoteHost), remoteBusId,
                              sizeof(remoteBusId), &socket) < 0)
        return false;
    host = remoteHost;
    busId = remoteBusId;
    fd = socket;
    return true;
}
