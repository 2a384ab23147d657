/*
 * Turns the USB library's hot-plug callbacks into notification messages and fires them at the
 * subscribers. The callbacks run inside RegisterHotplug for devices already present, and inside
 * HandleEvents, called by the thread body, for later changes. Both atomic handles are -1 while
 * nothing is registered, which tells that body to sleep instead of waiting on the context. The
 * body uses the context without a lock, so teardown has to wake and cancel the thread before the
 * context is released. String reads share the context but take no part in this path.
 */
#include "usb/UsbDeviceMonitor.h"

#include <exception>

#include <log4cpp/Category.hh>

namespace
{
// Without a context, hot-plug support or a registration there is nothing to wait for: the
// thread sleeps in XP waits, which a Cancel cuts short.
constexpr uint32_t kIdleWaitMs = 60000;
// After a failed event wait other than an interruption, so a lasting failure cannot spin.
constexpr uint32_t kErrorBackoffMs = 100;
// Reads of string descriptors, as libusb's examples size them.
constexpr int kStringBufferSize = 256;

// The kernel's name of the device: bus number, "-", the hub ports joined by "."; a root hub,
// which has no port, is "usb" and its bus number.
std::string MakeBusId(const HW::IUsbDevice& device)
{
    // Bus 1 with ports 1 and 2 gives "1-1.2", bus 3 with port 4 gives "3-4", and the root hub of
    // bus 2 gives "usb2". The separator is "-" before the first port and "." from then on.
    const std::vector<uint8_t> ports = device.PortNumbers();
    if (ports.empty())
        return "usb" + std::to_string(device.BusNumber());
    std::string busId = std::to_string(device.BusNumber());
    char separator = '-';
    for (const uint8_t port : ports)
    {
        busId += separator;
        busId += std::to_string(port);
        separator = '.';
    }
    return busId;
}
}  // namespace

UsbDeviceMonitor::UsbDeviceMonitor()
    : m_context(HW::CHardwareSeam::UsbHostBus().OpenContext()),
      m_thread(XP::MakeFunctor(&UsbDeviceMonitor::ProcessMonitorThread, this), "QVL-UsbDevMonitor",
               XP::CThread::GetPriority(), XP::CThread::GetPolicy()),
      m_log(log4cpp::Category::getInstance("qvl.usbdevmonitor"))
{
    // The thread does not run before StartMonitor, so the plain bool m_hotplug is settled before
    // the thread can read it.
    if (!m_context)
        m_log.error("UsbDeviceMonitor(): init libusb failed");
    else if (!(m_hotplug = m_context->HasHotplug()))
        m_log.error("UsbDeviceMonitor(): hotplug capabilities are not supported on this platform");
}

UsbDeviceMonitor::~UsbDeviceMonitor()
{
    // The interrupt comes first because the thread may be blocked in HandleEvents, which is called
    // without a time limit. The registrations are removed while the context they belong to still
    // exists, and the context goes only after the cancel.
    if (m_context)
        m_context->InterruptEvents();
    m_thread.Cancel();
    DeregisterCallback();
    m_context.reset();
    m_notify.Clear();
}

void UsbDeviceMonitor::StartMonitor()
{
    m_log.debug("StartMonitor(): start usb device monitor");
    // Registering before Run matters: a body that ran first could find both handles at -1 and
    // sleep for kIdleWaitMs, a full minute, before looking at them again.
    RegisterCallback();
    if (!m_thread.Run())
        m_log.error("StartMonitor(): cannot start thread %s", m_thread.GetName().c_str());
}

void UsbDeviceMonitor::StopMonitor()
{
    m_log.debug("StopMonitor(): stop usb device monitor");
    DeregisterCallback();
    // Deregistering wakes the event wait already; this covers a thread about to enter it.
    if (m_context)
        m_context->InterruptEvents();
    m_thread.Cancel();
}

void UsbDeviceMonitor::RegisterCallback()
{
    // A missing context is turned into a non-zero error code, so it leaves through the first check
    // and the second registration can use m_context without testing it.
    int handle = -1;
    int rc = m_context ? m_context->RegisterHotplug(HW::UsbHotplugEvent_e::Arrived, true,
                                                    &HotplugCallbackAttach, this, handle)
                       : HW::USB_ERROR_NOT_SUPPORTED;
    if (rc != 0)
    {
        m_log.error("RegisterCallback(): register usb hotplug attach callback failed: error %d", rc);
        return;
    }
    // Stored before the departure registration is tried: if that one fails, arrivals are still
    // reported and DeregisterCallback still finds this handle to remove.
    m_attachHandle = handle;
    rc = m_context->RegisterHotplug(HW::UsbHotplugEvent_e::Left, true, &HotplugCallbackDetach, this, handle);
    if (rc != 0)
    {
        m_log.error("RegisterCallback(): register usb hotplug detach callback failed: error %d", rc);
        return;
    }
    m_detachHandle = handle;
}

void UsbDeviceMonitor::DeregisterCallback()
{
    for (std::atomic<int>* handle : {&m_attachHandle, &m_detachHandle})
    {
        // The exchange takes the handle out and leaves -1 in one step, so a second pass, as when
        // the destructor follows StopMonitor, does not deregister the same handle again.
        const int old = handle->exchange(-1);
        if (old >= 0 && m_context)
            m_context->DeregisterHotplug(old);
    }
    m_thread.Pause();
}

size_t UsbDeviceMonitor::SubscribeNotifyMsg(const NotifyFunctor_t& functor)
{
    return m_notify.Subscribe(functor);
}

size_t UsbDeviceMonitor::UnsubscribeNotifyMsg(const NotifyFunctor_t& functor)
{
    return m_notify.Unsubscribe(functor);
}

void UsbDeviceMonitor::PutNotifyMsg(const UsbDeviceNotifyMsg_t& msg)
{
    m_notify.Fire(msg);
}

bool UsbDeviceMonitor::ProcessMonitorThread()
{
    // One live registration is enough to wait for events; the idle sleep needs both handles to be
    // negative.
    if (!m_context || !m_hotplug || (m_attachHandle < 0 && m_detachHandle < 0))
    {
        (void)XP::CThread::Sleep(kIdleWaitMs);
        return true;
    }
    // Attach and detach callbacks, and through them the subscribers, run inside this call on this
    // thread. USB_ERROR_INTERRUPTED is the normal result of a wake-up, so it is neither logged nor
    // followed by the back-off.
    const int rc = m_context->HandleEvents();
    if (rc < 0 && rc != HW::USB_ERROR_INTERRUPTED)
    {
        m_log.error("ProcessMonitorThread(): handling usb events failed: error %d", rc);
        (void)XP::CThread::Sleep(kErrorBackoffMs);
    }
    return true;
}

// Always 0: any other result makes the library drop the registration, and with it every later
// arrival, because of one device whose descriptors could not be read.
int UsbDeviceMonitor::HotplugCallbackAttach(HW::IUsbContext&, HW::IUsbDevice& device, HW::UsbHotplugEvent_e,
                                            void* user)
{
    auto* self = static_cast<UsbDeviceMonitor*>(user);
    // A standard exception from a subscriber passes through HandleArrival and ends here, so it
    // does not unwind into the library that made the callback.
    try
    {
        self->HandleArrival(device);
    }
    catch (const std::exception& e)
    {
        self->m_log.error("HotplugCallbackAttach(): a subscriber failed: %s", e.what());
    }
    return 0;
}

void UsbDeviceMonitor::HandleArrival(HW::IUsbDevice& device)
{
    // Built before any descriptor is read, so that each failure below can name the device in its
    // log line.
    const std::string busId = MakeBusId(device);
    HW::UsbDeviceDescriptor descriptor;
    int rc = device.GetDeviceDescriptor(descriptor);
    if (rc < 0)
    {
        m_log.error("HotplugCallbackAttach(): get desc failed for %s: error %d", busId.c_str(), rc);
        return;
    }
    // Checked before configuration 0 is requested, since a device that reports no configurations
    // has none at that index.
    if (descriptor.bNumConfigurations == 0)
    {
        m_log.error("HotplugCallbackAttach(): no config in desc of %s", busId.c_str());
        return;
    }
    HW::UsbConfigDescriptor config;
    rc = device.GetConfigDescriptor(0, config);
    if (rc < 0)
    {
        m_log.error("HotplugCallbackAttach(): get config failed for %s: error %d", busId.c_str(), rc);
        return;
    }
    // Both levels are tested because the code below takes element [0][0]: an interface list may
    // hold an interface without any settings.
    if (config.interfaces.empty() || config.interfaces[0].empty())
    {
        m_log.error("HotplugCallbackAttach(): no interfaces or altsettings in %s", busId.c_str());
        return;
    }
    // Only interface 0 decides: a composite device whose first interface is a keyboard is one.
    const HW::UsbInterfaceSetting& first = config.interfaces[0][0];
    UsbDeviceNotifyMsg_t msg;
    msg.id = {descriptor.idVendor, descriptor.idProduct};
    msg.type = GetUsbDeviceType(first.bInterfaceClass, first.bInterfaceProtocol);
    msg.busNumber = device.BusNumber();
    msg.deviceAddress = device.Address();
    msg.busId = busId;
    msg.attach = true;
    m_log.debug("HotplugCallbackAttach(): dev %s attached", busId.c_str());
    PutNotifyMsg(msg);
}

int UsbDeviceMonitor::HotplugCallbackDetach(HW::IUsbContext&, HW::IUsbDevice& device, HW::UsbHotplugEvent_e,
                                            void* user)
{
    auto* self = static_cast<UsbDeviceMonitor*>(user);
    // No descriptor is read here, as the device has already left the bus; the id and type keep
    // their zero defaults. The bus id comes from the same MakeBusId as on arrival, which lets
    // consumers match the two messages.
    UsbDeviceNotifyMsg_t msg;
    msg.busNumber = device.BusNumber();
    msg.deviceAddress = device.Address();
    msg.busId = MakeBusId(device);
    msg.attach = false;
    self->m_log.debug("HotplugCallbackDetach(): dev %s detached", msg.busId.c_str());
    try
    {
        self->PutNotifyMsg(msg);
    }
    catch (const std::exception& e)
    {
        self->m_log.error("HotplugCallbackDetach(): a subscriber failed: %s", e.what());
    }
    return 0;
}

int UsbDeviceMonitor::GetStringDescriptors(const UsbDeviceId_t& id, std::string& manufacturer,
                                           std::string& product)
{
    // A missing context is handled like a device that does not open. The unique_ptr owns the
    // handle, so each return below closes it.
    std::unique_ptr<HW::IUsbDeviceHandle> handle =
        m_context ? m_context->OpenDevice(id.vendorId, id.productId) : nullptr;
    if (!handle)
    {
        m_log.error("GetStringDescriptors(): open device %04x:%04x failed", id.vendorId, id.productId);
        return -1;
    }
    HW::UsbDeviceDescriptor descriptor;
    if (handle->Device().GetDeviceDescriptor(descriptor) < 0)
    {
        m_log.error("GetStringDescriptors(): get device descriptor failed for %04x:%04x", id.vendorId,
                    id.productId);
        return -1;
    }
    char text[kStringBufferSize];
    int result = 0;
    // In USB descriptors a string index of 0 means the device has no such string, so the read is
    // skipped and does not count as a failure.
    if (descriptor.iManufacturer != 0)
    {
        const int rc = handle->GetStringDescriptorAscii(descriptor.iManufacturer, text, sizeof(text));
        if (rc < 1)
        {
            m_log.warn("GetStringDescriptors(): libusb get manufacturer ret %d", rc);
            // Leaves before the product is tried, so the caller's product text is untouched. A
            // failure of the product read, by contrast, keeps the manufacturer already stored.
            return rc;
        }
        // A positive rc is the number of characters read: a result of 8 copies exactly 8, without
        // relying on a terminator.
        manufacturer.assign(text, rc);
    }
    if (descriptor.iProduct != 0)
    {
        const int rc = handle->GetStringDescriptorAscii(descriptor.iProduct, text, sizeof(text));
        if (rc < 1)
        {
            m_log.warn("GetStringDescriptors(): libusb get product ret %d", rc);
            result = rc;
        }
        else
            product.assign(text, rc);
    }
    return result;
}
