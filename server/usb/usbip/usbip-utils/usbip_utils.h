#pragma once
// The USB/IP C layer: the user-space side of USB/IP as the USB/IP tools carry it out, inside
// this process. A receiver binds its devices to usbip-host and serves import requests on TCP
// port 3240 (usbipd_*); a transmitter imports a device from a receiver and attaches it to a
// virtual port of vhci-hcd (usbip_attach_device), keeping the TCP socket and writing an import
// record "/var/run/vhci_hcd/port<N>" holding "<host> 3240 <remote bus id> <socket>".
//
// Where it differs from the tools: the daemon serves one request per call and only the import
// request, listens on the first IPv4 address and hands the requested bus id and the connection
// to its caller; attach keeps and returns its socket, binds it to a chosen interface, connects
// within 2 s and sets keep-alive and 6 s time-outs (so does the daemon on accepted
// connections); detach and remote lookup take the device's local bus id (detach also the
// import's socket), not a port number.
//
// Results: 0 or a descriptor on success, negative on failure, with the failure printed
// (usbip_output.h). Bus ids and hosts from outside are checked first (usbip_busid.h): a bad
// one fails with an error line before anything is sent or written.
//
// Threads: attach, detach and remote lookup may run on different threads; one process-wide
// mutex (vchi_driver_mutex) makes their use of the vhci state exclusive, the free-port search
// and the attach of one import under one hold. Network and sysfs steps outside it take no lock.
// The daemon functions belong to one thread (the export server's daemon thread).

#include <cstddef>

extern "C"
{
    // Kept for the callers' lifecycle: the vhci mutex is a static object that exists for the whole
    // program, so an attach before usbip_init or after usbip_uninit is still serialised.
    int usbip_init(void);
    void usbip_uninit(void);

    // Imports busid from host (IPv4 text) and attaches it to a free virtual port, connecting
    // through ifname (null: any interface). The socket on success (the caller owns it), -1 on
    // failure with the socket closed and nothing recorded or attached.
    int usbip_attach_device(const char* host, const char* busid, const char* ifname);
    // Detaches the first virtual port whose device has this local bus id and removes its record:
    // 0 (also when the port is already free: nothing is touched then), -1 when no port has it.
    int usbip_detach_device(const char* busid);
    // Detaches the virtual port whose import record holds this socket, with or without a device
    // on it, and removes the record: 0, or -1 when no attached port has it. An import whose
    // device never showed up has no local bus id to detach by.
    int usbip_detach_import(int sockfd);
    // What was recorded when the device of this local bus id was attached: 0, or -1.
    int usbip_get_remote_info(const char* busid, char* host, size_t host_size, char* remote_busid,
                              size_t busid_size, int* sockfd);

    // Receiver: binds the device to usbip-host (releasing it from its driver first), unbinds it
    // again (its usual driver then probes it), and adds it to or removes it from the match list.
    int usbip_bind_device(const char* busid);
    int usbip_unbind_device(const char* busid);
    int modify_match_busid(const char* busid, int add);

    // Receiver: opens and closes the host driver state (usbipd_init: 0 or -errno with errno set).
    int usbipd_init(void);
    void usbipd_uninit(void);
    // The listening socket on 0.0.0.0:port (usbip_port_string on the unit; "0": the kernel's
    // choice), or -1. Where the host policy says the network is not the process's own, on
    // 127.0.0.1:port instead.
    int usbipd_listen(const char* port);
    // One connection from the listening socket, or -1. Any peer is accepted: the caller decides
    // whom it serves.
    int usbipd_accept(int listenfd);
    // Serves one request on the connection: 0 when an import was served (the socket is then the
    // device's connection, kept open for the caller), -1 otherwise. The requested bus id is copied
    // to busid (at most size - 1 characters) once the request has arrived.
    int usbipd_recv_attaching(int sockfd, char* busid, size_t size);

}  // extern "C"
