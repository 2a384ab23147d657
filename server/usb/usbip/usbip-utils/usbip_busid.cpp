/*
 * Checks a bus id with one pass over its characters and leaves a host address to inet_pton;
 * neither keeps state.
 */
#include "usb/usbip/usbip-utils/usbip_busid.h"

#include <arpa/inet.h>

#include <cstring>

#include "usbip/UsbIpDeviceRecord.h"

extern "C" bool usbip_busid_is_valid(const char* busid)
{
    if (!busid)
        return false;
    const size_t length = std::strlen(busid);
    if (length == 0 || length >= USBIP::kBusIdSize)
        return false;
    // Numbers separated by one '-' and then any '.': no empty number, nothing else.
    bool dash = false;
    bool digitBefore = false;
    for (size_t i = 0; i < length; ++i)
    {
        const char c = busid[i];
        if (c >= '0' && c <= '9')
        {
            digitBefore = true;
            continue;
        }
        // A separator needs a digit before it. "1-1.2" passes; "1--1" stops at the second dash,
        // "1.2-1" at the dot, and "1-1." fails at the end.
        if (!digitBefore || (c == '-' && dash) || (c == '.' && !dash) || (c != '-' && c != '.'))
            return false;
        dash = dash || c == '-';
        digitBefore = false;
    }
    return dash && digitBefore;
}

extern "C" bool usbip_host_is_ipv4(const char* host)
{
    in_addr address{};
    return host && ::inet_pton(AF_INET, host, &address) == 1;
}
