#pragma once
// The state of usbip-host, the kernel driver that exports this unit's USB devices: the devices
// bound to it with their records, and the hand-over of an importer's socket to the kernel,
// which then serves the device on it.
//
// Opened once, refreshed before each use, closed at the end. Not thread-safe: one user (the
// export daemon's thread) at a time.

#include <string>
#include <vector>

#include "usbip/UsbIpDeviceRecord.h"
#include "xp/CUncopyable.h"

namespace USBIP
{

class CHostDriver : private XP::CUncopyable
{
public:
    // The kernel's usbip_status of an exported device.
    static constexpr int kDeviceAvailable = 1;

    // 0, or -ENODEV (one log line) when usbip-host is not loaded. Reads the device list.
    [[nodiscard]] int Open();
    void Close();
    bool IsOpen() const { return m_open; }

    // Reads the devices bound to usbip-host again: 0, or -errno when the state is not open.
    [[nodiscard]] int Refresh();
    // As of the last Open or Refresh.
    const std::vector<UsbIpDeviceRecord_t>& ExportedDevices() const { return m_devices; }

    // Gives the connected socket to the kernel for the device (its usbip_sockfd): 0, or -errno
    // (one log line) when the device is not available for export or the kernel refuses.
    [[nodiscard]] int ExportDevice(const UsbIpDeviceRecord_t& device, int sockfd);

private:
    bool m_open = false;
    std::vector<UsbIpDeviceRecord_t> m_devices;
};

}  // namespace USBIP
