/*
 * Simulates both ends of a USB/IP connection behind the sysfs files of the kernel drivers: devices
 * are exported through usbip-host and imported on vhci ports. Attribute reads and writes act on
 * tables of devices, ports and links; writing a socket number adds a link, and one thread polls
 * the links and parses the URB messages that arrive. An importing link requests the device
 * descriptor and plugs the device it names into the simulated bus, while an exporting link answers
 * that request. One mutex guards the tables, and it is released while the thread waits.
 */
#include "sim/models/SimUsbIp.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <utility>

#include <nlohmann/json.hpp>

#include <log4cpp/Category.hh>

#include "sim/SimBoard.h"
#include "sim/SimModelRegistry.h"
#include "sim/models/SimUsbBus.h"
#include "xp/CThread.h"

namespace
{
const auto s_usbIpRegistration = RegisterSimModel<SimUsbIp>("usbip");

log4cpp::Category& UsbIpLog()
{
    return log4cpp::Category::getInstance("qvl.sim.usbip");
}

const std::string kVhci = "/sys/devices/platform/vhci_hcd.0";
const std::string kDevices = "/sys/bus/usb/devices";
const std::string kDrivers = "/sys/bus/usb/drivers";
const std::string kHostDriver = "usbip-host";
// Printed as they are in the sta column of the status text, so readers of that file depend on
// these values.
constexpr uint32_t kPortFree = 4;
constexpr uint32_t kPortUsed = 6;
constexpr uint32_t kSpeedSuper = 5;
constexpr uint32_t kSpeedSuperPlus = 6;

// "1-1\n" becomes "1-1", which lets a written bus id compare equal to a stored one; leading blanks
// stay.
std::string Trimmed(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return text;
}

// USB/IP's URB messages: a 48-byte header of big-endian words, then the data of an OUT
// request or of an IN answer.
constexpr size_t kHeaderSize = 48;
constexpr uint32_t kCmdSubmit = 1;
constexpr uint32_t kRetSubmit = 3;
constexpr uint32_t kDirIn = 1;
// Marks the one request an importing link sends, so that ParseImporter can recognise its answer.
constexpr uint32_t kEnumerationSeqnum = 1;
constexpr size_t kDeviceDescriptorSize = 18;
// A control transfer's wLength is 16 bits; anything longer is no request this model serves.
constexpr uint32_t kMaxTransfer = 0xffff;
// The standard request GET_DESCRIPTOR(DEVICE, 0, 0, 18) the hub driver sends a new device.
constexpr uint8_t kGetDeviceDescriptor[8] = {0x80, 0x06, 0x00, 0x01, 0x00, 0x00, kDeviceDescriptorSize, 0x00};

// Reads four bytes unchecked; the callers make sure of a whole 48-byte header first. Bytes 00 00
// 00 12 (hex) give 18.
uint32_t GetBe32(const std::vector<uint8_t>& bytes, size_t at)
{
    return static_cast<uint32_t>(bytes[at]) << 24 | static_cast<uint32_t>(bytes[at + 1]) << 16 |
           static_cast<uint32_t>(bytes[at + 2]) << 8 | bytes[at + 3];
}

void PutBe32(std::vector<uint8_t>& bytes, size_t at, uint32_t value)
{
    for (size_t i = 0; i < 4; ++i)
        bytes[at + i] = static_cast<uint8_t>(value >> (24 - 8 * i));
}

// All of it, or false: the messages are small, so a full socket buffer means a peer that
// stopped reading.
bool SendAll(int fd, const std::vector<uint8_t>& bytes)
{
    // MSG_NOSIGNAL turns a closed peer into an error return in place of SIGPIPE. MSG_DONTWAIT
    // matters because callers hold m_mutex: a blocking send would stall the sysfs calls as well.
    return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT) ==
           static_cast<ssize_t>(bytes.size());
}

// An absent attribute and a text without hex digits both give 0.
unsigned Hex(const std::map<std::string, std::string>& attributes, const char* name)
{
    const auto it = attributes.find(name);
    return it == attributes.end() ? 0 : static_cast<unsigned>(std::strtoul(it->second.c_str(), nullptr, 16));
}

// getsockopt fails on a closed number and on a descriptor that is no socket. The address family is
// not tested, so a Unix stream socketpair passes as well as TCP.
bool IsStreamSocket(int fd)
{
    int type = 0;
    socklen_t length = sizeof(type);
    return fd >= 0 && ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) == 0 && type == SOCK_STREAM;
}

// The sysfs "speed" (Mbit/s) the kernel would show for a device with these descriptor bytes.
// The descriptor does not state the speed, but it bounds it: a device of USB 3 answers at
// SuperSpeed, and high speed needs a USB 2 device whose endpoint 0 takes 64 bytes; anything
// else (a USB 1.1 keyboard, an 8-byte endpoint 0) runs at full speed.
std::string FixtureSpeed(const HW::UsbDeviceDescriptor& descriptor, const std::vector<uint8_t>& bytes)
{
    if (descriptor.bcdUSB >= 0x0300)
        return "5000";
    // Byte 7 is bMaxPacketSize0, which SimUsbFixture does not decode. With 64 there, bcdUSB 0x0200
    // gives "480" and 0x0110 gives "12".
    const uint8_t maxPacketSize0 = bytes.size() > 7 ? bytes[7] : 0;
    return descriptor.bcdUSB >= 0x0200 && maxPacketSize0 == 64 ? "480" : "12";
}
}  // namespace

SimUsbIp::SimUsbIp(std::string name) : SimModel(std::move(name)) {}

SimUsbIp::~SimUsbIp()
{
    Detach();
    if (m_wakeFd >= 0)
        ::close(m_wakeFd);
}

// Stops the thread, then closes the links. A second call, as from the destructor, finds no thread
// to join and no links to close.
void SimUsbIp::Detach()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
        // The poll in ServeLinks has no timeout, so without this wake the join could wait forever.
        if (m_wakeFd >= 0)
            (void)::eventfd_write(m_wakeFd, 1);
    }
    // Joined without the lock, because ServeLinks needs the mutex to see m_stopping.
    if (m_thread.joinable())
        m_thread.join();
    // The board is going: its bus model too, so nothing is unplugged.
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto& link : m_links)
        ::close(link.fd);
    m_links.clear();
    // The monitor is released before the event source it was opened from.
    m_busMonitor.reset();
    m_busEvents.reset();
}

bool SimUsbIp::Attach(SimBoard& board, const nlohmann::json& config)
{
    uint64_t ports = 8;
    if ((config.contains("vhciPorts") && !GetNumber(config, "vhciPorts", ports)) || ports < 2 ||
        ports > 254 || ports % 2 != 0)
    {
        UsbIpLog().error("Attach: %s: \"vhciPorts\" must be an even number from 2 to 254", Name().c_str());
        return false;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    // The lower half is high speed and the upper half SuperSpeed: of 8 ports, 0 to 3 and 4 to 7.
    // An even count makes the halves equal, and the limit of 254 keeps each number within a
    // uint8_t.
    for (uint64_t i = 0; i < ports; ++i)
    {
        Port port;
        port.number = static_cast<uint8_t>(i);
        port.superSpeed = i >= ports / 2;
        m_ports.push_back(port);
    }
    const auto devices = config.find("devices");
    if (devices != config.end())
    {
        if (!devices->is_array())
        {
            UsbIpLog().error("Attach: %s: \"devices\" must be a list", Name().c_str());
            return false;
        }
        for (size_t i = 0; i < devices->size(); ++i)
        {
            if (!LoadDevice((*devices)[i], i))
                return false;
        }
    }
    // HostBus gives null until this is set, and SyncWithBusLocked then does nothing.
    m_board = &board;
    if (!board.ServeUsbIpSysfs(*this))
    {
        UsbIpLog().error("Attach: %s: the board already has a USB/IP model", Name().c_str());
        return false;
    }
    return true;
}

// Builds a device from a configuration entry, or from the entry SyncWithBusLocked makes for a
// plugged fixture; absent keys get defaults. The caller holds m_mutex.
bool SimUsbIp::LoadDevice(const nlohmann::json& entry, size_t index)
{
    Device device;
    device.busId = TextOr(entry, "busid");
    const size_t dash = device.busId.find('-');
    // The bus id is the key for paths, links and the match list, so a duplicate is refused.
    // "1-1.2" passes; "-1" and "usb1" do not.
    if (device.busId.empty() || dash == 0 || dash == std::string::npos ||
        device.busId.find_first_not_of("0123456789-.") != std::string::npos || FindDevice(device.busId))
    {
        UsbIpLog().error("LoadDevice: %s: device %s needs a new \"busid\" of the form <bus>-<port>[.<port>]",
                         Name().c_str(), entry.dump().c_str());
        return false;
    }
    const std::string bus = device.busId.substr(0, dash);
    std::string path = "/sys/devices/platform/soc/ff9d0000.usb/xhci-hcd.0.auto/usb" + bus;
    // "1-1.2" sits below its hub "1-1".
    for (size_t dot = device.busId.find('.', dash); dot != std::string::npos;
         dot = device.busId.find('.', dot + 1))
        path += "/" + device.busId.substr(0, dot);
    // For "1-1.2.3" the loop has added "/1-1" and "/1-1.2"; the device's own id completes the
    // path, unless the entry gives one.
    device.path = TextOr(entry, "path", path + "/" + device.busId);
    device.driver = TextOr(entry, "driver");
    // Where a rebind puts the device once it is off the match list. One that starts on usbip-host
    // has none by default, or the rebind would put it straight back.
    device.usualDriver = TextOr(entry, "usualDriver", device.driver == kHostDriver ? "" : device.driver);
    // devnum is index + 2, as number 1 on a bus is the root hub. DeviceDescriptor reads speed and
    // bNumConfigurations with at(), which throws on an absent key, so both must stay in this list.
    device.attributes = {
        {"busnum", bus},
        {"devnum", std::to_string(index + 2)},
        {"speed", TextOr(entry, "speed", "480")},
        {"idVendor", TextOr(entry, "idVendor", "1d6b")},
        {"idProduct", TextOr(entry, "idProduct", "0104")},
        {"bcdDevice", TextOr(entry, "bcdDevice", "0100")},
        {"bDeviceClass", TextOr(entry, "class", "00")},
        {"bDeviceSubClass", "00"},
        {"bDeviceProtocol", "00"},
        {"bConfigurationValue", "1"},
        {"bNumConfigurations", "1"},
        {"bNumInterfaces", " 1"},
    };
    // Starts as if already matched and bound: status 1 lets usbip_sockfd take a socket, and the
    // match entry keeps the device here across an unbind and rebind.
    if (device.driver == kHostDriver)
    {
        device.usbipStatus = 1;
        m_match.push_back(device.busId);
    }
    m_devices.push_back(device);
    return true;
}

// Brings the device list in line with the simulated bus: entries whose device has gone are
// dropped, then new devices are added. Only entries marked onBus can be dropped, so configured
// devices that were never plugged stay. The caller holds m_mutex.
void SimUsbIp::SyncWithBusLocked()
{
    SimUsbBus* bus = HostBus();
    if (!bus)
        return;
    const std::vector<SimUsbBus::Device> plugged = bus->Devices();
    const auto onBus = [&](const std::string& busId)
    {
        return std::any_of(plugged.begin(), plugged.end(),
                           [&](const SimUsbBus::Device& d) { return d.busId == busId; });
    };
    for (auto it = m_devices.begin(); it != m_devices.end();)
    {
        if (it->onBus && !onBus(it->busId))
        {
            // Comes before the erase, since the bus id is passed by reference out of the entry.
            CloseLinks(-1, it->busId);
            it = m_devices.erase(it);
        }
        else
            ++it;
    }
    for (const auto& d : plugged)
    {
        // Devices imported on a vhci port are the port's.
        const bool imported = std::any_of(m_ports.begin(), m_ports.end(),
                                          [&](const Port& port) { return port.localBusId == d.busId; });
        if (Device* known = FindDevice(d.busId))
        {
            // A configured device found on the bus under the same id now counts as a bus device,
            // and leaves the list when it is unplugged.
            known->onBus = true;
            continue;
        }
        HW::UsbDeviceDescriptor descriptor;
        if (imported || !d.fixture || d.fixture->DeviceDescriptor(descriptor) != 0)
            continue;
        // The first setting of interface 0 picks the driver. If the configuration cannot be read
        // the class stays 0, which has no entry in the table, and the device is listed without a
        // driver.
        HW::UsbConfigDescriptor config;
        uint8_t interfaceClass = 0;
        if (d.fixture->ConfigDescriptor(0, config) == 0 && !config.interfaces.empty() &&
            !config.interfaces.front().empty())
            interfaceClass = config.interfaces.front().front().bInterfaceClass;
        // Hides the path constant of the same name for the rest of this loop body.
        static const std::map<uint8_t, std::string> kDrivers = {
            {1, "snd-usb-audio"}, {3, "usbhid"}, {8, "usb-storage"}, {9, "hub"}, {14, "uvcvideo"}};
        const auto driver = kDrivers.find(interfaceClass);
        char ids[3][8];
        std::snprintf(ids[0], sizeof(ids[0]), "%04x", descriptor.idVendor);
        std::snprintf(ids[1], sizeof(ids[1]), "%04x", descriptor.idProduct);
        std::snprintf(ids[2], sizeof(ids[2]), "%02x", descriptor.bDeviceClass);
        const std::string speed = FixtureSpeed(descriptor, d.fixture->Descriptors());
        const nlohmann::json entry = {{"busid", d.busId},
                                      {"driver", driver == kDrivers.end() ? "" : driver->second},
                                      {"class", ids[2]},
                                      {"idVendor", ids[0]},
                                      {"idProduct", ids[1]},
                                      {"speed", speed}};
        // LoadDevice adds 2 again, so address 5 goes in as 3 and shows as devnum 5. Addresses
        // below 2 become index 0, since the unsigned subtraction would wrap.
        if (LoadDevice(entry, d.address >= 2 ? d.address - 2u : 0u))
            m_devices.back().onBus = true;
    }
}

// ----- HW::IUsbIpSysfs

int SimUsbIp::ReadAttribute(const std::string& path, std::string& text)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Makes a fixture plugged a moment ago visible at once; the link thread syncs on removals
    // alone, and runs only after a first link.
    SyncWithBusLocked();
    if (path == kVhci + "/nports")
    {
        text = std::to_string(m_ports.size()) + "\n";
        return 0;
    }
    if (path == kVhci + "/status")
    {
        text = StatusText();
        return 0;
    }
    if (path == kDrivers + "/" + kHostDriver + "/match_busid")
    {
        // Each id is followed by a blank: "1-1" and "1-2" read as "1-1 1-2 " and a newline, an
        // empty list as the newline alone.
        text.clear();
        for (const auto& busId : m_match)
            text += busId + " ";
        text += "\n";
        return 0;
    }
    std::string rest;
    const Device* device = DeviceAt(path, rest);
    // rest must be one "/name"; the bare device folder and deeper paths such as "/power/control"
    // are no attributes here.
    if (!device || rest.size() < 2 || rest.find('/', 1) != std::string::npos)
        return -ENOENT;
    const std::string name = rest.substr(1);
    if (name == "usbip_status")
    {
        // The file exists only while usbip-host holds the device.
        if (device->driver != kHostDriver)
            return -ENOENT;
        text = std::to_string(device->usbipStatus) + "\n";
        return 0;
    }
    const auto it = device->attributes.find(name);
    if (it == device->attributes.end())
        return -ENOENT;
    text = it->second + "\n";
    return 0;
}

int SimUsbIp::WriteAttribute(const std::string& path, const std::string& text)
{
    int rc = 0;
    uint32_t delay = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // A long-running daemon binds and attaches now and then: keep the journal bounded.
        if (m_writes.size() >= 4096)
            m_writes.clear();
        // Recorded before the outcome is known, so the journal holds failed writes too.
        m_writes.emplace_back(path, text);
        const auto failure = m_failures.find(path);
        // An injected failure replaces the write: no state changes, and a stored 16 is returned as
        // -16.
        rc = failure != m_failures.end() ? -failure->second : WriteLocked(path, text);
        const auto it = m_delays.find(path);
        // Copied under the lock but slept after its release, so a slow write holds up neither the
        // link thread nor other sysfs calls. The write's effect is already in place during the
        // wait.
        delay = it == m_delays.end() ? 0 : it->second;
    }
    if (delay != 0)
        (void)XP::CThread::Sleep(delay);
    return rc;
}

// Routes a write by its path. The usbip-host folder is tested before the general drivers prefix,
// which also matches it but serves nothing except unbind. The caller holds m_mutex.
int SimUsbIp::WriteLocked(const std::string& path, const std::string& text)
{
    SyncWithBusLocked();
    if (path == kVhci + "/attach")
        return AttachPort(text);
    if (path == kVhci + "/detach")
        return DetachPort(text);
    const std::string hostPrefix = kDrivers + "/" + kHostDriver + "/";
    if (path.compare(0, hostPrefix.size(), hostPrefix) == 0)
        return HostDriverWrite(path.substr(hostPrefix.size()), Trimmed(text));
    // Another driver's unbind file: "/sys/bus/usb/drivers/<driver>/unbind".
    if (path.compare(0, kDrivers.size() + 1, kDrivers + "/") == 0)
    {
        const std::string rest = path.substr(kDrivers.size() + 1);
        const size_t slash = rest.find('/');
        if (slash != std::string::npos && rest.substr(slash) == "/unbind")
            return DriverUnbind(rest.substr(0, slash), Trimmed(text));
        return -ENOENT;
    }
    std::string rest;
    Device* device = DeviceAt(path, rest);
    if (!device || rest != "/usbip_sockfd")
        return -ENOENT;
    if (device->driver != kHostDriver)
        return -ENOENT;
    char* end = nullptr;
    const std::string value = Trimmed(text);
    const long fd = std::strtol(value.c_str(), &end, 10);
    // The end test refuses "7x", and the empty test is needed because strtol also stops at the
    // terminator when there are no digits. Status 1 means no socket is in use, so a second one is
    // refused until the first link closes.
    if (value.empty() || *end != '\0' || device->usbipStatus != 1 || !IsStreamSocket(static_cast<int>(fd)))
        return -EINVAL;
    Link link;
    link.busId = device->busId;
    link.fd = static_cast<int>(fd);
    const int rc = AddLink(std::move(link));
    if (rc != 0)
        return rc;
    // Set after AddLink has succeeded, so a failure leaves the device available. sockfd keeps the
    // writer's number, while the link works on its own duplicate.
    device->usbipStatus = 2;
    device->sockfd = static_cast<int>(fd);
    UsbIpLog().debug("WriteAttribute: %s exported on socket %ld", device->busId.c_str(), fd);
    return 0;
}

int SimUsbIp::AttachPort(const std::string& text)
{
    std::istringstream in(text);
    unsigned number = 0;
    int sockfd = -1;
    uint32_t devid = 0;
    uint32_t speed = 0;
    // The text is "port sockfd devid speed" in decimal: "0 12 65538 3" asks for port 0 with socket
    // 12, devid 65538 and speed 3.
    if (!(in >> number >> sockfd >> devid >> speed) || number >= m_ports.size())
        return -EINVAL;
    Port& port = m_ports[number];
    const bool superSpeed = speed == kSpeedSuper || speed == kSpeedSuperPlus;
    if (port.superSpeed != superSpeed)
        return -EINVAL;
    // High-speed ports are on bus 3 and SuperSpeed ports on bus 4, each counted from 1. With 8
    // ports, port 0 is "3-1" and port 5 is "4-2", from 5 - 4 + 1.
    const std::string localBusId = (superSpeed ? "4-" : "3-") +
                                   std::to_string(superSpeed ? number - m_ports.size() / 2 + 1 : number + 1);
    // The port becomes used without a socket or link, so a retry has to choose another one.
    // DetachPort can still free it.
    if (m_busy != 0 && port.status == kPortFree)
    {
        // Another importer got there first.
        if (m_busy > 0)
            --m_busy;
        port.status = kPortUsed;
        port.speed = speed;
        port.localBusId = localBusId;
        return -EBUSY;
    }
    if (port.status != kPortFree)
        return -EBUSY;
    if (!IsStreamSocket(sockfd))
        return -EINVAL;
    Link link;
    link.port = static_cast<int>(number);
    link.fd = sockfd;
    const int rc = AddLink(std::move(link));
    if (rc != 0)
        return rc;
    // An AddLink error has left the port free. The link thread may already run but needs the mutex
    // held here, so it cannot see the port half filled.
    port.status = kPortUsed;
    port.sockfd = sockfd;
    port.devid = devid;
    port.speed = speed;
    port.localBusId = localBusId;
    UsbIpLog().debug("AttachPort: port %u took socket %d as %s", number, sockfd, localBusId.c_str());

    // The device's first request, as the hub driver sends it to a device just connected.
    std::vector<uint8_t> request(kHeaderSize, 0);
    // Header offsets: command 0, seqnum 4, devid 8, direction 12, transfer length 24, setup packet
    // 40. The endpoint word at 16 stays 0, the control endpoint.
    PutBe32(request, 0, kCmdSubmit);
    PutBe32(request, 4, kEnumerationSeqnum);
    PutBe32(request, 8, devid);
    PutBe32(request, 12, kDirIn);
    PutBe32(request, 24, kDeviceDescriptorSize);
    std::copy(std::begin(kGetDeviceDescriptor), std::end(kGetDeviceDescriptor), request.begin() + 40);
    // A failed send is only logged and the attach still succeeds; the device is plugged later,
    // when ParseImporter gets the answer.
    if (!SendAll(m_links.back().fd, request))
        UsbIpLog().warn("AttachPort: port %u: the device's first request was not sent: %s", number,
                        std::strerror(errno));
    return 0;
}

int SimUsbIp::DetachPort(const std::string& text)
{
    std::istringstream in(text);
    unsigned number = 0;
    if (!(in >> number) || number >= m_ports.size() || m_ports[number].status == kPortFree)
        return -EINVAL;
    // CloseLink already frees the port of a link it closes; the FreePort after it is for a port
    // taken by an injected busy, which has no link.
    CloseLinks(static_cast<int>(number), "");
    FreePort(m_ports[number]);
    return 0;
}

// Goes back to the defaults of a new Port but keeps number and superSpeed, which belong to the
// port's place and not to its use.
void SimUsbIp::FreePort(Port& port)
{
    const Port freed;
    port.status = freed.status;
    port.sockfd = freed.sockfd;
    port.devid = freed.devid;
    port.speed = freed.speed;
    port.localBusId.clear();
}

// Serves the files in usbip-host's folder. To export "1-1", unbind it from its driver, write "add
// 1-1" to match_busid and then bind it; to give it back, unbind it, write "del 1-1" and rebind it.
int SimUsbIp::HostDriverWrite(const std::string& file, const std::string& text)
{
    if (file == "match_busid")
    {
        // "add 1-1" splits after four characters into "add " and "1-1"; a command without an id
        // falls through to -EINVAL.
        const std::string busId = text.size() > 4 ? text.substr(4) : "";
        const auto it = std::find(m_match.begin(), m_match.end(), busId);
        if (text.compare(0, 4, "add ") == 0 && !busId.empty())
        {
            // A repeated add succeeds and keeps one entry. The id need not belong to a known
            // device, so it can be matched before the device appears.
            if (it == m_match.end())
                m_match.push_back(busId);
            return 0;
        }
        if (text.compare(0, 4, "del ") == 0 && !busId.empty())
        {
            if (it == m_match.end())
                return -ENODEV;
            m_match.erase(it);
            return 0;
        }
        return -EINVAL;
    }
    Device* device = FindDevice(text);
    if (!device)
        return -ENODEV;
    const bool matched = std::find(m_match.begin(), m_match.end(), text) != m_match.end();
    if (file == "bind")
    {
        // usbip-host probes only the bus ids of its match list, and never a hub.
        if (!device->driver.empty())
            return -EBUSY;
        if (!matched || device->attributes["bDeviceClass"] == "09")
            return -ENODEV;
        device->driver = kHostDriver;
        device->usbipStatus = 1;
        return 0;
    }
    if (file == "unbind")
        return DriverUnbind(kHostDriver, text);
    // A device that still has a driver is left alone and the write succeeds. Otherwise the match
    // list decides between usbip-host and usualDriver; if that is empty, the device stays without
    // a driver.
    if (file == "rebind")
    {
        if (!device->driver.empty())
            return 0;
        device->driver = matched ? kHostDriver : device->usualDriver;
        device->usbipStatus = matched ? 1 : 0;
        return 0;
    }
    return -ENOENT;
}

// Serves both usbip-host's unbind and that of other drivers; driver must be the one that holds the
// device now.
int SimUsbIp::DriverUnbind(const std::string& driver, const std::string& busId)
{
    Device* device = FindDevice(busId);
    if (!device || device->driver != driver)
        return -ENODEV;
    device->driver.clear();
    device->usbipStatus = 0;
    device->sockfd = -1;
    // The driver is cleared before this call, so CloseLink does not set the status back to 1 on a
    // device usbip-host has given up.
    CloseLinks(-1, busId);
    return 0;
}

// ----- the connections

int SimUsbIp::AddLink(Link link)
{
    // Detach sets this before it joins, so no link or thread can appear behind it.
    if (m_stopping)
        return -ENODEV;
    if (m_wakeFd < 0 && (m_wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) < 0)
    {
        UsbIpLog().error("AddLink: eventfd: %s", std::strerror(errno));
        return -ENOMEM;
    }
    // The duplicate lets the writer close its own descriptor after the write, and means CloseLink
    // closes a number that belongs to this model.
    const int own = ::fcntl(link.fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0)
        return -EINVAL;
    link.fd = own;
    // A thread already in poll waits on a list without this link; the wake at the end makes it
    // build a new one.
    m_links.push_back(std::move(link));
    if (!m_thread.joinable())
    {
        // The monitor is opened once, just before the thread that polls it. If it cannot be set up
        // the links still work, and unplugged devices are noticed at the next sync from a sysfs
        // call.
        if (SimUsbBus* bus = HostBus())
        {
            m_busEvents = bus->OpenDeviceEvents();
            m_busMonitor = m_busEvents ? m_busEvents->MonitorFromNetlink("kernel") : nullptr;
            if (m_busMonitor && (m_busMonitor->FilterSubsystemDevtype("usb", "usb_device") != 0 ||
                                 m_busMonitor->EnableReceiving() != 0))
                m_busMonitor.reset();
        }
        m_thread = std::thread(&SimUsbIp::ServeLinks, this);
    }
    (void)::eventfd_write(m_wakeFd, 1);
    return 0;
}

// Ends one connection and resets what it stood for on the device or port. The erase invalidates
// the iterator and those after it, so callers return or start their scan again. The caller holds
// m_mutex.
void SimUsbIp::CloseLink(std::vector<Link>::iterator link)
{
    // usbip-host offers the device again once its connection ends, whichever side ended it.
    if (Device* device = link->port < 0 ? FindDevice(link->busId) : nullptr;
        device && device->driver == kHostDriver && device->usbipStatus == 2)
    {
        device->usbipStatus = 1;
        device->sockfd = -1;
    }
    if (link->port >= 0)
    {
        Port& port = m_ports[static_cast<size_t>(link->port)];
        SimUsbBus* bus = HostBus();
        // Needs the port's localBusId, which FreePort clears. A link whose device was never
        // plugged has nothing to unplug.
        if (link->plugged && bus)
            (void)bus->Unplug(port.localBusId);
        // The connection's end frees the port even without a detach, as vhci-hcd does.
        FreePort(port);
    }
    // The other end sees the connection end, whoever else still holds the socket.
    ::shutdown(link->fd, SHUT_RDWR);
    ::close(link->fd);
    m_links.erase(link);
}

// Closes the link of a port, or with port -1 the exporting links of a bus id; an empty id matches
// none.
void SimUsbIp::CloseLinks(int port, const std::string& busId)
{
    for (auto it = m_links.begin(); it != m_links.end();)
    {
        if ((port >= 0 && it->port == port) || (!busId.empty() && it->port < 0 && it->busId == busId))
        {
            CloseLink(it);
            // The erase has invalidated the iterator. Each restart has one link fewer, so the scan
            // ends.
            it = m_links.begin();
            continue;
        }
        ++it;
    }
}

// Body of the link thread: collects the descriptors under the lock, waits without it, and lets
// each handler take the lock again for its own step.
void SimUsbIp::ServeLinks()
{
    for (;;)
    {
        std::vector<pollfd> fds;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_stopping)
                return;
            // Slots 0 and 1 are fixed, so links start at index 2. poll ignores a negative
            // descriptor and reports no events for it, which keeps slot 1 in place when there is
            // no monitor.
            fds.push_back({m_wakeFd, POLLIN, 0});
            fds.push_back({m_busMonitor ? m_busMonitor->Fd() : -1, POLLIN, 0});
            for (const auto& link : m_links)
                fds.push_back({link.fd, POLLIN, 0});
        }
        if (::poll(fds.data(), fds.size(), -1) < 0)
        {
            if (errno == EINTR)
                continue;
            UsbIpLog().error("ServeLinks: poll: %s", std::strerror(errno));
            return;
        }
        // Cleared before the links are handled, so a link added from here on raises it again and
        // ends the next poll at once. The eventfd is non-blocking, so a round without a wake
        // passes through.
        eventfd_t ignored = 0;
        (void)::eventfd_read(m_wakeFd, &ignored);
        if (fds[1].revents != 0)
            FollowBusEvents();
        for (size_t i = 2; i < fds.size(); ++i)
        {
            if (fds[i].revents != 0)
                ReadLink(fds[i].fd);
        }
    }
}

// Drains the monitor, since events left in it would make poll return again at once. One sync after
// the loop covers any number of removals; additions wait for the next sysfs call.
void SimUsbIp::FollowBusEvents()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    bool removed = false;
    HW::DeviceEvent event;
    while (m_busMonitor && m_busMonitor->Receive(event))
        removed = removed || event.action == "remove";
    if (removed)
        SyncWithBusLocked();
}

void SimUsbIp::ReadLink(int fd)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Closed since the wait began, or its number already reused: a read that finds nothing.
    const auto link = std::find_if(m_links.begin(), m_links.end(), [&](const Link& l) { return l.fd == fd; });
    if (link == m_links.end())
        return;
    // One call takes at most 4096 bytes; poll reports the descriptor again while more is waiting.
    uint8_t buffer[4096];
    const ssize_t got = ::recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
    // Nothing to read is not the end of the connection; a result of 0 is, as the peer has closed
    // its side.
    if (got < 0 && (errno == EAGAIN || errno == EINTR))
        return;
    const std::string who = link->port >= 0 ? "port " + std::to_string(link->port) : link->busId;
    if (got <= 0)
    {
        UsbIpLog().debug("ReadLink: %s: the connection ended", who.c_str());
        CloseLink(link);
        return;
    }
    // A stream may split or join messages, so bytes gather here until a parser finds a whole one.
    link->received.insert(link->received.end(), buffer, buffer + got);
    if (!(link->port >= 0 ? ParseImporter(*link) : ParseExporter(*link)))
    {
        UsbIpLog().warn("ReadLink: %s: the peer sent no USB/IP message this end expects; connection ended",
                        who.c_str());
        CloseLink(link);
    }
}

// Consumes the answers on a port's link and plugs the device when its descriptor arrives. False
// makes ReadLink end the connection; true also covers an incomplete message, which stays buffered.
bool SimUsbIp::ParseImporter(Link& link)
{
    while (link.received.size() >= kHeaderSize)
    {
        // No more than 18 bytes were asked for, so a longer answer is refused before its data is
        // awaited; a valid one has at most 48 + 18 = 66 bytes.
        const uint32_t length = GetBe32(link.received, 24);
        if (GetBe32(link.received, 0) != kRetSubmit || length > kDeviceDescriptorSize)
            return false;
        if (link.received.size() < kHeaderSize + length)
            return true;
        const uint32_t seqnum = GetBe32(link.received, 4);
        const auto status = static_cast<int32_t>(GetBe32(link.received, 20));
        const std::vector<uint8_t> data(link.received.begin() + kHeaderSize,
                                        link.received.begin() + kHeaderSize + length);
        link.received.erase(link.received.begin(), link.received.begin() + kHeaderSize + length);
        // The message is already erased, so a stray or repeated answer is skipped and the loop
        // moves on.
        if (seqnum != kEnumerationSeqnum || link.plugged)
            continue;
        const Port& port = m_ports[static_cast<size_t>(link.port)];
        // 12 bytes reach just past idProduct. Unlike the header, the descriptor is little-endian:
        // 6b 1d gives 0x1d6b.
        if (status != 0 || data.size() < 12)
        {
            UsbIpLog().warn("ParseImporter: %s: device descriptor read failed: status %d, %zu bytes",
                            port.localBusId.c_str(), status, data.size());
            continue;
        }
        const uint16_t vendorId = static_cast<uint16_t>(data[8] | data[9] << 8);
        const uint16_t productId = static_cast<uint16_t>(data[10] | data[11] << 8);
        SimUsbBus* bus = HostBus();
        if (!bus)
            continue;
        std::string error;
        // On failure the link stays open and the port in use, and CloseLink will not try to unplug
        // anything.
        link.plugged = bus->PlugById(port.localBusId, vendorId, productId, error);
        if (!link.plugged)
            UsbIpLog().warn("ParseImporter: %s: the imported device %04x:%04x is not plugged: %s",
                            port.localBusId.c_str(), vendorId, productId, error.c_str());
    }
    return true;
}

// Answers the requests that reach an exported device. Reading the device descriptor on endpoint 0
// succeeds; other well-formed requests get -EPIPE, the status of a stalled endpoint, and no data.
bool SimUsbIp::ParseExporter(Link& link)
{
    while (link.received.size() >= kHeaderSize)
    {
        const uint32_t direction = GetBe32(link.received, 12);
        const uint32_t length = GetBe32(link.received, 24);
        const uint32_t packets = GetBe32(link.received, 32);
        // Isochronous requests carry packet descriptors this model does not serve.
        if (GetBe32(link.received, 0) != kCmdSubmit || length > kMaxTransfer ||
            (packets != 0 && packets != 0xffffffff))
            return false;
        // Data follows the header of an OUT request only: with a length of 18, an OUT request
        // takes 66 bytes and an IN request 48.
        const size_t size = kHeaderSize + (direction == kDirIn ? 0 : length);
        if (link.received.size() < size)
            return true;
        const std::vector<uint8_t> request(link.received.begin(), link.received.begin() + kHeaderSize);
        link.received.erase(link.received.begin(), link.received.begin() + size);

        const Device* device = FindDevice(link.busId);
        if (!device)
            return false;
        std::vector<uint8_t> data;
        int32_t status = -EPIPE;
        // Compares four setup bytes, up to the descriptor type, and leaves wLength out, since a
        // host may ask for just the first 8 bytes.
        if (direction == kDirIn && GetBe32(request, 16) == 0 &&
            std::equal(request.begin() + 40, request.begin() + 44, std::begin(kGetDeviceDescriptor)))
        {
            // The smallest of wLength, transfer length and 18 counts: 64 and 64 give 18 bytes, 8
            // and 64 give 8.
            const size_t wanted = std::min<size_t>(
                {static_cast<size_t>(request[46] | request[47] << 8), length, kDeviceDescriptorSize});
            data = DeviceDescriptor(*device);
            data.resize(wanted);
            status = 0;
        }
        std::vector<uint8_t> answer(kHeaderSize, 0);
        PutBe32(answer, 0, kRetSubmit);
        // The peer pairs an answer with its request by this number, so it is echoed.
        PutBe32(answer, 4, GetBe32(request, 4));
        PutBe32(answer, 20, static_cast<uint32_t>(status));
        PutBe32(answer, 24, static_cast<uint32_t>(data.size()));
        answer.insert(answer.end(), data.begin(), data.end());
        if (!SendAll(link.fd, answer))
            return false;
    }
    return true;
}

// The device descriptor usbip-host would relay, made from the device's sysfs attributes.
std::vector<uint8_t> SimUsbIp::DeviceDescriptor(const Device& device) const
{
    // speed is decimal text, the ids are hex. From 5000 up the device reports USB 3.0, below that
    // 2.0, so a "12" device says 2.0 too.
    const auto& a = device.attributes;
    const unsigned speed = static_cast<unsigned>(std::strtoul(a.at("speed").c_str(), nullptr, 10));
    const uint16_t bcdUsb = speed >= 5000 ? 0x0300 : 0x0200;
    const unsigned vendorId = Hex(a, "idVendor");
    const unsigned productId = Hex(a, "idProduct");
    const unsigned release = Hex(a, "bcdDevice");
    // Words go out low byte first: idVendor "1d6b" becomes 6b 1d. The three zeros near the end are
    // the string indexes, where 0 means no string.
    return {static_cast<uint8_t>(kDeviceDescriptorSize),
            0x01,
            static_cast<uint8_t>(bcdUsb & 0xff),
            static_cast<uint8_t>(bcdUsb >> 8),
            static_cast<uint8_t>(Hex(a, "bDeviceClass")),
            static_cast<uint8_t>(Hex(a, "bDeviceSubClass")),
            static_cast<uint8_t>(Hex(a, "bDeviceProtocol")),
            64,
            static_cast<uint8_t>(vendorId & 0xff),
            static_cast<uint8_t>(vendorId >> 8),
            static_cast<uint8_t>(productId & 0xff),
            static_cast<uint8_t>(productId >> 8),
            static_cast<uint8_t>(release & 0xff),
            static_cast<uint8_t>(release >> 8),
            0,
            0,
            0,
            static_cast<uint8_t>(std::strtoul(a.at("bNumConfigurations").c_str(), nullptr, 10))};
}

std::vector<std::string> SimUsbIp::ListFolder(const std::string& path)
{
    std::vector<std::string> names;
    std::lock_guard<std::mutex> lock(m_mutex);
    SyncWithBusLocked();
    // Other folders list as empty. A device adds two names, itself and its one interface: "1-1"
    // and "1-1:1.0".
    if (Trimmed(path) == kDevices || path == kDevices + "/")
    {
        for (const auto& device : m_devices)
        {
            names.push_back(device.busId);
            names.push_back(device.busId + ":1.0");
        }
    }
    return names;
}

// Resolves links in the simulated tree the way realpath does; an empty result means the path does
// not exist.
std::string SimUsbIp::CanonicalPath(const std::string& path)
{
    std::string clean = path;
    while (clean.size() > 1 && clean.back() == '/')
        clean.pop_back();
    std::lock_guard<std::mutex> lock(m_mutex);
    SyncWithBusLocked();
    if (clean == kVhci || clean == kDevices || clean == kDrivers + "/" + kHostDriver)
        return clean;
    if (clean.compare(0, kDrivers.size() + 1, kDrivers + "/") == 0 &&
        clean.find('/', kDrivers.size() + 1) == std::string::npos)
    {
        const std::string driver = clean.substr(kDrivers.size() + 1);
        // usualDriver counts too, so a driver's folder remains when its device is unbound or moved
        // to usbip-host.
        for (const auto& device : m_devices)
        {
            if (device.driver == driver || device.usualDriver == driver)
                return clean;
        }
        return {};
    }
    std::string rest;
    const Device* device = DeviceAt(clean, rest);
    if (!device)
        return {};
    if (rest.empty())
        return device->path;
    // The driver entry is a link to the driver's folder, and it is absent while the device has no
    // driver.
    if (rest == "/driver")
        return device->driver.empty() ? std::string() : kDrivers + "/" + device->driver;
    if (rest.find('/', 1) == std::string::npos && device->attributes.count(rest.substr(1)) != 0)
        return device->path + rest;
    return {};
}

// ----- helpers

SimUsbBus* SimUsbIp::HostBus() const
{
    // Null without a board, or when the board's bus is of another type; callers test for it.
    return m_board ? dynamic_cast<SimUsbBus*>(m_board->UsbHostBus()) : nullptr;
}

// Finds the device a path belongs to, through the bus folder or its own path, and leaves the
// remainder in rest: "/sys/bus/usb/devices/1-1/speed" gives "1-1" and "/speed". When no own path
// matches, rest is not written.
SimUsbIp::Device* SimUsbIp::DeviceAt(const std::string& path, std::string& rest)
{
    if (path.compare(0, kDevices.size() + 1, kDevices + "/") == 0)
    {
        const std::string tail = path.substr(kDevices.size() + 1);
        const size_t slash = tail.find('/');
        rest = slash == std::string::npos ? "" : tail.substr(slash);
        return FindDevice(tail.substr(0, slash));
    }
    // The device's own path; "1-1" is a prefix of "1-1/1-1.2", so the longest one wins.
    Device* best = nullptr;
    for (auto& device : m_devices)
    {
        const std::string& own = device.path;
        // The slash in the comparison keeps "1-10" from matching a device whose path ends in
        // "1-1".
        if ((path == own || path.compare(0, own.size() + 1, own + "/") == 0) &&
            (!best || own.size() > best->path.size()))
            best = &device;
    }
    if (best)
        rest = path.substr(best->path.size());
    return best;
}

const SimUsbIp::Device* SimUsbIp::FindDevice(const std::string& busId) const
{
    for (const auto& device : m_devices)
    {
        if (device.busId == busId)
            return &device;
    }
    return nullptr;
}

SimUsbIp::Device* SimUsbIp::FindDevice(const std::string& busId)
{
    // Casting const away is allowed here, as this overload is chosen only for a non-const object.
    return const_cast<Device*>(static_cast<const SimUsbIp*>(this)->FindDevice(busId));
}

// The kernel's format: a header, then per port its hub, number and status, and for a port in
// use the speed, devid, socket and local bus id.
std::string SimUsbIp::StatusText() const
{
    std::string text = "hub port sta spd dev      sockfd local_busid\n";
    for (const auto& port : m_ports)
    {
        char line[128];
        // A free high-speed port 0 prints as "hs  0000 004 000 00000000 000000 0-0".
        if (port.status == kPortFree)
            std::snprintf(line, sizeof(line), "%s  %04u %03u 000 00000000 000000 0-0\n",
                          port.superSpeed ? "ss" : "hs", port.number, port.status);
        else
            std::snprintf(line, sizeof(line), "%s  %04u %03u %03u %08x %06d %s\n",
                          port.superSpeed ? "ss" : "hs", port.number, port.status, port.speed, port.devid,
                          port.sockfd, port.localBusId.empty() ? "0-0" : port.localBusId.c_str());
        text += line;
    }
    return text;
}

// ----- control and test access

nlohmann::json SimUsbIp::HandleControl(const nlohmann::json& request)
{
    const std::string op = request.value("op", std::string());
    // InjectBusy locks the mutex itself, so this branch must finish before the lock below is
    // taken.
    if (op == "usbip.busy")
    {
        if (!request.contains("count") || !request["count"].is_number_integer())
            return Error("\"count\" must be an integer");
        InjectBusy(request["count"].get<int>());
        return Ok();
    }
    if (op != "usbip.state")
        return SimModel::HandleControl(request);
    std::lock_guard<std::mutex> lock(m_mutex);
    SyncWithBusLocked();
    nlohmann::json reply = Ok();
    reply["ports"] = nlohmann::json::array();
    for (const auto& port : m_ports)
        reply["ports"].push_back({{"port", port.number},
                                  {"status", port.status},
                                  {"busid", port.localBusId},
                                  {"sockfd", port.sockfd}});
    reply["devices"] = nlohmann::json::array();
    for (const auto& device : m_devices)
        reply["devices"].push_back(
            {{"busid", device.busId}, {"driver", device.driver}, {"usbipStatus", device.usbipStatus}});
    reply["match"] = m_match;
    return reply;
}

std::vector<std::pair<std::string, std::string>> SimUsbIp::Writes() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // The copy is made under the lock, so the caller can go through it while new writes arrive.
    return m_writes;
}

void SimUsbIp::ClearWrites()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_writes.clear();
}

// A count of 2 makes the next two attaches to free ports fail with -EBUSY; 0 ends this, and a
// negative count never runs out.
void SimUsbIp::InjectBusy(int count)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_busy = count;
}

// Keyed by the exact path text given to WriteAttribute; another spelling of the same file is not
// delayed.
void SimUsbIp::SetWriteDelay(const std::string& path, uint32_t ms)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (ms == 0)
        m_delays.erase(path);
    else
        m_delays[path] = ms;
}

// Ends an export as a lost peer would: the device stays on usbip-host and returns to status 1,
// whereas DriverUnbind takes the driver away. A device without an active export is left alone.
void SimUsbIp::EndConnection(const std::string& busId)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Device* device = FindDevice(busId);
    if (device && device->driver == kHostDriver && device->usbipStatus == 2)
        CloseLinks(-1, busId);
}

// error is a positive errno value. The failure lasts until the same path is set to 0.
void SimUsbIp::FailWrites(const std::string& path, int error)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (error == 0)
        m_failures.erase(path);
    else
        m_failures[path] = error;
}

std::string SimUsbIp::DriverOf(const std::string& busId)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    SyncWithBusLocked();
    const Device* device = FindDevice(busId);
    // "?" tells an unknown device from one without a driver, which gives an empty text.
    return device ? device->driver : "?";
}

std::vector<std::string> SimUsbIp::MatchList() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_match;
}
