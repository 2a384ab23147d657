/*
 * Feeds the simulated bus's arrivals and departures to hot-plug callbacks and opens plugged
 * devices by id. The bus puts each change into a queue through Queue, and HandleEvents, on the
 * thread that calls it, empties that queue and hands each report to Deliver, which runs the
 * matching callbacks. Bus change numbers tie the two ends together: a registration remembers the
 * number current when it was made and takes reports with a higher one. Callbacks run with no lock
 * held, so they may call back into the context.
 */
#include "sim/models/SimUsbContext.h"

#include <algorithm>
#include <chrono>

namespace
{
// libusb's own bound on one wait for events.
constexpr auto kEventWait = std::chrono::seconds(60);

// Holds its own copy of the device, fixture pointer included, so the descriptors stay readable
// after the device has left the bus.
class SimUsbDevice : public HW::IUsbDevice
{
public:
    explicit SimUsbDevice(SimUsbBus::Device device) : m_device(std::move(device)) {}

    uint8_t BusNumber() const override { return m_device.bus; }
    uint8_t Address() const override { return m_device.address; }
    std::vector<uint8_t> PortNumbers() const override { return m_device.ports; }
    int GetDeviceDescriptor(HW::UsbDeviceDescriptor& descriptor) override
    {
        return m_device.fixture->DeviceDescriptor(descriptor);
    }
    int GetConfigDescriptor(uint8_t index, HW::UsbConfigDescriptor& config) override
    {
        return m_device.fixture->ConfigDescriptor(index, config);
    }
    const SimUsbFixture& Fixture() const { return *m_device.fixture; }

private:
    SimUsbBus::Device m_device;
};

class SimUsbDeviceHandle : public HW::IUsbDeviceHandle
{
public:
    explicit SimUsbDeviceHandle(SimUsbBus::Device device) : m_device(std::move(device)) {}

    HW::IUsbDevice& Device() override { return m_device; }

    // As libusb_get_string_descriptor_ascii: a string the device does not have stalls.
    int GetStringDescriptorAscii(uint8_t index, char* data, int length) override
    {
        std::string text;
        // Index 0 is refused because USB keeps the table of language ids there, not a string.
        if (index == 0 || !m_device.Fixture().String(index, text))
            return HW::USB_ERROR_PIPE;
        if (length < 1)
            return HW::USB_ERROR_INVALID_PARAM;
        // One byte is kept for the terminator: "Camera" with length 5 gives "Came", a zero byte
        // and the result 4.
        const int count = std::min(static_cast<int>(text.size()), length - 1);
        for (int i = 0; i < count; ++i)
            data[i] = static_cast<unsigned char>(text[i]) < 0x80 ? text[i] : '?';
        data[count] = '\0';
        return count;
    }

private:
    SimUsbDevice m_device;
};
}  // namespace

SimUsbContext::SimUsbContext(SimUsbBus& bus) : m_bus(bus)
{
    m_bus.Register(this);
}

SimUsbContext::~SimUsbContext()
{
    m_bus.Unregister(this);
}

int SimUsbContext::RegisterHotplug(HW::UsbHotplugEvent_e event, bool enumerate,
                                   HW::UsbHotplugCallback_t callback, void* user, int& handle)
{
    if (!callback)
        return HW::USB_ERROR_INVALID_PARAM;
    std::vector<SimUsbBus::Device> present;
    // Taking the device list and the change number under one bus lock leaves no gap and no
    // overlap: with number 5 at registration, changes up to 5 are in the list and change 6 comes
    // as a report.
    m_bus.WithDevices(
        [&](const std::vector<SimUsbBus::Device>& devices, uint64_t sequence)
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            handle = m_nextHandle++;
            m_registrations.push_back({handle, event, callback, user, sequence});
            // libusb enumerates for arrivals only.
            if (enumerate && event == HW::UsbHotplugEvent_e::Arrived)
                present = devices;
        });
    for (const auto& device : present)
    {
        SimUsbDevice wrapped(device);
        if (callback(*this, wrapped, event, user) != 0)
        {
            // A non-zero result ends the registration, so the devices still left in the list are
            // not offered to it.
            DeregisterHotplug(handle);
            break;
        }
    }
    return 0;
}

void SimUsbContext::DeregisterHotplug(int handle)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = std::find_if(m_registrations.begin(), m_registrations.end(),
                                 [&](const Registration& r) { return r.handle == handle; });
    if (it == m_registrations.end())
        return;
    m_registrations.erase(it);
    // libusb wakes its event handler on a deregistration.
    m_interrupted = true;
    m_cv.notify_all();
}

// Returns 0 whether reports, an interrupt or the timeout ended the wait. An interrupt sent while
// nobody waits stays set, so the next call returns at once.
int SimUsbContext::HandleEvents()
{
    std::deque<Report> reports;
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cv.wait_for(lock, kEventWait, [&] { return m_interrupted || !m_reports.empty(); });
        m_interrupted = false;
        // Swapping the queue out lets the bus go on queueing while callbacks run.
        reports.swap(m_reports);
    }
    for (const auto& report : reports)
        Deliver(report);
    return 0;
}

void SimUsbContext::Deliver(const Report& report)
{
    // The matches are copied so that callbacks can add or end registrations without disturbing
    // this loop or meeting a held mutex.
    std::vector<Registration> targets;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const auto& registration : m_registrations)
        {
            if (registration.event == report.event && registration.since < report.sequence)
                targets.push_back(registration);
        }
    }
    for (const auto& registration : targets)
    {
        SimUsbDevice wrapped(report.device);
        if (registration.callback(*this, wrapped, report.event, registration.user) != 0)
            DeregisterHotplug(registration.handle);
    }
}

void SimUsbContext::InterruptEvents()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_interrupted = true;
    m_cv.notify_all();
}

std::unique_ptr<HW::IUsbDeviceHandle> SimUsbContext::OpenDevice(uint16_t vendorId, uint16_t productId)
{
    const std::shared_ptr<const SimUsbBus::Device> device = m_bus.FindById(vendorId, productId);
    return device ? std::make_unique<SimUsbDeviceHandle>(*device) : nullptr;
}

void SimUsbContext::Queue(HW::UsbHotplugEvent_e event, const SimUsbBus::Device& device, uint64_t sequence)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_reports.push_back({event, device, sequence});
    m_cv.notify_all();
}
