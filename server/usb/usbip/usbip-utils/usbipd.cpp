// The receiver's daemon functions: listen on 3240, accept, and serve one import per call.
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "usb/usbip/usbip-utils/usbip_network.h"
#include "usb/usbip/usbip-utils/usbip_output.h"
#include "usb/usbip/usbip-utils/usbip_utils.h"
#include "usbip/CHostDriver.h"
#include "usbip/UsbIpLib.h"
#include "xp/CHostPolicy.h"

namespace
{

// The host driver state; only the daemon thread uses it.
USBIP::CHostDriver host_driver;

// Handles the part of an import after the common header: reads the 32-byte request, looks the bus
// id up among the exported devices, hands the socket to the host driver and answers. A refusal is
// answered too, with a non-zero status and no record, and still returns -1.
int recv_request_import(int sockfd, char* busid, size_t size)
{
    op_import_request request{};
    if (usbip_net_recv(sockfd, &request, sizeof(request)) < 0)
    {
        usbip_dbg("usbip_net_recv failed: import request");
        return -1;
    }
    // The peer's bytes need not end in a NUL.
    char requested[USBIP::kBusIdSize + 1] = {};
    std::memcpy(requested, request.busid, sizeof(request.busid));
    if (busid && size > 0)
    {
        std::strncpy(busid, requested, size - 1);
        busid[size - 1] = '\0';
    }

    const USBIP::UsbIpDeviceRecord_t* found = nullptr;
    for (const auto& device : host_driver.ExportedDevices())
    {
        // The comparison ends at a NUL in both or after 32 bytes, so an unterminated request is
        // never read past its end. "1-1" does not match "1-1.2", because the NUL differs from the
        // '.'.
        if (std::strncmp(request.busid, device.busid, sizeof(request.busid)) == 0)
        {
            found = &device;
            break;
        }
    }
    int status = USBIP::ST_OK;
    if (found)
    {
        usbip_info("found requested device: %s", requested);
        (void)usbip_net_set_nodelay(sockfd);
        // The hand-over comes before the reply because its result decides the status the peer
        // reads.
        if (host_driver.ExportDevice(*found, sockfd) < 0)
            status = USBIP::ST_NA;
    }
    else
    {
        usbip_info("requested device not found: %s", requested);
        status = USBIP::ST_NODEV;
    }

    if (usbip_net_send_op_common(sockfd, OP_REP_IMPORT, static_cast<uint32_t>(status)) < 0)
    {
        usbip_dbg("usbip_net_send_op_common failed: %#0x", OP_REP_IMPORT);
        return -1;
    }
    if (status != USBIP::ST_OK)
    {
        usbip_dbg("import request busid %s: failed", requested);
        return -1;
    }
    // The record is converted in a copy; swapping the bytes of *found would change the host
    // driver's own list.
    USBIP::UsbIpDeviceRecord_t record = *found;
    usbip_net_pack_usb_device(1, &record);
    if (usbip_net_send(sockfd, &record, sizeof(record)) < 0)
    {
        usbip_dbg("usbip_net_send failed: devinfo");
        return -1;
    }
    usbip_dbg("import request busid %s: complete", requested);
    return 0;
}

}  // namespace

extern "C"
{
    int usbipd_init(void)
    {
        const int rc = host_driver.Open();
        // Open reports a failure as a negative errno value, so -2 leaves errno at 2.
        if (rc < 0)
            errno = -rc;
        return rc;
    }

    void usbipd_uninit(void)
    {
        host_driver.Close();
    }

    int usbipd_listen(const char* port)
    {
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        // The numeric flags keep the resolver from looking up names. With a null node, AI_PASSIVE
        // yields the wildcard address 0.0.0.0.
        hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST | AI_NUMERICSERV;
        // A board kept off the network (device models in the host's own namespace) serves
        // loopback only: the workstation it runs on must not export its devices to the LAN.
        const char* node = XP::CHostPolicy::Current()->NetworkIsOwn() ? nullptr : "127.0.0.1";
        addrinfo* results = nullptr;
        const int rc = ::getaddrinfo(node, port, &hints, &results);
        if (rc != 0)
        {
            usbip_err("failed to get a network address %s: %s", port, ::gai_strerror(rc));
            return -1;
        }
        char host[NI_MAXHOST] = {};
        char service[NI_MAXSERV] = {};
        char name[NI_MAXHOST + NI_MAXSERV + 2] = {};
        if (::getnameinfo(results->ai_addr, results->ai_addrlen, host, sizeof(host), service, sizeof(service),
                          NI_NUMERICHOST | NI_NUMERICSERV) == 0)
            std::snprintf(name, sizeof(name), "%s:%s", host, service);
        usbip_dbg("opening %s", name);

        int sockfd = ::socket(results->ai_family, results->ai_socktype | SOCK_CLOEXEC, results->ai_protocol);
        if (sockfd < 0)
        {
            usbip_err("socket: %s: %d (%s)", name, errno, std::strerror(errno));
            ::freeaddrinfo(results);
            return -1;
        }
        (void)usbip_net_set_reuseaddr(sockfd);
        (void)usbip_net_set_nodelay(sockfd);
        // SO_REUSEADDR has to be set before this call to have an effect on it; with it, a
        // restarted daemon can take the port again while old connections linger.
        if (::bind(sockfd, results->ai_addr, results->ai_addrlen) < 0)
        {
            usbip_err("bind: %s: %d (%s)", name, errno, std::strerror(errno));
            ::close(sockfd);
            // Both failure branches go on to the common end, where the address list is freed once
            // and -1 is returned.
            sockfd = -1;
        }
        else if (::listen(sockfd, 4096) < 0)
        {
            usbip_err("listen: %s: %d (%s)", name, errno, std::strerror(errno));
            ::close(sockfd);
            sockfd = -1;
        }
        else
        {
            usbip_info("listening on %s", name);
        }
        ::freeaddrinfo(results);
        return sockfd;
    }

    int usbipd_accept(int listenfd)
    {
        sockaddr_storage peer{};
        socklen_t length = sizeof(peer);
        int connfd = -1;
        // A signal that interrupts the wait is no failure, so the call is simply repeated.
        do
        {
            connfd = ::accept4(listenfd, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
        } while (connfd < 0 && errno == EINTR);
        if (connfd < 0)
        {
            usbip_err("failed to accept connection");
            return -1;
        }
        (void)usbip_net_set_keepalive(connfd);
        (void)usbip_net_enable_sockopt_timeout(connfd);
        char host[NI_MAXHOST] = {};
        char service[NI_MAXSERV] = {};
        // The peer's address is wanted for the log line only; when it cannot be turned into text,
        // the connection is still returned.
        if (::getnameinfo(reinterpret_cast<sockaddr*>(&peer), length, host, sizeof(host), service,
                          sizeof(service), NI_NUMERICHOST | NI_NUMERICSERV) == 0)
            usbip_info("connection from %s:%s", host, service);
        return connfd;
    }

    int usbipd_recv_attaching(int sockfd, char* busid, size_t size)
    {
        // OP_UNSPEC lets any request code through, so that an unknown one can be named in the log
        // below instead of failing in the header check.
        uint16_t code = OP_UNSPEC;
        int status = 0;
        if (usbip_net_recv_op_common(sockfd, &code, &status) < 0)
        {
            usbip_dbg("could not receive opcode: %#0x", code);
            return -1;
        }
        // The list is refreshed for each request, before the search in recv_request_import, so
        // that the search sees the devices as they are now. When this fails, the peer gets no
        // reply.
        const int refreshed = host_driver.Refresh();
        if (refreshed < 0)
        {
            usbip_dbg("could not refresh device list: %d", refreshed);
            return -1;
        }
        usbip_info("received request: %#0x(%d)", code, sockfd);
        int rc = -1;
        // Any other code is logged and left without a reply; rc stays -1 and busid is not written.
        if (code == OP_REQ_IMPORT)
            rc = recv_request_import(sockfd, busid, size);
        else
            usbip_err("received an unknown opcode: %#0x", code);
        if (rc == 0)
            usbip_info("request %#0x(%d): complete", code, sockfd);
        else
            usbip_info("request %#0x(%d): failed", code, sockfd);
        return rc;
    }

}  // extern "C"
