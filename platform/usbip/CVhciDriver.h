#pragma once
// The state of vhci-hcd, the kernel's virtual host controller that imported devices are
// attached to: its ports with their status and the device imported on each, the search for a
// free port, attach and detach, and what was recorded about an import when it was attached.
//
// An object is opened, used and closed around one operation; the kernel state may change
// between two operations (another process attaching), which the attach answers with -EBUSY.
// Not thread-safe: callers serialise their use of the vhci state themselves.

#include <cstdint>
#include <string>
#include <vector>

#include "usbip/UsbIpDeviceRecord.h"
#include "xp/CUncopyable.h"

namespace USBIP
{

class CVhciDriver : private XP::CUncopyable
{
public:
    // The kernel's enum usbip_device_status, as far as the vhci side shows it.
    static constexpr uint32_t kPortFree = 4;  // VDEV_ST_NULL: no device on the port
    static constexpr uint32_t kPortNotAssigned = 5;
    static constexpr uint32_t kPortUsed = 6;

    struct Port_t
    {
        uint8_t port = 0;
        uint32_t status = kPortFree;
        bool superSpeed = false;  // a port of the SuperSpeed root hub ("ss"), else high speed ("hs")
        // The device imported on the port, its bus id the one on this unit's vhci bus; all zero
        // (an empty bus id) while no device has shown up there.
        UsbIpDeviceRecord_t device{};
    };

    CVhciDriver() = default;
    ~CVhciDriver() { Close(); }

    // Reads the ports; false (one log line) when vhci-hcd is not there.
    [[nodiscard]] bool Open();
    void Close();
    bool IsOpen() const { return m_open; }

    const std::vector<Port_t>& Ports() const { return m_ports; }

    // A free port on the root hub that fits a device of this speed (SuperSpeed devices go to the
    // SuperSpeed hub), searched in the kernel's current state; -1 when there is none.
    [[nodiscard]] int FreePort(uint32_t speed);
    // Hands the socket to the kernel for the port: 0, or -errno as the kernel answered (-EBUSY:
    // the port was taken since the search).
    [[nodiscard]] int Attach(uint8_t port, int sockfd, uint32_t busnum, uint32_t devnum, uint32_t speed);
    // 0, or -errno.
    [[nodiscard]] int Detach(uint8_t port);

    // What the importer recorded for the port when it attached it (its import record): the
    // remote host, the device's bus id there and the socket. False when there is no readable
    // record of that form.
    [[nodiscard]] static bool RemoteInfo(uint8_t port, std::string& host, std::string& busId, int& sockfd);

private:
    [[nodiscard]] bool ReadPorts();

    bool m_open = false;
    std::vector<Port_t> m_ports;
};

}  // namespace USBIP
