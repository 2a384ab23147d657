/*
 * Wraps libusb, hidapi, libuvc, the audio class library and libudev in the seam's interfaces, so
 * that callers get copied structs, counts and error numbers instead of library types. OpenContext
 * hands out a context whose hot-plug registrations reach the caller through a static trampoline
 * while HandleEvents runs. EnumerateHid yields the hidraw paths that OpenHid turns into handles.
 * The counting queries return -1 when their library cannot start, which keeps that apart from 0
 * for no match. ResetDevice and EnumerateSubsystem return 0 or a negative errno value.
 */
#include "hw/CLibUsbHostBus.h"

#include <fcntl.h>
#include <hidapi.h>
#include <libudev.h>
#include <libusb.h>
#include <libuvc/libuvc.h>
#include <linux/hidraw.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <list>
#include <mutex>

#include <log4cpp/Category.hh>

#include "hw/CUdevDeviceEvents.h"
#include "libuac/uac_context.h"
#include "libuac/uac_device.h"
#include "xp/CRootDir.h"

namespace HW
{

namespace
{
log4cpp::Category& LibUsbHostBusLog()
{
    return log4cpp::Category::getInstance("qvl.hw.CLibUsbHostBus");
}

// libusb's port chains are at most 7 deep (USB 3.0 11.1.1.1).
constexpr int kMaxPortDepth = 7;

// Borrows the libusb_device without taking a reference, so a wrapper must not outlive the open
// handle or the hot-plug callback it was made for. Descriptors copied out of it stay valid on
// their own.
class CLibUsbDevice : public IUsbDevice
{
public:
    explicit CLibUsbDevice(libusb_device* device) : m_device(device) {}

    uint8_t BusNumber() const override { return libusb_get_bus_number(m_device); }
    uint8_t Address() const override { return libusb_get_device_address(m_device); }

    std::vector<uint8_t> PortNumbers() const override
    {
        uint8_t ports[kMaxPortDepth] = {};
        // libusb returns how many ports it filled in, 0 for a device without a port chain such as
        // a root hub, or a negative error. The last two both become an empty vector. A device on
        // port 2 of a hub in root port 1 gives {1, 2}.
        const int count = libusb_get_port_numbers(m_device, ports, kMaxPortDepth);
        return count > 0 ? std::vector<uint8_t>(ports, ports + count) : std::vector<uint8_t>();
    }

    int GetDeviceDescriptor(UsbDeviceDescriptor& descriptor) override
    {
        libusb_device_descriptor raw = {};
        const int rc = libusb_get_device_descriptor(m_device, &raw);
        if (rc < 0)
            return rc;
        // Copying starts only after success, so a failed call leaves the caller's descriptor as it
        // was. libusb has already put the 16-bit fields into host byte order.
        descriptor.bcdUSB = raw.bcdUSB;
        descriptor.bDeviceClass = raw.bDeviceClass;
        descriptor.bDeviceSubClass = raw.bDeviceSubClass;
        descriptor.bDeviceProtocol = raw.bDeviceProtocol;
        descriptor.idVendor = raw.idVendor;
        descriptor.idProduct = raw.idProduct;
        descriptor.bcdDevice = raw.bcdDevice;
        descriptor.iManufacturer = raw.iManufacturer;
        descriptor.iProduct = raw.iProduct;
        descriptor.iSerialNumber = raw.iSerialNumber;
        descriptor.bNumConfigurations = raw.bNumConfigurations;
        return 0;
    }

    int GetConfigDescriptor(uint8_t index, UsbConfigDescriptor& config) override
    {
        // index is the zero-based position of the configuration, not its bConfigurationValue. On
        // an error libusb hands out no descriptor, so the early return has nothing to free.
        libusb_config_descriptor* raw = nullptr;
        const int rc = libusb_get_config_descriptor(m_device, index, &raw);
        if (rc < 0)
            return rc;
        config.bConfigurationValue = raw->bConfigurationValue;
        // One empty entry per interface is made first, so that the loop can fill them by position.
        // An interface with alternate settings 0 and 1 becomes one entry holding two settings. The
        // position need not equal bInterfaceNumber, which is why each setting carries that number
        // itself.
        config.interfaces.assign(raw->bNumInterfaces, {});
        for (uint8_t i = 0; i < raw->bNumInterfaces; ++i)
        {
            const libusb_interface& interface = raw->interface[i];
            for (int a = 0; a < interface.num_altsetting; ++a)
            {
                const libusb_interface_descriptor& setting = interface.altsetting[a];
                UsbInterfaceSetting copy;
                copy.bInterfaceNumber = setting.bInterfaceNumber;
                copy.bAlternateSetting = setting.bAlternateSetting;
                copy.bInterfaceClass = setting.bInterfaceClass;
                copy.bInterfaceSubClass = setting.bInterfaceSubClass;
                copy.bInterfaceProtocol = setting.bInterfaceProtocol;
                for (uint8_t e = 0; e < setting.bNumEndpoints; ++e)
                {
                    const libusb_endpoint_descriptor& endpoint = setting.endpoint[e];
                    copy.endpoints.push_back(
                        {endpoint.bEndpointAddress, endpoint.bmAttributes, endpoint.wMaxPacketSize});
                }
                // Descriptors that libusb does not parse, such as class-specific ones, arrive as
                // raw bytes in extra. They are copied because raw and all it points to are freed
                // before returning.
                if (setting.extra != nullptr && setting.extra_length > 0)
                    copy.extra.assign(setting.extra, setting.extra + setting.extra_length);
                config.interfaces[i].push_back(std::move(copy));
            }
        }
        libusb_free_config_descriptor(raw);
        return 0;
    }

private:
    libusb_device* m_device;  // referenced by whoever handed it over
};

// Owns an open libusb handle and closes it once; copying is deleted because two owners would close
// it twice. The open handle keeps the device alive, so m_device needs no reference of its own, and
// what Device() returns must not be used after this object is gone.
class CLibUsbDeviceHandle : public IUsbDeviceHandle
{
public:
    explicit CLibUsbDeviceHandle(libusb_device_handle* handle)
        : m_handle(handle), m_device(libusb_get_device(handle))
    {
    }
    ~CLibUsbDeviceHandle() override { libusb_close(m_handle); }
    CLibUsbDeviceHandle(const CLibUsbDeviceHandle&) = delete;
    CLibUsbDeviceHandle& operator=(const CLibUsbDeviceHandle&) = delete;

    IUsbDevice& Device() override { return m_device; }
    // Returns the number of characters written or a negative libusb error. libusb asks in the
    // first language the device lists and puts '?' for characters outside ASCII.
    int GetStringDescriptorAscii(uint8_t index, char* data, int length) override
    {
        return libusb_get_string_descriptor_ascii(m_handle, index, reinterpret_cast<unsigned char*>(data),
                                                  length);
    }

private:
    libusb_device_handle* m_handle;
    CLibUsbDevice m_device;
};

// Owns one libusb context and the registrations whose addresses libusb keeps as user data. Handles
// from OpenDevice belong to this context and must be closed before it is destroyed. A thread
// inside HandleEvents can be woken by InterruptEvents from another thread, and must have returned
// before the destructor calls libusb_exit.
class CLibUsbContext : public IUsbContext
{
public:
    explicit CLibUsbContext(libusb_context* context) : m_context(context) {}
    ~CLibUsbContext() override
    {
        // libusb_exit drops the registrations left; theirs are freed after it, when no callback
        // can run any more.
        libusb_exit(m_context);
    }
    CLibUsbContext(const CLibUsbContext&) = delete;
    CLibUsbContext& operator=(const CLibUsbContext&) = delete;

    bool HasHotplug() override { return libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG) != 0; }

    int RegisterHotplug(UsbHotplugEvent_e event, bool enumerate, UsbHotplugCallback_t callback, void* user,
                        int& handle) override
    {
        // The registration has to be complete before libusb sees it: with enumerate set, libusb
        // calls back for the devices already present from inside the register call. Those
        // callbacks therefore run before handle is written.
        Registration* registration = nullptr;
        {
            // back() is read under the same lock as the insertion, or another thread's entry could
            // be picked up. The lock ends before the libusb call, so a callback that registers
            // again from within it does not deadlock on m_mutex.
            std::lock_guard<std::mutex> lock(m_mutex);
            m_registrations.push_back({this, callback, user});
            registration = &m_registrations.back();
        }
        const auto events = static_cast<libusb_hotplug_event>(event == UsbHotplugEvent_e::Arrived
                                                                  ? LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED
                                                                  : LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT);
        libusb_hotplug_callback_handle raw = -1;
        const int rc = libusb_hotplug_register_callback(
            m_context, events, enumerate ? LIBUSB_HOTPLUG_ENUMERATE : LIBUSB_HOTPLUG_NO_FLAGS,
            LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY, &Trampoline,
            registration, &raw);
        if (rc == LIBUSB_SUCCESS)
            handle = raw;
        return rc;
    }

    // The entry in m_registrations stays until the context goes, so a callback still running on
    // the event thread keeps valid user data.
    void DeregisterHotplug(int handle) override { libusb_hotplug_deregister_callback(m_context, handle); }
    // Hot-plug callbacks for later arrivals and departures run on the thread that calls this, so a
    // slow callback holds up the events behind it.
    int HandleEvents() override { return libusb_handle_events(m_context); }
    void InterruptEvents() override { libusb_interrupt_event_handler(m_context); }

    std::unique_ptr<IUsbDeviceHandle> OpenDevice(uint16_t vendorId, uint16_t productId) override
    {
        // libusb opens the first device with these ids, so of two identical devices the caller
        // cannot choose one. nullptr stands both for no such device and for one that could not be
        // opened.
        libusb_device_handle* handle = libusb_open_device_with_vid_pid(m_context, vendorId, productId);
        return handle ? std::make_unique<CLibUsbDeviceHandle>(handle) : nullptr;
    }

private:
    struct Registration
    {
        CLibUsbContext* context;
        UsbHotplugCallback_t callback;
        void* user;
    };

    // Converts libusb's C callback into the seam's. The wrapper lives on this stack frame, so the
    // callback may use the device only until it returns. Its result goes back to libusb, where 0
    // keeps the registration and 1 removes it.
    static int LIBUSB_CALL Trampoline(libusb_context*, libusb_device* device, libusb_hotplug_event event,
                                      void* user)
    {
        const auto* registration = static_cast<const Registration*>(user);
        CLibUsbDevice wrapped(device);
        return registration->callback(
            *registration->context, wrapped,
            event == LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT ? UsbHotplugEvent_e::Left : UsbHotplugEvent_e::Arrived,
            registration->user);
    }

    libusb_context* m_context;
    std::mutex m_mutex;                       // guards m_registrations' list links
    std::list<Registration> m_registrations;  // stable addresses: libusb holds them as user data
};

// An interface opened through hidapi's hidraw back end. This hidapi has no
// hid_get_report_descriptor (it came with 0.14), so the descriptor comes from the hidraw node's
// own ioctls, on a descriptor of its own.
class CHidrawHandle : public IHidHandle
{
public:
    CHidrawHandle(hid_device* device, std::string path) : m_device(device), m_path(std::move(path)) {}
    ~CHidrawHandle() override { hid_close(m_device); }
    CHidrawHandle(const CHidrawHandle&) = delete;
    CHidrawHandle& operator=(const CHidrawHandle&) = delete;

    // Returns the number of bytes copied, or -1 with the reason left in Error().
    int GetReportDescriptor(uint8_t* data, size_t size) override
    {
        std::string host;
        if (!XP::CRootDir::Resolve(m_path, host))
            return Fail("the path leaves the board root");
        const int fd = ::open(host.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return Fail(std::strerror(errno));
        int length = 0;
        hidraw_report_descriptor descriptor = {};
        int rc = ::ioctl(fd, HIDIOCGRDESCSIZE, &length);
        if (rc == 0)
        {
            // The second ioctl takes the number of bytes wanted from this field, so the size query
            // has to come first.
            descriptor.size = static_cast<uint32_t>(length);
            rc = ::ioctl(fd, HIDIOCGRDESC, &descriptor);
        }
        // Saved before close, which may overwrite errno.
        const int error = errno;
        ::close(fd);
        if (rc < 0)
            return Fail(std::strerror(error));
        // A descriptor longer than the buffer is cut without an error: with size 64 and a
        // descriptor of 90 bytes, 64 bytes are copied and 64 is returned.
        const size_t count = std::min(size, static_cast<size_t>(descriptor.size));
        std::memcpy(data, descriptor.value, count);
        m_error.clear();
        return static_cast<int>(count);
    }

    // Passes on hidapi's result: the bytes read, 0 when the time runs out without a report, or -1.
    // A negative timeoutMs waits without limit. The error text is copied at once because hidapi
    // owns the string. A later successful read does not clear it, so Error() tells something only
    // right after a failure.
    int ReadTimeout(uint8_t* data, size_t length, int timeoutMs) override
    {
        const int rc = hid_read_timeout(m_device, data, length, timeoutMs);
        if (rc < 0)
            m_error = Narrow(hid_error(m_device));
        return rc;
    }

    int SetNonBlocking(bool nonBlocking) override
    {
        const int rc = hid_set_nonblocking(m_device, nonBlocking ? 1 : 0);
        if (rc < 0)
            m_error = Narrow(hid_error(m_device));
        return rc;
    }

    std::string Error() const override { return m_error; }

private:
    int Fail(const std::string& error)
    {
        m_error = error;
        return -1;
    }

    // hidapi reports wide text; the logs are ASCII.
    static std::string Narrow(const wchar_t* text)
    {
        // A null text gives an empty string. Each wide character yields one output character, so a
        // single accented letter becomes one '?'.
        std::string narrow;
        for (; text && *text; ++text)
            narrow.push_back(*text < 0x80 ? static_cast<char>(*text) : '?');
        return narrow;
    }

    hid_device* m_device;
    const std::string m_path;  // unit path of the hidraw node
    std::string m_error;
};

// hidapi, libuvc and the audio library treat a zero id as "any": the queries compare the
// ids themselves, so a departure's zero id never matches every device on the bus.
bool SameIds(uint16_t vendorId, uint16_t productId, uint16_t otherVendor, uint16_t otherProduct)
{
    return vendorId == otherVendor && productId == otherProduct;
}
}  // namespace

std::unique_ptr<IUsbContext> CLibUsbHostBus::OpenContext()
{
    // A non-null argument to libusb_init asks for a separate context instead of the shared default
    // one, so ending this context does not disturb other users of libusb.
    libusb_context* context = nullptr;
    const int rc = libusb_init(&context);
    if (rc != LIBUSB_SUCCESS)
    {
        LibUsbHostBusLog().error("OpenContext(): libusb_init failed: %s", libusb_error_name(rc));
        return nullptr;
    }
    return std::make_unique<CLibUsbContext>(context);
}

std::unique_ptr<IDeviceEvents> CLibUsbHostBus::OpenDeviceEvents()
{
    return CUdevDeviceEvents::Open();
}

int CLibUsbHostBus::CountHidInterfaces(uint16_t vendorId, uint16_t productId)
{
    // Repeated hid_init calls are harmless, so each HID entry point makes its own and none depends
    // on another having run first.
    if (hid_init() != 0)
    {
        LibUsbHostBusLog().error("CountHidInterfaces(): hid_init failed");
        return -1;
    }
    int count = 0;
    // A device with several HID interfaces has several entries, so the count can exceed the number
    // of devices. For ids 0 and 0 hidapi lists everything, and SameIds then rejects an entry such
    // as 0x1234:0x0001. No entries means a null list, which the loop and the free call both
    // accept.
    hid_device_info* list = hid_enumerate(vendorId, productId);
    for (const hid_device_info* info = list; info; info = info->next)
        count += SameIds(vendorId, productId, info->vendor_id, info->product_id) ? 1 : 0;
    hid_free_enumeration(list);
    return count;
}

std::vector<HidInterfaceInfo> CLibUsbHostBus::EnumerateHid(uint16_t vendorId, uint16_t productId)
{
    std::vector<HidInterfaceInfo> interfaces;
    if (hid_init() != 0)
    {
        LibUsbHostBusLog().error("EnumerateHid(): hid_init failed");
        return interfaces;
    }
    hid_device_info* list = hid_enumerate(vendorId, productId);
    for (const hid_device_info* info = list; info; info = info->next)
    {
        // An entry without a path could not be opened later, and a std::string must not be built
        // from null. The path is copied here because the list is freed below.
        if (SameIds(vendorId, productId, info->vendor_id, info->product_id) && info->path)
            interfaces.push_back({info->path, info->vendor_id, info->product_id, info->interface_number});
    }
    hid_free_enumeration(list);
    return interfaces;
}

std::unique_ptr<IHidHandle> CLibUsbHostBus::OpenHid(const std::string& path)
{
    if (hid_init() != 0)
    {
        LibUsbHostBusLog().error("OpenHid(): hid_init failed");
        return nullptr;
    }
    hid_device* device = hid_open_path(path.c_str());
    // The handle keeps the path besides the device, since GetReportDescriptor opens the node a
    // second time.
    return device ? std::make_unique<CHidrawHandle>(device, path) : nullptr;
}

int CLibUsbHostBus::CountVideoDevices(uint16_t vendorId, uint16_t productId)
{
    // The null second argument of uvc_init makes libuvc create its own libusb context, which
    // uvc_exit then ends; each return after this point has to call it.
    uvc_context_t* context = nullptr;
    if (uvc_init(&context, nullptr) != UVC_SUCCESS)
    {
        LibUsbHostBusLog().error("CountVideoDevices(): uvc_init failed");
        return -1;
    }
    uvc_device_t** list = nullptr;
    const uvc_error_t rc = uvc_get_device_list(context, &list);
    if (rc != UVC_SUCCESS)
    {
        LibUsbHostBusLog().error("CountVideoDevices(): uvc_get_device_list failed: %s", uvc_strerror(rc));
        uvc_exit(context);
        return -1;
    }
    int count = 0;
    // The list ends with a null pointer. The scan stops at the first match, so the result is 0 or
    // 1 even with two equal cameras attached. A device whose descriptor cannot be read is passed
    // over and does not fail the query.
    for (uvc_device_t** device = list; *device && count == 0; ++device)
    {
        uvc_device_descriptor_t* descriptor = nullptr;
        if (uvc_get_device_descriptor(*device, &descriptor) != UVC_SUCCESS)
            continue;
        count = SameIds(vendorId, productId, descriptor->idVendor, descriptor->idProduct) ? 1 : 0;
        uvc_free_device_descriptor(descriptor);
    }
    // The 1 also drops the list's reference on each device, which has to happen while the context
    // still exists.
    uvc_free_device_list(list, 1);
    uvc_exit(context);
    return count;
}

int CLibUsbHostBus::CountAudioDevices(uint16_t vendorId, uint16_t productId)
{
    // The library throws for a failed libusb call; nothing of it may leave this function.
    try
    {
        // No libusb context of ours: the library initialises its own and joins its event thread
        // when the context goes, before this returns.
        const auto context = uac::uac_context::create();
        int count = 0;
        // Every match adds one here, so two equal audio devices give 2.
        for (const auto& device : context->query_all_devices())
            count += SameIds(vendorId, productId, device->get_vendor_id(), device->get_product_id()) ? 1 : 0;
        return count;
    }
    catch (const std::exception& e)
    {
        LibUsbHostBusLog().error("CountAudioDevices(): the audio class library failed: %s", e.what());
        return -1;
    }
}

int CLibUsbHostBus::ResetDevice(uint8_t busNumber, uint8_t address)
{
    char node[32];
    // Bus 1 and address 4 give "/dev/bus/usb/001/004". A uint8_t has at most three digits, so the
    // text needs 21 bytes with its terminator and fits the buffer.
    std::snprintf(node, sizeof(node), "/dev/bus/usb/%03u/%03u", busNumber, address);
    std::string path;
    if (!XP::CRootDir::Resolve(node, path))
        return -ENOENT;
    // usbfs accepts the reset only on a descriptor opened for writing.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return -errno;
    // errno is taken before close can change it. The device may come back under another address
    // after a reset, so the caller should look it up again.
    const int rc = ::ioctl(fd, USBDEVFS_RESET, 0) < 0 ? -errno : 0;
    ::close(fd);
    return rc;
}

int CLibUsbHostBus::EnumerateSubsystem(const std::string& subsystem,
                                       const std::vector<std::string>& attributes,
                                       std::vector<UdevNode>& nodes)
{
    // Cleared before anything can fail, so an error never leaves nodes from an earlier call.
    nodes.clear();
    udev* context = udev_new();
    if (!context)
        return -ENODEV;
    udev_enumerate* enumerate = udev_enumerate_new(context);
    if (!enumerate)
    {
        udev_unref(context);
        return -ENOMEM;
    }
    (void)udev_enumerate_add_match_subsystem(enumerate, subsystem.c_str());
    (void)udev_enumerate_scan_devices(enumerate);
    udev_list_entry* entry = nullptr;
    // The entries and their names belong to enumerate, which is therefore released only after the
    // loop.
    udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(enumerate))
    {
        // This is null when the device has gone since the scan; the remaining ones are still
        // reported.
        udev_device* device = udev_device_new_from_syspath(context, udev_list_entry_get_name(entry));
        if (!device)
            continue;
        UdevNode node;
        if (const char* devNode = udev_device_get_devnode(device))
            node.devNode = devNode;
        for (const auto& name : attributes)
        {
            // An attribute the device lacks gets no entry, which keeps it apart from one that is
            // present but empty. The value belongs to device and is copied before the unref below.
            if (const char* value = udev_device_get_sysattr_value(device, name.c_str()))
                node.attributes[name] = value;
        }
        nodes.push_back(std::move(node));
        udev_device_unref(device);
    }
    udev_enumerate_unref(enumerate);
    udev_unref(context);
    return 0;
}

}  // namespace HW
