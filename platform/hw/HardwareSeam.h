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
//
// And the host side of the USB bus (IUsbHostBus): its devices with their descriptors, hot-plug
// reports, the kernel's device events, the class queries of the HID, video and audio libraries,
// and the HID interfaces with their report descriptors and input reports. On the unit these are libusb-1.0,
// libudev, hidapi (hidraw) and libuvc with the USB Audio Class host library; on a simulated board a bus model
// plugs and unplugs devices.
//
// And the device side of USB (IUsbDeviceControllers): binding a configfs gadget to a device
// controller is what makes the kernel create the functions' device nodes ("/dev/hidg<N>"), which
// a plain folder under a board root could not do when its "UDC" file is written.
//
// And the sound cards (ISoundCards): their mixers, PCMs and udev entries. On the unit the kernel's
// ALSA control devices "/dev/snd/controlC<card>", alsa-lib's PCMs and libudev; on a simulated
// board a model with named controls and PCMs over files.
//
// And the V4L2 video nodes (IVideoNodes): a camera's capture node and a video gadget function's
// output node take ioctls, map their buffers and are waited on with select, none of which a plain
// file under a board root could answer.

#include <sys/select.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <map>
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

// ----- USB host

// libusb's result convention, which every USB host call below keeps: 0 or a positive count for
// success, one of these negative codes for failure (the values of LIBUSB_ERROR_*).
enum UsbError_e : int
{
    USB_ERROR_IO = -1,
    USB_ERROR_INVALID_PARAM = -2,
    USB_ERROR_ACCESS = -3,
    USB_ERROR_NO_DEVICE = -4,
    USB_ERROR_NOT_FOUND = -5,
    USB_ERROR_BUSY = -6,
    USB_ERROR_TIMEOUT = -7,
    USB_ERROR_OVERFLOW = -8,
    USB_ERROR_PIPE = -9,
    USB_ERROR_INTERRUPTED = -10,
    USB_ERROR_NO_MEM = -11,
    USB_ERROR_NOT_SUPPORTED = -12,
    USB_ERROR_OTHER = -99,
};

// The fields of a standard device descriptor the system reads.
struct UsbDeviceDescriptor
{
    uint16_t bcdUSB = 0;
    uint8_t bDeviceClass = 0;
    uint8_t bDeviceSubClass = 0;
    uint8_t bDeviceProtocol = 0;
    uint16_t idVendor = 0;
    uint16_t idProduct = 0;
    uint16_t bcdDevice = 0;
    uint8_t iManufacturer = 0;  // string indexes; 0: none
    uint8_t iProduct = 0;
    uint8_t iSerialNumber = 0;
    uint8_t bNumConfigurations = 0;
};

// One endpoint of an alternate setting, from its standard endpoint descriptor.
struct UsbEndpoint
{
    uint8_t bEndpointAddress = 0;  // bit 7 set: IN
    uint8_t bmAttributes = 0;      // bits 0-1: transfer type (1 isochronous)
    uint16_t wMaxPacketSize = 0;
};

// One alternate setting of an interface, from its standard interface descriptor, with its
// endpoints and the class-specific descriptors that follow it before the first endpoint (libusb's
// "extra" bytes of the interface, each block as the device sent it).
struct UsbInterfaceSetting
{
    uint8_t bInterfaceNumber = 0;
    uint8_t bAlternateSetting = 0;
    uint8_t bInterfaceClass = 0;
    uint8_t bInterfaceSubClass = 0;
    uint8_t bInterfaceProtocol = 0;
    std::vector<UsbEndpoint> endpoints;
    // The class-specific descriptors that follow the interface descriptor, up to its first
    // endpoint (libusb's "extra"): a video streaming interface's format and frame descriptors.
    std::vector<uint8_t> extra;
};

// A configuration: interfaces[i] holds the alternate settings of its i-th interface in
// descriptor order (libusb's layout); an interface may have none.
struct UsbConfigDescriptor
{
    uint8_t bConfigurationValue = 0;
    std::vector<std::vector<UsbInterfaceSetting>> interfaces;
};

// A device on the bus, as a hot-plug report or a lookup hands it over. Valid for as long as
// the call that hands it over (a report may name a device that has already left).
class IUsbDevice
{
public:
    virtual ~IUsbDevice() = default;
    virtual uint8_t BusNumber() const = 0;
    virtual uint8_t Address() const = 0;
    // The hub ports from the root hub down to the device (bus id 1-1.2: {1, 2}).
    virtual std::vector<uint8_t> PortNumbers() const = 0;
    // 0, or a negative UsbError_e.
    [[nodiscard]] virtual int GetDeviceDescriptor(UsbDeviceDescriptor& descriptor) = 0;
    // Configuration by index (0 is the first); 0, or a negative UsbError_e (USB_ERROR_NOT_FOUND
    // for an index the device does not have).
    [[nodiscard]] virtual int GetConfigDescriptor(uint8_t index, UsbConfigDescriptor& config) = 0;
};

// An open device. Closed with the object.
class IUsbDeviceHandle
{
public:
    virtual ~IUsbDeviceHandle() = default;
    virtual IUsbDevice& Device() = 0;
    // String descriptor `index` in the device's first language, as ASCII (other characters as
    // '?'), into data of `length` bytes with a terminating NUL: the text's length (0 for an empty
    // string), or a negative UsbError_e.
    [[nodiscard]] virtual int GetStringDescriptorAscii(uint8_t index, char* data, int length) = 0;
};

enum class UsbHotplugEvent_e
{
    Arrived = 1,
    Left = 2,
};

class IUsbContext;

// A hot-plug callback; user is the pointer given at registration. Returning anything but 0
// ends the registration (libusb's rule).
using UsbHotplugCallback_t = int (*)(IUsbContext& context, IUsbDevice& device, UsbHotplugEvent_e event,
                                     void* user);

// One session with the USB host (a libusb context of its own). Callbacks run either inside
// RegisterHotplug (the devices already present) or inside HandleEvents, on the calling thread,
// with no lock of the context held. Every other call may come from any thread; destroy the
// context only once no thread is inside HandleEvents.
class IUsbContext
{
public:
    virtual ~IUsbContext() = default;
    // Whether hot-plug reports are available at all.
    virtual bool HasHotplug() = 0;
    // Registers callback for one event of any vendor, product and class. enumerate: every device
    // already present is reported as an arrival before this returns. 0 and the handle, or a
    // negative UsbError_e.
    [[nodiscard]] virtual int RegisterHotplug(UsbHotplugEvent_e event, bool enumerate,
                                              UsbHotplugCallback_t callback, void* user, int& handle) = 0;
    // Ends a registration (an unknown handle is ignored) and wakes HandleEvents.
    virtual void DeregisterHotplug(int handle) = 0;
    // Handles what is pending, waiting for something to happen first: an event, an interruption,
    // or a time-out of the library's (libusb: 60 s). 0, or a negative UsbError_e.
    [[nodiscard]] virtual int HandleEvents() = 0;
    // Makes the current or the next HandleEvents return.
    virtual void InterruptEvents() = 0;
    // The first device with these ids, opened; nullptr when there is none or it cannot be opened.
    virtual std::unique_ptr<IUsbDeviceHandle> OpenDevice(uint16_t vendorId, uint16_t productId) = 0;
};

// One record of the kernel's device events (a uevent). A field the record lacks is empty.
struct DeviceEvent
{
    std::string action;     // "add", "remove", "change", "bind", "unbind", ...
    std::string sysName;    // the device's name in its subsystem: "1-1.2", "1-1.2:1.0"
    std::string subsystem;  // "usb"
    std::string devType;    // "usb_device", "usb_interface"
};

// A monitor of the kernel's device events (a udev monitor). Not thread-safe: one owner thread,
// apart from Fd, which may be polled anywhere.
class IDeviceEventMonitor
{
public:
    virtual ~IDeviceEventMonitor() = default;
    // Keeps only the events of this subsystem and device type. 0, or -errno.
    [[nodiscard]] virtual int FilterSubsystemDevtype(const std::string& subsystem,
                                                     const std::string& devType) = 0;
    // Starts receiving. 0, or -errno.
    [[nodiscard]] virtual int EnableReceiving() = 0;
    // Readable (poll's POLLIN) while an event waits; owned by the monitor. -1 before EnableReceiving.
    virtual int Fd() const = 0;
    // The next waiting event that passes the filter; false when there is none.
    [[nodiscard]] virtual bool Receive(DeviceEvent& event) = 0;
};

// A source of kernel device events (a udev context).
class IDeviceEvents
{
public:
    virtual ~IDeviceEvents() = default;
    // A monitor on a netlink source ("kernel" or "udev"); nullptr when it cannot be made.
    virtual std::unique_ptr<IDeviceEventMonitor> MonitorFromNetlink(const std::string& source) = 0;
};

// One HID interface as the HID library enumerates it (hidapi's hid_device_info).
struct HidInterfaceInfo
{
    std::string path;  // the interface's hidraw node, a unit path ("/dev/hidraw0")
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    int interfaceNumber = -1;
};

// An open HID interface (hidapi's hid_device). Used by one thread at a time; closed with the
// object.
class IHidHandle
{
public:
    virtual ~IHidHandle() = default;
    // The interface's report descriptor into data (at most size bytes): its length, or -1.
    [[nodiscard]] virtual int GetReportDescriptor(uint8_t* data, size_t size) = 0;
    // Waits up to timeoutMs (-1: without limit) for one input report and copies at most length
    // bytes of it into data, as hid_read_timeout: the bytes copied, 0 on time-out, -1 on error
    // (the device gone). A longer report is cut, never split over two reads.
    [[nodiscard]] virtual int ReadTimeout(uint8_t* data, size_t length, int timeoutMs) = 0;
    // hid_set_nonblocking: only how a read without time-out waits. 0, or -1.
    [[nodiscard]] virtual int SetNonBlocking(bool nonBlocking) = 0;
    // The text of this handle's last failure; empty when there was none.
    virtual std::string Error() const = 0;
};

// One device of a udev subsystem: its device node (a unit path, "/dev/video0"; empty when it has
// none) and the sysfs attributes asked for, by name ("function_name", "device/modalias"); an
// attribute the device does not have is absent.
struct UdevNode
{
    std::string devNode;
    std::map<std::string, std::string> attributes;
};

// The host side of the USB bus. Every call may come from any thread. The class queries open
// their library afresh on each call and answer for the devices present at the time: a count
// (0: none), or a negative result when the library could not be used at all.
class IUsbHostBus
{
public:
    virtual ~IUsbHostBus() = default;
    // nullptr when the USB library cannot be initialised.
    virtual std::unique_ptr<IUsbContext> OpenContext() = 0;
    // nullptr when no device-event context can be made.
    virtual std::unique_ptr<IDeviceEvents> OpenDeviceEvents() = 0;
    // HID interfaces of the devices with these ids, as the HID library enumerates them.
    [[nodiscard]] virtual int CountHidInterfaces(uint16_t vendorId, uint16_t productId) = 0;
    // Devices with these ids that the video class library finds (0 or 1).
    [[nodiscard]] virtual int CountVideoDevices(uint16_t vendorId, uint16_t productId) = 0;
    // Devices with these ids that parse as USB Audio Class devices.
    [[nodiscard]] virtual int CountAudioDevices(uint16_t vendorId, uint16_t productId) = 0;
    // Resets the device at this bus number and address through usbfs ("/dev/bus/usb/BBB/DDD"):
    // 0, or -errno (of the open or of the reset request).
    [[nodiscard]] virtual int ResetDevice(uint8_t busNumber, uint8_t address) = 0;
    // The HID interfaces of the devices with these ids, in the HID library's order; empty when
    // there is none or the library cannot be used.
    virtual std::vector<HidInterfaceInfo> EnumerateHid(uint16_t vendorId, uint16_t productId) = 0;
    // Opens an interface by its path from EnumerateHid; nullptr when it cannot be opened.
    virtual std::unique_ptr<IHidHandle> OpenHid(const std::string& path) = 0;
    // The devices of a udev subsystem ("video4linux") in udev's order, each with the attributes
    // named: 0, -ENODEV when no udev context can be made, -ENOMEM when no enumeration can. A bus
    // without udev has no devices.
    [[nodiscard]] virtual int EnumerateSubsystem(const std::string& subsystem,
                                                 const std::vector<std::string>& attributes,
                                                 std::vector<UdevNode>& nodes)
    {
        (void)subsystem;
        (void)attributes;
        nodes.clear();
        return 0;
    }
};

// ----- USB device side

// The USB device controllers (UDCs) a configfs gadget binds to. Every call may come from any
// thread. Results carry the kernel's answer and log nothing: the caller knows which failure is
// worth a line.
class IUsbDeviceControllers
{
public:
    virtual ~IUsbDeviceControllers() = default;
    // The controllers' names ("/sys/class/udc/"), sorted; empty when the board has none.
    virtual std::vector<std::string> List() = 0;
    // Binds the gadget whose configfs folder is gadgetPath (a unit path) to controller udc by
    // writing the name to its "UDC" file. 0, or -errno as the kernel answers: -EBUSY when the
    // controller or the gadget is bound already, -ENODEV for an unknown controller, -EINVAL for
    // a gadget without a configuration or with a configuration without functions.
    [[nodiscard]] virtual int Bind(const std::string& gadgetPath, const std::string& udc) = 0;
    // Unbinds the gadget (an empty "UDC"): 0, or -errno. Unbinding an unbound gadget is 0.
    [[nodiscard]] virtual int Unbind(const std::string& gadgetPath) = 0;
};

// ----- Sound cards

// What a control change reports (tinyalsa's mixer event): the mask of what changed and the index
// of the control in its mixer.
struct SoundMixerEvent
{
    unsigned type = 0;     // the kernel's SNDRV_CTL_EVENT_MASK_* bits (1: value)
    unsigned control = 0;  // index in the mixer
};

// The mixer of one sound card: its controls by index (0 .. ControlCount() - 1). Used from one
// thread at a time; the controls are read when the mixer opens.
class ISoundMixer
{
public:
    virtual ~ISoundMixer() = default;
    // The card's mixer name ("UAC1_Gadget"), as tinyalsa's mixer_get_name gives it.
    virtual std::string Name() const = 0;
    virtual unsigned ControlCount() const = 0;
    // The control's name ("Capture Volume"); empty past the last control.
    virtual std::string ControlName(unsigned control) const = 0;
    // Value `valueIndex` of an integer control as a percent of its range (tinyalsa's percent
    // getter), or -errno (-EINVAL for a control that is not an integer one or a value it lacks).
    [[nodiscard]] virtual int GetPercent(unsigned control, unsigned valueIndex) const = 0;
    // Value `valueIndex` of an integer or boolean control into value: 0, or -errno.
    [[nodiscard]] virtual int GetValue(unsigned control, unsigned valueIndex, long& value) const = 0;
    // Sets value `valueIndex` (a channel) of an integer control to `percent` of its range
    // (clamped to 0..100), as tinyalsa's percent setter does: 0, or -errno (-EINVAL for a control
    // that is not an integer one or a value it does not have).
    [[nodiscard]] virtual int SetPercent(unsigned control, unsigned valueIndex, int percent) = 0;
    // Sets value `valueIndex` of an integer or boolean control: 0, or -errno.
    [[nodiscard]] virtual int SetValue(unsigned control, unsigned valueIndex, long value) = 0;
    // Starts (or stops) queuing the card's control changes for this mixer: 0, or -errno.
    [[nodiscard]] virtual int SubscribeEvents(bool subscribe) = 0;
    // Waits up to timeoutMs for a queued change: 1 when one waits, 0 on time-out, or -errno.
    [[nodiscard]] virtual int WaitEvent(int timeoutMs) = 0;
    // Takes the oldest queued change: 1 and the event, 0 when none waits, or -errno.
    [[nodiscard]] virtual int ReadEvent(SoundMixerEvent& event) = 0;
};

enum class PcmFormat_e
{
    S8,
    S16_LE,
    S24_LE,  // in 32-bit containers
    S32_LE,
};

// How a PCM is opened (tinyalsa's pcm_config); sizes in frames.
struct PcmConfig
{
    unsigned channels = 2;
    unsigned rate = 48000;  // Hz
    unsigned periodSize = 1024;
    unsigned periodCount = 4;
    PcmFormat_e format = PcmFormat_e::S16_LE;
    unsigned startThreshold = 0;
    unsigned stopThreshold = 0;
    unsigned silenceThreshold = 0;
    unsigned silenceSize = 0;
    unsigned availMin = 0;
};

// An open PCM stream, memory-mapped and non-blocking, with tinyalsa's result convention. Used by
// one thread at a time; closed with the object.
class ISoundPcm
{
public:
    virtual ~ISoundPcm() = default;
    // The ring's size in frames, and one frame's bytes.
    virtual unsigned BufferSize() const = 0;
    virtual unsigned FrameBytes() const = 0;
    // 0, or -errno.
    [[nodiscard]] virtual int Prepare() = 0;
    // Waits up to timeoutMs until frames can be moved (pcm_wait): 1 ready, 0 time-out, -EPIPE
    // overrun or underrun, -ESTRPIPE suspended, -ENODEV the device gone, -EIO any other error.
    [[nodiscard]] virtual int Wait(int timeoutMs) = 0;
    // Moves at most `frames` frames without waiting: the frames moved (0: none ready), or -errno.
    // Overruns and underruns are recovered inside, as tinyalsa's pcm_readi and pcm_writei do.
    [[nodiscard]] virtual int ReadFrames(void* data, unsigned frames) = 0;
    [[nodiscard]] virtual int WriteFrames(const void* data, unsigned frames) = 0;
};

// One device of the kernel's "sound" subsystem as udev enumerates it: the card ("card1"), its
// control node ("controlC1") and its PCM nodes ("pcmC1D0p"), in udev's order.
struct SoundDevice
{
    std::string sysName;     // "pcmC1D0p"
    std::string sysNum;      // the trailing digits of sysName ("0"); empty when it has none
    std::string devName;     // the DEVNAME property ("/dev/snd/pcmC1D0p"); empty for the card entry
    std::string id;          // the "id" attribute ("UAC1Gadget"); empty when it has none
    std::string usbVendor;   // "idVendor" of the USB device above it ("0d8c"); empty when none is
    std::string usbProduct;  // "idProduct" likewise
};

// The sound cards, numbered from 0 as the kernel numbers them. Every call may come from any
// thread.
class ISoundCards
{
public:
    virtual ~ISoundCards() = default;
    // nullptr when the card has no mixer that opens (no such card).
    virtual std::unique_ptr<ISoundMixer> OpenMixer(unsigned card) = 0;
    // Opens PCM `device` of `card` for capture or playback with config; nullptr when it does not
    // open (no such PCM, a configuration it refuses).
    virtual std::unique_ptr<ISoundPcm> OpenPcm(unsigned card, unsigned device, bool capture,
                                               const PcmConfig& config) = 0;
    // The "sound" devices in udev's order: 0, or -1 when the device database cannot be read.
    [[nodiscard]] virtual int EnumerateSoundDevices(std::vector<SoundDevice>& devices) = 0;
};

// ----- Video nodes

// The V4L2 device nodes ("/dev/video<N>"), called as the system calls they stand for, with their
// results and errno: a descriptor handed out by Open is only ever used with these calls. Every
// call may come from any thread; one descriptor is used by one thread at a time.
class IVideoNodes
{
public:
    virtual ~IVideoNodes() = default;
    // open(2) of a unit path: a descriptor, or -1 and errno.
    virtual int Open(const std::string& path, int flags) = 0;
    // close(2): 0, or -1 and errno.
    virtual int Close(int fd) = 0;
    // ioctl(2) with the V4L2 (or UVC gadget) request and its record: the call's result, -1 and
    // errno on failure.
    virtual int Ioctl(int fd, unsigned long request, void* arg) = 0;
    // mmap(2) of a buffer of the node (offset as VIDIOC_QUERYBUF gave it): the address, or
    // MAP_FAILED and errno.
    virtual void* Mmap(size_t length, int prot, int flags, int fd, off_t offset) = 0;
    // munmap(2) of an address Mmap returned: 0, or -1 and errno.
    virtual int Munmap(void* address, size_t length) = 0;
    // select(2) over descriptors from Open (nfds as select takes it; timeout updated or not, as
    // the implementation likes): the number ready, 0 on time-out, -1 and errno.
    virtual int Select(int nfds, fd_set* readFds, fd_set* writeFds, fd_set* exceptFds, timeval* timeout) = 0;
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
    // The model of the USB host bus; nullptr when the board has none (no context opens, no
    // device events come, every class query finds nothing). Lives as long as the board.
    virtual IUsbHostBus* UsbHostBus() { return nullptr; }
    // The model of the sound cards; nullptr when the board has none (no mixer opens). Lives as
    // long as the board.
    virtual ISoundCards* SoundCards() { return nullptr; }
    // The model of the USB device controllers; nullptr when the board has none (none is listed,
    // every bind fails with -ENODEV). Lives as long as the board.
    virtual IUsbDeviceControllers* UsbDeviceControllers() { return nullptr; }
    // The model of the V4L2 video nodes; nullptr when the board has none (no node opens: ENOENT).
    // Lives as long as the board.
    virtual IVideoNodes* VideoNodes() { return nullptr; }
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

    // The installed board's USB host bus; without a board the system's (libusb-1.0, libudev,
    // hidapi-hidraw, libuvc, the USB Audio Class host library). Valid while the board stays
    // installed.
    static IUsbHostBus& UsbHostBus();

    // The installed board's USB device controllers; without a board the kernel's, through
    // "/sys/class/udc/" and the gadget's "UDC" file under the board root. Valid while the board
    // stays installed.
    static IUsbDeviceControllers& UsbDeviceControllers();

    // The installed board's sound cards; without a board the kernel's ALSA control devices.
    // Valid while the board stays installed.
    static ISoundCards& SoundCards();

    // The installed board's video nodes; without a board the kernel's, paths resolved under the
    // board root. Valid while the board stays installed.
    static IVideoNodes& VideoNodes();
};

}  // namespace HW
