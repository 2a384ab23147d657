#pragma once
// The USB/IP layer as the export server (receiver) and the import client (transmitter) call
// it: the C layer's results turned into booleans and descriptors, the slow calls timed, and
// the outcome logged on "qvl.usbiputils". It holds no state and never throws.
//
// Order: ClientInit before the first attach, detach or remote lookup, ClientUninit after the
// last; DaemonInit before DaemonListen and the request loop, DaemonUninit after it.
//
// Timing is read from XP's millisecond tick (manual in tests): a bind, unbind or attach that
// takes more than 1000 ms logs a warning, and an unbind that takes more than 5000 ms fails
// even when the kernel accepted it.
//
// Threads: as the C layer (usb/usbip/usbip-utils/usbip_utils.h): attach, detach and remote
// lookup from any thread; the daemon calls from the export server's daemon thread only.

#include <string>

#include "formats/NetworkTypes.h"

class UsbIpUtils
{
public:
    static constexpr unsigned long kSlowCallMs = 1000;
    static constexpr unsigned long kUnbindLimitMs = 5000;

    [[nodiscard]] static bool DaemonInit();
    static void DaemonUninit();
    // The listening socket (TCP 3240), or negative.
    [[nodiscard]] static int DaemonListen();
    // A connected socket, or negative. peerHost receives the importer's numeric address, so
    // the caller can refuse one it does not serve before reading its request.
    [[nodiscard]] static int DaemonAccept(int listenFd, std::string& peerHost);
    // Serves one import request; on success busId holds the requested bus id and the socket is
    // the device's connection. On failure busId is left as it was.
    [[nodiscard]] static bool DaemonReceiveAttaching(int fd, std::string& busId);
    [[nodiscard]] static bool BindDevice(const std::string& busId);
    [[nodiscard]] static bool UnbindDevice(const std::string& busId);

    static void ClientInit();
    static void ClientUninit();
    // Imports busId from host (IPv4 text) through the connector's interface and attaches it:
    // the kept socket (>= 0, the caller's to close), or negative.
    [[nodiscard]] static int AttachDevice(const std::string& host, const std::string& busId,
                                          NetworkConnector_e connector);
    // By the device's local bus id (on the vhci bus).
    [[nodiscard]] static bool DetachDevice(const std::string& localBusId);
    // By the socket AttachDevice returned, for an import whose device has not shown up.
    [[nodiscard]] static bool DetachImport(int socket);
    [[nodiscard]] static bool GetRemoteInfo(const std::string& localBusId, std::string& host,
                                            std::string& busId, int& fd);
};
