/*
 * Sets up the libusb context and makes device objects from it, either from the bus listing or from
 * a file descriptor opened elsewhere. When no context is passed in, a thread started by the
 * constructor handles libusb's events until the destructor stops it. Devices are given a shared
 * pointer to the context, so it outlives them.
 */
#include "libuac/uac_context.h"

#include "libuac/uac_device.h"
#include "libuac/uac_exception.h"
#include "libuac/uac_trace.h"

namespace uac
{

std::shared_ptr<uac_context> uac_context::create(libusb_context* usb_context,
                                                 std::shared_ptr<uac_backend> backend)
{
    return std::make_shared<uac_context_impl>(usb_context, std::move(backend));
}

uac_context_impl::uac_context_impl(libusb_context* usb_context, std::shared_ptr<uac_backend> backend)
    : usb_context_(usb_context),
      owns_context_(usb_context == nullptr),
      backend_(backend ? std::move(backend) : std::make_shared<uac_libusb_backend>())
{
    UAC_TRACE("create context with usb context: %p", static_cast<void*>(usb_context));
    if (!owns_context_)
    {
        return;
    }
    int result = libusb_init(nullptr);
    if (result != 0)
    {
        throw usb_exception_impl("libusb_init()", result);
    }
    try
    {
        // Started only after libusb_init(), because the thread uses the default context at once.
        // running_ is already true from its member initialiser.
        event_thread_ = std::thread(&uac_context_impl::handle_events, this);
    }
    catch (const std::exception&)
    {
        // The destructor does not run for an object whose constructor throws, so the libusb_init()
        // above has to be undone here.
        libusb_exit(nullptr);
        throw;
    }
}

uac_context_impl::~uac_context_impl()
{
    UAC_TRACE("destroy context with usb context: %p", static_cast<void*>(usb_context_));
    if (!owns_context_)
    {
        return;
    }
    // Cleared before the wake-up: a thread woken while the flag was still true would go into
    // another wait.
    running_ = false;
    // Wake the thread from its current wait instead of letting it sleep out the second.
    libusb_interrupt_event_handler(nullptr);
    UAC_TRACE("JOIN THREAD");
    event_thread_.join();
    // Only after the join, since the thread uses the context until it ends.
    libusb_exit(nullptr);
}

void uac_context_impl::handle_events()
{
    UAC_TRACE("THREAD START %p", static_cast<void*>(this));
    while (running_)
    {
        timeval timeout{1, 0};
        // Stream callbacks run inside this call, so on this thread.
        libusb_handle_events_timeout(nullptr, &timeout);
    }
    UAC_TRACE("THREAD STOP");
}

std::vector<std::shared_ptr<uac_device>> uac_context_impl::query_all_devices()
{
    libusb_device** list = nullptr;
    ssize_t count = libusb_get_device_list(usb_context_, &list);
    if (count < 0)
    {
        throw usb_exception_impl("libusb_get_device_list()", static_cast<int>(count));
    }
    std::vector<std::shared_ptr<uac_device>> devices;
    for (ssize_t i = 0; i < count; ++i)
    {
        try
        {
            devices.push_back(std::make_shared<uac_device_impl>(shared_from_this(), list[i]));
        }
        catch (const std::exception&)
        {
            // Not an audio device, or one whose descriptors do not parse: not listed.
        }
    }
    // Every kept device took a reference of its own.
    libusb_free_device_list(list, 1);
    return devices;
}

std::shared_ptr<uac_device_handle> uac_context_impl::wrap_sys_device(int fd)
{
    libusb_device_handle* handle = nullptr;
    int result = libusb_wrap_sys_device(usb_context_, static_cast<intptr_t>(fd), &handle);
    if (result != 0)
    {
        throw usb_exception_impl("libusb_wrap_sys_device()", result);
    }
    try
    {
        auto device = std::make_shared<uac_device_impl>(shared_from_this(), libusb_get_device(handle));
        // On success the returned object owns the handle. If this throws, the local device drops
        // its reference first and the handler below then closes the handle.
        return device->wrapHandle(handle);
    }
    catch (const std::exception&)
    {
        libusb_close(handle);
        throw;
    }
}

}  // namespace uac
