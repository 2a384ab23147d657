#pragma once
// A USB Audio Class device listed by a context, and an open handle on it.
//
// A device object exists only for a device whose descriptors parse (uac_parser.h); it holds
// one libusb reference on the device and its parsed audio description, and keeps its context
// alive. open() gives a device handle; the handle sends the class control requests of the
// audio-control interface and starts streams (uac_streaming.h). Kernel drivers are detached
// automatically when an interface is claimed.
//
// Handle lifetime: open from open()/wrap_sys_device() until close() or destruction. After
// close() the requests throw usb_exception_impl with LIBUSB_ERROR_NO_DEVICE instead of using
// a closed handle. detach() on a device that has gone away closes the handle at once.
//
// Threads: no locks; one object from one thread at a time (see uac_context.h).
// Errors: every failed libusb call throws usb_exception_impl with the operation's text.

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "libuac/uac_context.h"
#include "libuac/uac_parser.h"
#include "libuac/uac_streaming.h"

namespace uac
{

class uac_device
{
public:
    virtual ~uac_device() = default;

    virtual uint16_t get_vendor_id() const = 0;
    virtual uint16_t get_product_id() const = 0;
    // Throws usb_exception_impl "libusb_open()".
    virtual std::shared_ptr<uac_device_handle> open() = 0;
    // See uac_audio_control::query_audio_routes and find_stream_interface.
    virtual std::vector<std::shared_ptr<uac_audio_route>> query_audio_routes(int input_type,
                                                                             int output_type) const = 0;
    virtual std::shared_ptr<uac_stream_interface> find_stream_interface(
        const std::shared_ptr<uac_audio_route>& route) const = 0;
};

class uac_device_impl : public uac_device, public std::enable_shared_from_this<uac_device_impl>
{
public:
    // Parses the device's descriptors; throws what uac_scan_device throws, and then no object
    // is made and no reference taken.
    uac_device_impl(std::shared_ptr<uac_context_impl> context, libusb_device* device);
    ~uac_device_impl() override;
    uac_device_impl(const uac_device_impl&) = delete;
    uac_device_impl& operator=(const uac_device_impl&) = delete;

    uint16_t get_vendor_id() const override;
    uint16_t get_product_id() const override;
    std::shared_ptr<uac_device_handle> open() override;
    std::vector<std::shared_ptr<uac_audio_route>> query_audio_routes(int input_type,
                                                                     int output_type) const override;
    std::shared_ptr<uac_stream_interface> find_stream_interface(
        const std::shared_ptr<uac_audio_route>& route) const override;

    // Takes ownership of an open libusb handle on this device (closed by the returned handle).
    // Throws usb_exception_impl "wrapHandle()" when kernel drivers cannot be set to detach.
    std::shared_ptr<uac_device_handle> wrapHandle(libusb_device_handle* handle);

    const uac_audio_control& audio_control() const { return *audio_control_; }
    // Set for the devices whose first stream starts one subframe late (see fix_device_quirks).
    bool quirk_applied() const { return quirk_applied_; }
    uac_backend& backend() const { return context_->backend(); }

private:
    libusb_device_descriptor descriptor() const;
    void fix_device_quirks(const libusb_device_descriptor& descriptor);

    libusb_device* device_;
    std::shared_ptr<uac_context_impl> context_;
    std::unique_ptr<uac_audio_control> audio_control_;
    bool quirk_applied_ = false;
};

class uac_device_handle
{
public:
    virtual ~uac_device_handle() = default;

    virtual void close() = 0;
    virtual std::shared_ptr<uac_device> get_device() const = 0;
    // Starts a stream with one packet per transfer.
    virtual std::shared_ptr<uac_stream_handle> start_streaming(
        const std::shared_ptr<uac_stream_interface>& intf, const uac_stream_format& format,
        uac_stream_callback callback) = 0;
    // Starts a stream on the format's alternate setting with `burst` packets per transfer (see
    // uac_streaming.h). Throws std::invalid_argument "invalid burst value" / "invalid format",
    // usb_exception_impl for a failed request, std::runtime_error "No transfers submitted!".
    virtual std::shared_ptr<uac_stream_handle> start_streaming(
        const std::shared_ptr<uac_stream_interface>& intf, const uac_stream_format& format,
        uac_stream_callback callback, int burst) = 0;
    // Releases the audio-control interface; returns libusb's result.
    [[nodiscard]] virtual int detach() = 0;
    // The audio-control interface's name; empty when it has none or it cannot be read.
    virtual std::string get_control_name() = 0;
    // Master mute and volume of the unit feeding the route's output terminal. Throw
    // uac_exception for a route without such a unit.
    virtual bool is_master_muted(const std::shared_ptr<uac_audio_route>& route) = 0;
    virtual int16_t get_feature_master_volume(const std::shared_ptr<uac_audio_route>& route) = 0;
    // Writes the audio description as text to the stream, or to standard error when nullptr.
    virtual void print_configuration(FILE* stream) = 0;
};

class uac_device_handle_impl : public uac_device_handle,
                               public std::enable_shared_from_this<uac_device_handle_impl>
{
public:
    uac_device_handle_impl(std::shared_ptr<uac_device_impl> device, libusb_device_handle* handle);
    ~uac_device_handle_impl() override;
    uac_device_handle_impl(const uac_device_handle_impl&) = delete;
    uac_device_handle_impl& operator=(const uac_device_handle_impl&) = delete;

    void close() override;
    std::shared_ptr<uac_device> get_device() const override { return device_; }
    std::shared_ptr<uac_stream_handle> start_streaming(const std::shared_ptr<uac_stream_interface>& intf,
                                                       const uac_stream_format& format,
                                                       uac_stream_callback callback) override;
    std::shared_ptr<uac_stream_handle> start_streaming(const std::shared_ptr<uac_stream_interface>& intf,
                                                       const uac_stream_format& format,
                                                       uac_stream_callback callback, int burst) override;
    [[nodiscard]] int detach() override;
    std::string get_control_name() override;
    bool is_master_muted(const std::shared_ptr<uac_audio_route>& route) override;
    int16_t get_feature_master_volume(const std::shared_ptr<uac_audio_route>& route) override;
    void print_configuration(FILE* stream) override;

    // The string descriptor in ASCII; empty for index 0 and when it cannot be read.
    std::string getString(uint8_t index);

    const uac_device_impl& device() const { return *device_; }
    uac_backend& backend() const { return device_->backend(); }
    // The open libusb handle; throws usb_exception_impl (operation, LIBUSB_ERROR_NO_DEVICE)
    // after close.
    libusb_device_handle* native(const char* operation) const;
    bool is_open() const { return handle_ != nullptr; }

private:
    // The class GET_CUR request of a master-channel control on the unit feeding the route.
    void get_master_control(const std::shared_ptr<uac_audio_route>& route, uint16_t control,
                            unsigned char* data, uint16_t length, const char* operation);
    void close_native();

    std::shared_ptr<uac_device_impl> device_;
    libusb_device_handle* handle_;  // nullptr once closed
};

}  // namespace uac
