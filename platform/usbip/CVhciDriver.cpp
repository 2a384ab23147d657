/*
 * Turns the text of vhci-hcd's nports and status files into a port list, and writes attach and
 * detach requests back as text. Open and FreePort both go through ReadPorts, which replaces the
 * list only after a complete read. FreePort needs a successful Open first; Attach, Detach and
 * RemoteInfo use neither the open flag nor the list, so the list still shows the old state after
 * an attach until the next read.
 */
#include "usbip/CVhciDriver.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include <log4cpp/Category.hh>

#include "hw/HardwareSeam.h"
#include "usbip/CUsbDevice.h"
#include "usbip/UsbIpLib.h"
#include "xp/CFs.h"

namespace USBIP
{

namespace
{
log4cpp::Category& VhciDriverLog()
{
    return log4cpp::Category::getInstance("qvl.usbip.vhcidriver");
}

std::string VhciFile(const std::string& name)
{
    return std::string(kVhciDevicePath) + "/" + name;
}

// One line of the status file:
//   "hs  0001 006 003 00030002 000005 3-2"  hub, port, status, speed, devid (bus << 16 | dev),
// socket, local bus id ("0-0" while nothing is on the port). False for the header or a line of
// another form.
bool ParseStatusLine(const std::string& line, CVhciDriver::Port_t& port)
{
    std::istringstream in(line);
    std::string hub;
    unsigned number = 0;
    unsigned status = 0;
    unsigned speed = 0;
    std::string devid;
    unsigned sockfd = 0;
    std::string localBusId;
    // The header drops out here because "port" is no number. Numbers above 255 are refused since
    // Port_t keeps the port in a uint8_t; sockfd is read only to reach the bus id behind it.
    if (!(in >> hub >> number >> status >> speed >> devid >> sockfd >> localBusId) ||
        (hub != "hs" && hub != "ss") || number > 0xFF)
        return false;
    char* end = nullptr;
    // devid is hexadecimal without a prefix, hence read as text first: "00030002" gives bus 3,
    // device 2.
    const unsigned long id = std::strtoul(devid.c_str(), &end, 16);
    if (*end != '\0')
        return false;
    port = CVhciDriver::Port_t();
    port.port = static_cast<uint8_t>(number);
    port.status = status;
    port.superSpeed = hub == "ss";
    // A free port still counts as a parsed line; ReadPorts needs it to reach the nports total.
    if (localBusId == "0-0")
        return true;
    // The device as the kernel describes it once it has shown up on the vhci bus; until then
    // what the status line says of it.
    CUsbDevice device;
    if (device.Find(localBusId) && device.ReadRecord(port.device))
        return true;
    std::strncpy(port.device.busid, localBusId.c_str(), sizeof(port.device.busid) - 1);
    port.device.busnum = static_cast<uint32_t>(id >> 16);
    port.device.devnum = static_cast<uint32_t>(id & 0xFFFF);
    port.device.speed = speed;
    return true;
}
}  // namespace

bool CVhciDriver::Open()
{
    // ReadPorts leaves the old list alone when it fails, so a failed reopen would otherwise keep
    // stale ports.
    Close();
    if (!ReadPorts())
        return false;
    m_open = true;
    return true;
}

void CVhciDriver::Close()
{
    m_open = false;
    m_ports.clear();
}

bool CVhciDriver::ReadPorts()
{
    HW::IUsbIpSysfs& sysfs = HW::CHardwareSeam::UsbIpSysfs();
    std::string text;
    int rc = sysfs.ReadAttribute(VhciFile("nports"), text);
    // Text that is no number converts to 0 and is refused together with a real 0.
    const long nports = rc == 0 ? std::strtol(text.c_str(), nullptr, 10) : 0;
    if (rc != 0 || nports <= 0)
    {
        VhciDriverLog().error("ReadPorts: no vhci_hcd ports (%s: %s)", VhciFile("nports").c_str(),
                              rc != 0 ? std::strerror(-rc) : text.c_str());
        return false;
    }
    // Controller 0 reports in "status", the others in "status.1", "status.2", ...
    std::vector<Port_t> ports;
    // With nports 4 and two ports per file, "status" and "status.1" are read and the loop stops. A
    // file that can't be read also ends it, and the count check below then decides.
    for (int controller = 0; static_cast<long>(ports.size()) < nports; ++controller)
    {
        const std::string name = controller == 0 ? "status" : "status." + std::to_string(controller);
        rc = sysfs.ReadAttribute(VhciFile(name), text);
        if (rc != 0)
            break;
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);)
        {
            Port_t port;
            if (ParseStatusLine(line, port))
                ports.push_back(port);
        }
    }
    if (static_cast<long>(ports.size()) != nports)
    {
        VhciDriverLog().error("ReadPorts: vhci_hcd reports %ld ports but its status files list %zu", nports,
                              ports.size());
        return false;
    }
    // Replacing the list destroys its elements: a reference to an entry of Ports() does not
    // outlive the next Open or FreePort.
    m_ports = std::move(ports);
    return true;
}

int CVhciDriver::FreePort(uint32_t speed)
{
    if (!m_open || !ReadPorts())
        return -1;
    // Any other speed, USB_SPEED_UNKNOWN included, is looked up on the high-speed hub.
    const bool superSpeed = speed == USB_SPEED_SUPER || speed == USB_SPEED_SUPER_PLUS;
    for (const auto& port : m_ports)
    {
        if (port.status == kPortFree && port.superSpeed == superSpeed)
            return port.port;
    }
    return -1;
}

int CVhciDriver::Attach(uint8_t port, int sockfd, uint32_t busnum, uint32_t devnum, uint32_t speed)
{
    // devnum must stay below 65536 or it spills into the bus bits. Bus 1, device 4 gives 65540,
    // written in decimal although the status file shows devid in hexadecimal.
    const uint32_t devid = (busnum << 16) | devnum;
    return WriteSysfsAttribute(VhciFile("attach"), std::to_string(port) + " " + std::to_string(sockfd) + " " +
                                                       std::to_string(devid) + " " + std::to_string(speed));
}

int CVhciDriver::Detach(uint8_t port)
{
    return WriteSysfsAttribute(VhciFile("detach"), std::to_string(port));
}

bool CVhciDriver::RemoteInfo(uint8_t port, std::string& host, std::string& busId, int& sockfd)
{
    std::string text;
    if (!XP::CFs::ReadFile(PortRecordPath(port), text, 4096))
        return false;
    std::istringstream in(text);
    std::string recordHost;
    std::string service;
    std::string recordBusId;
    int fd = -1;
    // Parsed into locals so that the caller's variables stay untouched when a field is missing.
    if (!(in >> recordHost >> service >> recordBusId >> fd))
        return false;
    host = recordHost;
    busId = recordBusId;
    sockfd = fd;
    return true;
}

}  // namespace USBIP
