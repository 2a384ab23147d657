#pragma once
// The hardware seam: the one place where the lowest hardware layer is reached.
//
// Drivers never open "/dev/mem", "/dev/i2c-N" or "/dev/uioN" themselves; they ask
// CHardwareSeam for a register window, an I2C bus or an interrupt line. On the unit
// nothing is installed and the seam opens the real device nodes (resolved under the
// board root). On a simulated board the entry point installs an IBoardModel before any
// driver is built, and the seam hands out the model's objects instead, so every driver
// runs unchanged over device models. No driver knows which one it got.
//
// MDIO has no call of its own: the PHYs are reached through the FPGA's MDIO maintenance
// register, so a PHY model hooks that register in the simulated register block.
//
// The board's network adapters and host name come through the seam too: a model board answers
// from its own description, so the host's interfaces and name never show as the unit's.
//
// So do the kernel's USB/IP files (IUsbIpSysfs): plain files under a board root could not take
// a port when an attach is written, nor bind a device when its bus id is.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace HW
{

// A mapped physical window accessed as aligned 32-bit words by byte offset.
class IRegisterWindow
{
public:
    virtual ~IRegisterWindow() = default;
    virtual uint32_t Read32(size_t offset) = 0;
    virtual void Write32(size_t offset, uint32_t value) = 0;
    virtual size_t Size() const = 0;
    // Plain memory behind the window (DDR buffers), or nullptr where reads and writes
    // must go through Read32/Write32 (registers with side effects).
    virtual uint8_t* Data() = 0;
};

// One I2C message, as in i2c-dev's I2C_RDWR: a read fills data, a write sends it.
struct I2cMessage
{
    uint16_t address = 0;  // 7-bit address
    bool read = false;
    std::vector<uint8_t> data;
};

class II2cBus
{
public:
    virtual ~II2cBus() = default;
    // Runs the messages as one combined transfer; false when any message is not acknowledged.
    [[nodiscard]] virtual bool Transfer(std::vector<I2cMessage>& messages) = 0;
};

// A UIO interrupt line: Wait blocks until the interrupt count moves or the time-out ends.
class IInterruptLine
{
public:
    virtual ~IInterruptLine() = default;
    // Re-arms the interrupt (UIO: write 1 to the device).
    [[nodiscard]] virtual bool Enable() = 0;
    // Returns 1 and the new count when an interrupt arrived, 0 on time-out, -1 on error.
    [[nodiscard]] virtual int Wait(int timeoutMs, uint32_t& count) = 0;
    // A file descriptor that becomes readable on an interrupt, for poll() with other fds.
    // Consume the interrupt with Wait (a zero time-out once poll said so), never by reading
    // the descriptor: on a simulated board it is an eventfd, not the UIO device.
    virtual int Fd() const = 0;
};

// The edge events of one GPIO input line whose sysfs "edge" is set: Fd() becomes ready for
// poll() with Events() after an edge, and Acknowledge() consumes it, so the next poll waits
// for the next edge. On the unit the descriptor is the line's "value" file, which the kernel
// raises with POLLPRI; on a simulated board it is an eventfd (POLLIN) the board signals when
// it changes the line. Read the level from the "value" file, never through Fd().
class IGpioEdges
{
public:
    virtual ~IGpioEdges() = default;
    virtual int Fd() const = 0;
    virtual short Events() const = 0;
    // False (one log line) when the edge could not be consumed.
    virtual bool Acknowledge() = 0;
};

// An Ethernet adapter of the board, named as the unit names it.
struct NetworkAdapter
{
    std::string name;  // "eth0"
    std::string mac;   // "02:51:56:00:00:01"; empty when the board does not say
};

// The sysfs files of USB/IP: the virtual host controller ("/sys/devices/platform/vhci_hcd.0/":
// nports, status, attach, detach), the host driver ("/sys/bus/usb/drivers/usbip-host/":
// match_busid, bind, unbind, rebind), the other USB drivers' unbind files, and the USB devices
// of "/sys/bus/usb/devices/" with their attributes, their driver link and their usbip_sockfd,
// through which a socket is handed to the kernel. Paths are the unit's.
//
// Every call may come from any thread; an implementation serialises its own state. Results carry
// the kernel's answer and log nothing: a missing attribute is often an expected answer, and the
// caller knows which failure is worth a line.
class IUsbIpSysfs
{
public:
    virtual ~IUsbIpSysfs() = default;
    // 0 and the attribute's text (trailing newline included, as the kernel gives it), or -errno.
    virtual int ReadAttribute(const std::string& path, std::string& text) = 0;
    // Writes text in one write, as sysfs wants it: 0, or -errno as the kernel answered it
    // (-EBUSY from an attach to a port taken meanwhile).
    virtual int WriteAttribute(const std::string& path, const std::string& text) = 0;
    // The names in a folder ("/sys/bus/usb/devices/"), "." and ".." left out; empty when missing.
    virtual std::vector<std::string> ListFolder(const std::string& path) = 0;
    // The unit path with every link resolved ("/sys/bus/usb/devices/1-1.2/driver" gives
    // "/sys/bus/usb/drivers/usbhid"); empty when it does not exist.
    virtual std::string CanonicalPath(const std::string& path) = 0;
};

// Implemented by the simulated board (sim/), never by a driver.
class IBoardModel
{
public:
    virtual ~IBoardModel() = default;
    // The board's Ethernet adapters in the unit's order, and the unit's host name. A model board
    // never shows the host's: one that does not say has no adapter and no name.
    virtual std::vector<NetworkAdapter> NetworkAdapters() { return {}; }
    virtual std::string HostName() { return {}; }
    // memDevice is the device path a driver would map ("/dev/mem"); nullptr when nothing is modelled there.
    virtual std::unique_ptr<IRegisterWindow> MapWindow(const std::string& memDevice, uint64_t physical,
                                                       size_t length) = 0;
    virtual std::unique_ptr<II2cBus> OpenI2cBus(const std::string& devicePath) = 0;
    virtual std::unique_ptr<IInterruptLine> OpenInterrupt(const std::string& devicePath) = 0;
    // valuePath is a line's "/sys/class/gpio/gpioN/value". By default the value file itself,
    // as on the unit: a board whose sysfs tree is plain files then reports no edge.
    virtual std::unique_ptr<IGpioEdges> OpenGpioEdges(const std::string& valuePath);
    // The model of the USB/IP kernel side; nullptr when the board has none (every call then
    // fails with -ENODEV). Lives as long as the board.
    virtual IUsbIpSysfs* UsbIpSysfs() { return nullptr; }
};

class CHardwareSeam
{
public:
    // Installed once by the entry point (or a test) before any driver is built; nullptr uninstalls.
    // An installed board serves every call (no fall-back to the device nodes), and must outlive
    // every window, bus and line it handed out.
    static void Install(IBoardModel* board);
    static IBoardModel* Board();

    // nullptr (and one log line) when the window, bus or line cannot be opened. Paths are the
    // unit's ("/dev/mem", "/dev/i2c-0", "/dev/uio4"), resolved under the board root.
    static std::unique_ptr<IRegisterWindow> MapWindow(const std::string& memDevice, uint64_t physical,
                                                      size_t length);
    static std::unique_ptr<II2cBus> OpenI2cBus(const std::string& devicePath);
    static std::unique_ptr<IInterruptLine> OpenInterrupt(const std::string& devicePath);
    static std::unique_ptr<IGpioEdges> OpenGpioEdges(const std::string& valuePath);

    // The installed board's adapters; without one the system's: the "eth*" interfaces of
    // "/sys/class/net/" (a unit path), eth2 before eth10, their MACs left to the caller.
    static std::vector<NetworkAdapter> NetworkAdapters();
    // The installed board's host name; without one the system's.
    static std::string HostName();

    // The installed board's USB/IP files; without a board the system's sysfs files, resolved
    // under the board root. Valid while the board stays installed.
    static IUsbIpSysfs& UsbIpSysfs();
};

}  // namespace HW
