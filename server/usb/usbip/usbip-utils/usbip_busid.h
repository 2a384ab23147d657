#pragma once
// Checks on the texts that reach the USB/IP layer from the other unit (over the control link):
// a bus id becomes part of a request, an import record and sysfs writes, and a remote host the
// address a socket connects to. Pure functions.

extern "C"
{
    // True for 1 to 31 characters of the form "<bus>-<port>[.<port>]..." in decimal digits
    // ("1-1.2"); false for anything else, a null pointer included.
    bool usbip_busid_is_valid(const char* busid);

    // True for an IPv4 address in dotted decimal text ("192.168.1.20").
    bool usbip_host_is_ipv4(const char* host);

}  // extern "C"
