#pragma once
// The USB requests of an open device handle and of its streams, behind one narrow seam.
//
// uac_device_handle_impl and uac_stream_handle_impl never call libusb for interface claims,
// alternate settings, class control requests or isochronous transfers themselves: they ask
// the context's back end. The only production back end is uac_libusb_backend, which passes
// every call straight to libusb; tests put a back end of their own in its place to drive the
// streaming rules (completions, cancellations, a vanished device) without a real device.
//
// Completions: a submitted transfer completes by its callback being called, by libusb on the
// thread that handles its events, or by a test back end on a thread of its choice.
//
// Error convention: libusb's, a 0 or positive result for success and a negative LIBUSB_ERROR_*.
// Thread rules: a back end is shared by every object of one context and must take calls from
// the caller's thread and from the event thread at once.

#include <libusb.h>

#include <cstdint>
#include <memory>

namespace uac
{

class uac_backend
{
public:
    virtual ~uac_backend() = default;

    virtual int claim_interface(libusb_device_handle* handle, int interface_number) = 0;
    virtual int release_interface(libusb_device_handle* handle, int interface_number) = 0;
    virtual int set_interface_alt_setting(libusb_device_handle* handle, int interface_number,
                                          int alt_setting) = 0;
    // Returns the number of bytes moved, or a negative error.
    virtual int control_transfer(libusb_device_handle* handle, uint8_t request_type, uint8_t request,
                                 uint16_t value, uint16_t index, unsigned char* data, uint16_t length,
                                 unsigned int timeout_ms) = 0;

    // nullptr when out of memory.
    virtual libusb_transfer* alloc_transfer(int iso_packets) = 0;
    virtual int submit_transfer(libusb_transfer* transfer) = 0;
    virtual int cancel_transfer(libusb_transfer* transfer) = 0;
    // Frees the transfer, never its buffer (the stream owns the buffers).
    virtual void free_transfer(libusb_transfer* transfer) = 0;
};

class uac_libusb_backend : public uac_backend
{
public:
    int claim_interface(libusb_device_handle* handle, int interface_number) override;
    int release_interface(libusb_device_handle* handle, int interface_number) override;
    int set_interface_alt_setting(libusb_device_handle* handle, int interface_number,
                                  int alt_setting) override;
    int control_transfer(libusb_device_handle* handle, uint8_t request_type, uint8_t request, uint16_t value,
                         uint16_t index, unsigned char* data, uint16_t length,
                         unsigned int timeout_ms) override;
    libusb_transfer* alloc_transfer(int iso_packets) override;
    int submit_transfer(libusb_transfer* transfer) override;
    int cancel_transfer(libusb_transfer* transfer) override;
    void free_transfer(libusb_transfer* transfer) override;
};

}  // namespace uac
