// The transmitter's half: import, attach, detach and the import records.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "usb/usbip/usbip-utils/usbip_busid.h"
#include "usb/usbip/usbip-utils/usbip_network.h"
#include "usb/usbip/usbip-utils/usbip_output.h"
#include "usb/usbip/usbip-utils/usbip_utils.h"
#include "usbip/CVhciDriver.h"
#include "usbip/UsbIpLib.h"
#include "xp/CRootDir.h"

namespace
{

// Brackets every use of the vhci state, from opening it to closing it.
std::mutex vchi_driver_mutex;

// Writes "/var/run/vhci_hcd/port<rhport>" (the folder made owner-only when missing): 0 or -1.
int record_connection(const char* host, const char* port, const char* busid, int rhport, int sockfd)
{
    std::string folder;
    std::string path;
    if (!XP::CRootDir::Resolve(USBIP::kVhciStatePath, folder) ||
        !XP::CRootDir::Resolve(USBIP::PortRecordPath(rhport), path))
        return -1;
    if (::mkdir(folder.c_str(), S_IRWXU) < 0)
    {
        struct stat info
        {
        };
        // A folder left by an earlier import is fine; anything else of that name, such as a plain
        // file, fails the import.
        if (errno != EEXIST || ::stat(folder.c_str(), &info) < 0 || !S_ISDIR(info.st_mode))
            return -1;
    }
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, S_IRWXU);
    if (fd < 0)
        return -1;
    char line[100];
    // The line fits: the caller has checked the host (at most 15 characters) and the bus id (at
    // most 31), which leaves ample room for the port and the socket number. Neither text can hold
    // a space, so the fields stay apart.
    std::snprintf(line, sizeof(line), "%s %s %s %d\n", host, port, busid, sockfd);
    const size_t length = std::strlen(line);
    const ssize_t written = ::write(fd, line, length);
    ::close(fd);
    // A short write counts as a failure, because a cut line would lose the socket number at its
    // end, by which usbip_detach_import finds the port.
    return written == static_cast<ssize_t>(length) ? 0 : -1;
}

// Attaches the socket to a free port for the device: the port, or -1.
int import_device(int sockfd, const USBIP::UsbIpDeviceRecord_t& udev)
{
    // Held from the search to the attach, so two imports in this process cannot pick the same
    // port. Another process is not held off by it, hence the retry below.
    std::lock_guard<std::mutex> lock(vchi_driver_mutex);
    USBIP::CVhciDriver vhci;
    if (!vhci.Open())
    {
        usbip_err("open vhci_driver");
        return -1;
    }
    // Only EBUSY goes round again; an attached port, no free port or any other error ends the
    // loop.
    for (;;)
    {
        const int port = vhci.FreePort(udev.speed);
        if (port < 0)
        {
            usbip_err("no free port");
            return -1;
        }
        usbip_dbg("got free port %d", port);
        const int rc = vhci.Attach(static_cast<uint8_t>(port), sockfd, udev.busnum, udev.devnum, udev.speed);
        if (rc == 0)
            return port;
        // EBUSY: another importer took the port since the search; search again.
        if (rc != -EBUSY)
        {
            usbip_err("import device");
            return -1;
        }
    }
}

// Frees a port this import attached when its record could not be written: a device on a port
// without a record would stay imported with no owner.
void release_port(int port)
{
    // The mutex is not recursive, so the caller must not hold it. import_device has let go of it
    // by the time it returns a port.
    std::lock_guard<std::mutex> lock(vchi_driver_mutex);
    USBIP::CVhciDriver vhci;
    if (vhci.Open() && vhci.Detach(static_cast<uint8_t>(port)) != 0)
        usbip_err("Port %d detach request failed!", port);
}

// Sends the import request and checks the reply: the port attached, or -1.
int query_import_device(int sockfd, const char* busid)
{
    // Set before the first byte is sent, so a peer that accepts the connection and then stays
    // silent makes the exchange fail instead of blocking it for good.
    if (usbip_net_enable_sockopt_timeout(sockfd) < 0)
    {
        usbip_err("enable socket timeout failed");
        return -1;
    }
    if (usbip_net_send_op_common(sockfd, OP_REQ_IMPORT, 0) < 0)
    {
        usbip_err("send op_common");
        return -1;
    }
    op_import_request request{};
    // The request starts zeroed and its last byte is never written, so the bus id goes out
    // terminated and padded with zeros.
    std::strncpy(request.busid, busid, sizeof(request.busid) - 1);
    if (usbip_net_send(sockfd, &request, sizeof(request)) < 0)
    {
        usbip_err("send op_import_request");
        return -1;
    }
    // Passed in as the only code to accept. On failure the status holds the peer's refusal, or the
    // value for an unexpected response, and selects the text of the message.
    uint16_t code = OP_REP_IMPORT;
    int status = 0;
    if (usbip_net_recv_op_common(sockfd, &code, &status) < 0)
    {
        usbip_err("Attach Request for %s failed - %s", busid, USBIP::StatusText(status));
        return -1;
    }
    USBIP::UsbIpDeviceRecord_t reply{};
    if (usbip_net_recv(sockfd, &reply, sizeof(reply)) < 0)
    {
        usbip_err("recv op_import_reply");
        return -1;
    }
    // The numbers arrive in network order; import_device hands the bus number, device number and
    // speed to the vhci driver, so they are turned round first.
    usbip_net_pack_usb_device(0, &reply);
    // The comparison is bounded by the field because the peer may have sent it without a
    // terminator. For the same reason the last byte is overwritten before the text is printed.
    if (std::strncmp(reply.busid, busid, sizeof(reply.busid)) != 0)
    {
        reply.busid[sizeof(reply.busid) - 1] = '\0';
        usbip_err("recv different busid %s", reply.busid);
        return -1;
    }
    return import_device(sockfd, reply);
}

// The first port whose device has this local bus id (compared over the record's 32 bytes).
const USBIP::CVhciDriver::Port_t* find_port(const USBIP::CVhciDriver& vhci, const char* busid)
{
    for (const auto& port : vhci.Ports())
    {
        // The length check rejects a text of 32 or more characters whose first 32 equal the field:
        // strncmp alone would call the two the same.
        if (std::strncmp(port.device.busid, busid, sizeof(port.device.busid)) == 0 &&
            std::strlen(busid) < sizeof(port.device.busid))
            return &port;
    }
    // A port that is found is returned as a pointer into the driver object's list, so the callers
    // use it only while that object is in scope.
    return nullptr;
}

// Removes the port's import record and detaches the port: 0, or -1.
int detach_port(USBIP::CVhciDriver& vhci, uint8_t port)
{
    // The caller holds the mutex and has opened the driver. The record goes before the port is
    // freed, so the unlink cannot hit a record that another process writes for its own import on
    // the same port. The folder comes after the record, since rmdir removes only an empty one.
    std::string record;
    std::string folder;
    if (XP::CRootDir::Resolve(USBIP::PortRecordPath(port), record))
        ::unlink(record.c_str());
    // Stays while other imports keep their records in it.
    if (XP::CRootDir::Resolve(USBIP::kVhciStatePath, folder))
        ::rmdir(folder.c_str());
    if (vhci.Detach(port) != 0)
    {
        usbip_err("Port %d detach request failed!", port);
        return -1;
    }
    usbip_info("Port %d is now detached!", port);
    return 0;
}

}  // namespace

extern "C"
{
    int usbip_init(void)
    {
        return 0;
    }

    void usbip_uninit(void) {}

    // Connects, imports and records, in that order, and undoes the earlier steps when a later one
    // fails. On success the socket stays open and passes to the caller, who can give its number to
    // usbip_detach_import to end this import.
    int usbip_attach_device(const char* host, const char* busid, const char* ifname)
    {
        // Both checks also refuse null, and they come before any connection is made, so the later
        // steps can use the texts as they are.
        if (!usbip_busid_is_valid(busid))
        {
            usbip_err("invalid busid: %s", busid ? busid : "(null)");
            return -1;
        }
        if (!usbip_host_is_ipv4(host))
        {
            usbip_err("invalid host: %s", host ? host : "(null)");
            return -1;
        }
        const int sockfd = usbip_net_tcp_connect(host, usbip_port_string, ifname);
        if (sockfd < 0)
        {
            usbip_err("tcp connect");
            return -1;
        }
        const int rhport = query_import_device(sockfd, busid);
        if (rhport < 0)
        {
            usbip_err("query import device");
            ::close(sockfd);
            return -1;
        }
        if (record_connection(host, usbip_port_string, busid, rhport, sockfd) < 0)
        {
            usbip_err("record connection");
            // The device is already on the port here, so closing the socket alone would not be
            // enough: the port is detached as well.
            release_port(rhport);
            ::close(sockfd);
            return -1;
        }
        return sockfd;
    }

    int usbip_detach_device(const char* busid)
    {
        // Null becomes an empty text, which find_port can compare and the message can print.
        const char* wanted = busid ? busid : "";
        std::lock_guard<std::mutex> lock(vchi_driver_mutex);
        USBIP::CVhciDriver vhci;
        if (!vhci.Open())
        {
            usbip_err("open vhci_driver");
            return -1;
        }
        const USBIP::CVhciDriver::Port_t* port = find_port(vhci, wanted);
        if (!port)
        {
            usbip_err("Invalid busid %s", wanted);
            return -1;
        }
        // Detaching a port that is already free counts as success, so a repeated call does no
        // harm.
        if (port->status == USBIP::CVhciDriver::kPortFree)
        {
            usbip_info("Port %d is already detached!", port->port);
            return 0;
        }
        return detach_port(vhci, port->port);
    }

    int usbip_detach_import(int sockfd)
    {
        std::lock_guard<std::mutex> lock(vchi_driver_mutex);
        USBIP::CVhciDriver vhci;
        if (!vhci.Open())
        {
            usbip_err("open vhci_driver");
            return -1;
        }
        // Looks the port up by the socket number in its record: a record that ends in 7 matches
        // socket 7. Free ports are passed over, so a record left behind for one of them is not
        // taken for a live import.
        for (const auto& port : vhci.Ports())
        {
            std::string host;
            std::string busId;
            int recorded = -1;
            if (port.status != USBIP::CVhciDriver::kPortFree &&
                USBIP::CVhciDriver::RemoteInfo(port.port, host, busId, recorded) && recorded == sockfd)
                return detach_port(vhci, port.port);
        }
        usbip_err("no port recorded for socket %d", sockfd);
        return -1;
    }

    int usbip_get_remote_info(const char* busid, char* host, size_t host_size, char* remote_busid,
                              size_t busid_size, int* sockfd)
    {
        std::lock_guard<std::mutex> lock(vchi_driver_mutex);
        USBIP::CVhciDriver vhci;
        if (!vhci.Open())
        {
            usbip_err("open vhci_driver");
            return -1;
        }
        const USBIP::CVhciDriver::Port_t* port = find_port(vhci, busid ? busid : "");
        std::string recordHost;
        std::string recordBusId;
        int recordSocket = -1;
        // Everything is checked before the first output is written, so a failed call leaves the
        // caller's buffers untouched. Only the socket pointer may be null.
        if (!port || !USBIP::CVhciDriver::RemoteInfo(port->port, recordHost, recordBusId, recordSocket) ||
            !host || host_size == 0 || !remote_busid || busid_size == 0)
            return -1;
        std::snprintf(host, host_size, "%s", recordHost.c_str());
        std::snprintf(remote_busid, busid_size, "%s", recordBusId.c_str());
        if (sockfd)
            *sockfd = recordSocket;
        return 0;
    }

}  // extern "C"
