#pragma once
// The kernel side of USB/IP on the simulated board: vhci-hcd's virtual ports, the usbip-host
// driver with its match list, and the USB devices of "/sys/bus/usb/devices/" with their
// drivers, served as the sysfs files the USB/IP library reads and writes (HW::IUsbIpSysfs).
// Plain files under the board root could not react to a write; this model answers like the
// kernel: an attach takes a port (-EBUSY when it is taken), a bind needs the bus id in the
// match list and a device without a driver, an unbind needs the device on that driver.
//
// Description entry:
//   { "name": "usbip", "type": "usbip", "vhciPorts": 8,
//     "devices": [ { "busid": "1-1.2", "driver": "usbhid", "class": "00", "speed": "480",
//                    "idVendor": "046d", "idProduct": "c31c", "bcdDevice": "6400",
//                    "usualDriver": "usbhid", "path": "/sys/devices/..." } ] }
// vhciPorts (default 8) is split between the high-speed root hub (ports 0 .. n/2-1) and the
// SuperSpeed one. A device's "driver" may be "usbip-host" (exported at start: its bus id is then
// in the match list) or "" (none); "usualDriver" is the driver a rebind gives it (default: its
// "driver" unless that is usbip-host); "path" defaults to a path below an xHCI controller.
// A device attached on a port is shown at once with the port's local bus id ("3-<port + 1>" on
// the high-speed hub, "4-..." on the SuperSpeed one).
//
// When the board has a USB host bus model, the devices plugged there show as well, as the kernel
// lists every enumerated device: from the fixture's ids, class and speed (SuperSpeed for USB 3,
// high speed for USB 2 with a 64-byte endpoint 0, else full speed), on the driver the class of
// its first interface gives ("usbhid", "uvcvideo", "snd-usb-audio", "hub", "usb-storage", else
// none). A device unplugged from the bus goes, its connection with it; a described device whose
// bus id the bus has is taken as that one. The list follows the bus at every call.
//
// Both ends of a device's connection hold the socket they were handed, as the kernel does (a
// duplicate, so the daemon closing its descriptor ends nothing):
// - vhci: an attach sends the device's first request, a USB/IP CMD_SUBMIT reading its device
//   descriptor (GET_DESCRIPTOR, 18 bytes, seqnum 1). Once the answer comes, the board's USB host
//   bus model (if any) gets the fixture with that vendor and product id plugged at the port's
//   local bus id. A detach or the connection's end (the peer closed it, or sent what is no
//   answer) frees the port, unplugs the device and shuts the socket down. An exporter that never
//   answers leaves the port attached without a device, as a device that fails enumeration does.
// - usbip-host: a socket written to "usbip_sockfd" is served: a device-descriptor read gets the
//   descriptor made from the device's attributes, any other request a stall (-EPIPE); a request
//   that is not a CMD_SUBMIT ends the connection. An unbind, EndConnection, the peer's close or
//   the device's unplug from the USB host bus model (at once) drops the socket; however it ends,
//   a device still on usbip-host is offered again ("usbip_status" 1), as the kernel's stub does.
//
// Control ops:
//   {"op": "usbip.state"} -> {"ports": [{"port", "status", "busid", "sockfd"}],
//                             "devices": [{"busid", "driver", "usbipStatus"}], "match": [...]}
//   {"op": "usbip.busy", "count": N}  the next N attaches (every one for N < 0) find their port
//                                     taken by another importer: it stays taken, and the attach
//                                     answers -EBUSY
//
// Thread rules: every call may come from any thread; one mutex guards the state. A write with a
// delay set takes that long on XP's clock after its effect, without the mutex. The connections
// are served on a thread of the model's own, started with the first one and stopped by Detach;
// it calls the USB host bus model with the mutex held (the bus never calls back).

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "hw/HardwareSeam.h"
#include "sim/SimModel.h"

class SimUsbBus;

class SimUsbIp : public SimModel, public HW::IUsbIpSysfs
{
public:
    explicit SimUsbIp(std::string name);
    ~SimUsbIp() override;

    bool Attach(SimBoard& board, const nlohmann::json& config) override;
    void Detach() override;
    nlohmann::json HandleControl(const nlohmann::json& request) override;

    // HW::IUsbIpSysfs
    int ReadAttribute(const std::string& path, std::string& text) override;
    int WriteAttribute(const std::string& path, const std::string& text) override;
    std::vector<std::string> ListFolder(const std::string& path) override;
    std::string CanonicalPath(const std::string& path) override;

    // Every write that reached a file, accepted or not, as (path, text), oldest first.
    std::vector<std::pair<std::string, std::string>> Writes() const;
    void ClearWrites();
    // The next `count` attaches find their port taken (count < 0: every attach).
    void InjectBusy(int count);
    // A write to `path` takes `ms` milliseconds of XP's clock (0: none).
    void SetWriteDelay(const std::string& path, uint32_t ms);
    // The connection of an exported device ended (the importer went away): usbip-host drops its
    // socket and offers the device again, as the kernel does.
    void EndConnection(const std::string& busId);
    // Writes to `path` fail with -error and change nothing (0: they work again).
    void FailWrites(const std::string& path, int error);
    // The driver bound to a device ("" for none); "?" for an unknown bus id.
    std::string DriverOf(const std::string& busId);
    std::vector<std::string> MatchList() const;

private:
    struct Device
    {
        std::string busId;
        std::string path;
        std::string driver;
        std::string usualDriver;
        std::map<std::string, std::string> attributes;  // name -> text without newline
        int usbipStatus = 0;                            // 1 available, 2 used; 0 off usbip-host
        int sockfd = -1;
        bool onBus = false;  // mirrors a device of the USB host bus model
    };
    struct Port
    {
        uint8_t number = 0;
        bool superSpeed = false;
        uint32_t status = 4;  // VDEV_ST_NULL
        uint32_t speed = 0;
        uint32_t devid = 0;
        int sockfd = 0;
        std::string localBusId;  // empty while free
    };

    // One socket the model holds: a vhci port's (port >= 0) or an exported device's (busId).
    struct Link
    {
        int fd = -1;  // the model's own duplicate
        int port = -1;
        std::string busId;
        std::vector<uint8_t> received;  // bytes not yet making a whole message
        bool plugged = false;           // vhci: the device is on the USB host bus
    };

    bool LoadDevice(const nlohmann::json& entry, size_t index);
    // Brings the device list in line with the USB host bus model's devices.
    void SyncWithBusLocked();
    int AddLink(Link link);
    void CloseLink(std::vector<Link>::iterator link);
    // The links of a vhci port (port >= 0) or of an exported device (busId).
    void CloseLinks(int port, const std::string& busId);
    void ServeLinks();
    // Drains the bus monitor; a device removed there loses its exported connection.
    void FollowBusEvents();
    void ReadLink(int fd);
    bool ParseImporter(Link& link);
    bool ParseExporter(Link& link);
    std::vector<uint8_t> DeviceDescriptor(const Device& device) const;

    int WriteLocked(const std::string& path, const std::string& text);
    int AttachPort(const std::string& text);
    int DetachPort(const std::string& text);
    void FreePort(Port& port);
    int HostDriverWrite(const std::string& file, const std::string& text);
    int DriverUnbind(const std::string& driver, const std::string& busId);
    // The board's USB host bus model, when it has one of this kind.
    SimUsbBus* HostBus() const;
    Device* DeviceAt(const std::string& path, std::string& rest);
    const Device* FindDevice(const std::string& busId) const;
    Device* FindDevice(const std::string& busId);
    std::string StatusText() const;

    mutable std::mutex m_mutex;  // guards every member below
    std::vector<Device> m_devices;
    std::vector<Port> m_ports;
    std::vector<std::string> m_match;
    std::vector<std::pair<std::string, std::string>> m_writes;
    std::map<std::string, uint32_t> m_delays;
    std::map<std::string, int> m_failures;
    int m_busy = 0;
    std::vector<Link> m_links;
    SimBoard* m_board = nullptr;  // fixed after Attach
    int m_wakeFd = -1;            // an eventfd that cuts the link thread's wait short
    // The USB host bus model's kernel events, opened with the first link: a device unplugged
    // there ends its exported connection at once, as usbip-host's disconnect does, not at the
    // next sysfs call.
    std::unique_ptr<HW::IDeviceEvents> m_busEvents;
    std::unique_ptr<HW::IDeviceEventMonitor> m_busMonitor;
    bool m_stopping = false;
    std::thread m_thread;  // started with the first link; joined by Detach without the mutex
};
