#pragma once
// The entry object of the USB Audio Class host library.
//
// uac_context::create gives a context; query_all_devices lists the USB Audio Class devices of
// the bus (every device whose descriptors parse as one, see uac_parser.h); wrap_sys_device
// turns an already open usbfs file descriptor into an open device handle.
//
// libusb context: with a caller's context the library uses it and runs no thread; the caller
// handles libusb events (stream completions). Without one the library initialises libusb's
// default context and handles its events on a thread of its own, which runs from construction
// to destruction in waits of at most one second; destruction wakes it and joins it.
//
// Ownership: everything the context makes holds it alive (a device holds its context, a device
// handle its device, a stream its device handle), so objects may be dropped in any order.
// Threads: the objects take no locks; use one object from one thread at a time. The running
// flag of the event thread is the context's only shared state.
// Errors: throws usb_exception_impl for a failed libusb call (see each operation).

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "libuac/uac_backend.h"

namespace uac
{

class uac_device;
class uac_device_handle;

class uac_context
{
public:
    virtual ~uac_context() = default;

    // Every device of the bus that parses as a USB Audio Class device, in libusb's list order.
    // A device that fails to parse is left out, never thrown for; a failed listing throws
    // usb_exception_impl "libusb_get_device_list()".
    virtual std::vector<std::shared_ptr<uac_device>> query_all_devices() = 0;
    // Throws usb_exception_impl "libusb_wrap_sys_device()", or what building the device throws
    // (the wrapped handle is closed then).
    virtual std::shared_ptr<uac_device_handle> wrap_sys_device(int fd) = 0;

    // usb_context: the caller's libusb context, or nullptr for libusb's default context with
    // the library's own event thread. backend: where the USB requests of device handles and
    // streams go; nullptr for libusb itself. Throws usb_exception_impl "libusb_init()" when
    // the default context cannot be initialised.
    static std::shared_ptr<uac_context> create(libusb_context* usb_context = nullptr,
                                               std::shared_ptr<uac_backend> backend = nullptr);
};

class uac_context_impl : public uac_context, public std::enable_shared_from_this<uac_context_impl>
{
public:
    uac_context_impl(libusb_context* usb_context, std::shared_ptr<uac_backend> backend);
    ~uac_context_impl() override;
    uac_context_impl(const uac_context_impl&) = delete;
    uac_context_impl& operator=(const uac_context_impl&) = delete;

    std::vector<std::shared_ptr<uac_device>> query_all_devices() override;
    std::shared_ptr<uac_device_handle> wrap_sys_device(int fd) override;

    uac_backend& backend() const { return *backend_; }

private:
    void handle_events();

    libusb_context* usb_context_;  // nullptr: libusb's default context
    const bool owns_context_;      // the library initialised the default context and runs the thread
    std::shared_ptr<uac_backend> backend_;
    std::atomic<bool> running_{true};
    std::thread event_thread_;  // started last, joined first
};

}  // namespace uac
