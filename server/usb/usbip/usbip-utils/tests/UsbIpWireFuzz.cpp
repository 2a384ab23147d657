// libFuzzer target: the importer's decoding of an exporter's reply (common header, device
// record, bus id check) and the daemon's decoding of a request header, fed through a socket
// as the peer would send them, and the bus id check on any text.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "usb/usbip/usbip-utils/usbip_busid.h"
#include "usb/usbip/usbip-utils/usbip_network.h"

namespace
{
// The bytes as the peer's whole sending; the reading end, or -1.
int Feed(const uint8_t* data, size_t size)
{
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        return -1;
    if (size > 0 && ::send(pair[1], data, size, MSG_NOSIGNAL) != static_cast<ssize_t>(size))
    {
        ::close(pair[0]);
        ::close(pair[1]);
        return -1;
    }
    ::close(pair[1]);
    return pair[0];
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 4096)
        return 0;
    const int reply = Feed(data, size);
    if (reply >= 0)
    {
        uint16_t code = OP_REP_IMPORT;
        int status = 0;
        if (usbip_net_recv_op_common(reply, &code, &status) == 0)
        {
            USBIP::UsbIpDeviceRecord_t record{};
            if (usbip_net_recv(reply, &record, sizeof(record)) == static_cast<ssize_t>(sizeof(record)))
            {
                usbip_net_pack_usb_device(0, &record);
                volatile bool same = std::strncmp(record.busid, "1-1.2", sizeof(record.busid)) == 0;
                (void)same;
            }
        }
        ::close(reply);
    }
    const int request = Feed(data, size);
    if (request >= 0)
    {
        uint16_t code = OP_UNSPEC;
        int status = 0;
        op_import_request body{};
        if (usbip_net_recv_op_common(request, &code, &status) == 0 && code == OP_REQ_IMPORT &&
            usbip_net_recv(request, &body, sizeof(body)) == static_cast<ssize_t>(sizeof(body)))
        {
            char busid[sizeof(body.busid) + 1] = {};
            std::memcpy(busid, body.busid, sizeof(body.busid));
            (void)usbip_busid_is_valid(busid);
        }
        ::close(request);
    }
    const std::string text(reinterpret_cast<const char*>(data), size);
    (void)usbip_busid_is_valid(text.c_str());
    return 0;
}
