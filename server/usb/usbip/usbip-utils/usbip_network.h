#pragma once
// The USB/IP wire format on TCP port 3240 and the socket helpers both ends use.
//
// The layer speaks only the import exchange (protocol version 0x0111, big-endian integers):
//   importer -> exporter: common header {0x0111, 0x8003, 0}, then a 32-byte request holding
//                         the bus id, NUL-terminated and zero-filled
//   exporter -> importer: common header {0x0111, 0x0003, status}, then, for status 0 only, the
//                         312-byte device record (usbip/UsbIpDeviceRecord.h) in network order
//
// Results: 0 (or a byte count, a descriptor) on success, negative on failure; the functions
// print their own failure lines (usbip_output.h) where the USB/IP tools do. None keeps state;
// each may be called from any thread on a socket that thread owns.

#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "usbip/UsbIpDeviceRecord.h"

// The service port, as a number and as the text given to the resolver.
inline constexpr int usbip_port = 3240;
inline constexpr const char* usbip_port_string = "3240";

inline constexpr uint16_t USBIP_VERSION = 0x0111;
inline constexpr uint16_t OP_UNSPEC = 0x0000;
inline constexpr uint16_t OP_REQ_IMPORT = 0x8003;
inline constexpr uint16_t OP_REP_IMPORT = 0x0003;
// The device-list request of the protocol, which this layer never serves.
inline constexpr uint16_t OP_REQ_DEVLIST = 0x8005;

// Limits of the import sockets (seconds).
inline constexpr int USBIP_CONNECT_TIMEOUT_S = 2;
inline constexpr int USBIP_SOCKET_TIMEOUT_S = 6;

struct op_common
{
    uint16_t version;
    uint16_t code;
    uint32_t status;
};
static_assert(sizeof(op_common) == 8, "the common header is 8 bytes");

struct op_import_request
{
    char busid[USBIP::kBusIdSize];
};
static_assert(sizeof(op_import_request) == 32, "the import request is 32 bytes");

extern "C"
{
    // Moves the whole buffer: the byte count, or -1 when the peer closed, a time-out hit or the
    // socket failed first. An empty buffer succeeds at once. A send to a closed peer never raises
    // SIGPIPE.
    ssize_t usbip_net_send(int sockfd, const void* buff, size_t bufflen);
    ssize_t usbip_net_recv(int sockfd, void* buff, size_t bufflen);

    // Sends {0x0111, code, status} in network order: 0 or -1.
    int usbip_net_send_op_common(int sockfd, uint32_t code, uint32_t status);
    // Reads a common header. *code is the code expected, or OP_UNSPEC for any; on success it holds
    // the code received. *status is always set: the peer's status, or 5 when the header did not
    // arrive whole, had another version or another code than expected. Fails (-1) on any of those
    // and on a non-zero status.
    int usbip_net_recv_op_common(int sockfd, uint16_t* code, int* status);

    // Converts the six multi-byte fields of a record to network order (pack != 0) or back.
    void usbip_net_pack_usb_device(int pack, USBIP::UsbIpDeviceRecord_t* udev);

    int usbip_net_set_reuseaddr(int sockfd);
    int usbip_net_set_nodelay(int sockfd);
    // Keep-alive probes after 2 s idle, every 1 s, 3 of them.
    int usbip_net_set_keepalive(int sockfd);
    // 6 s receive and send time-outs.
    int usbip_net_enable_sockopt_timeout(int sockfd);
    // Binds the socket to the interface (at most 16 bytes of name); a null or empty name does
    // nothing. A failure is printed at debug level and returned; callers go on without it.
    int usbip_net_bind_network_interface(int sockfd, const char* ifname);

    // Connects within `seconds`: 0, or -1 when the connection failed or did not complete in time.
    // The socket is blocking again afterwards.
    int connect_timeout(int sockfd, const struct sockaddr* addr, socklen_t addrlen, int seconds);

    // Connects to host:service over the first address that answers within 2 s, through the named
    // interface when one is given: the socket (close-on-exec, no-delay, keep-alive), a resolver
    // error (negative EAI_* code) as it came, or -11 when no address connected. On a board whose
    // host policy keeps it off the network, only loopback addresses are tried and no interface is
    // bound.
    int usbip_net_tcp_connect(const char* hostname, const char* service, const char* ifname);

}  // extern "C"
