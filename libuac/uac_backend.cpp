/*
 * Hands the library's USB requests straight to libusb and returns libusb's result codes unchanged,
 * with no state of its own. The transfer calls form a cycle: allocate, submit, wait for the
 * callback, then submit again or free.
 */
#include "libuac/uac_backend.h"

namespace uac
{

int uac_libusb_backend::claim_interface(libusb_device_handle* handle, int interface_number)
{
    return libusb_claim_interface(handle, interface_number);
}

int uac_libusb_backend::release_interface(libusb_device_handle* handle, int interface_number)
{
    return libusb_release_interface(handle, interface_number);
}

int uac_libusb_backend::set_interface_alt_setting(libusb_device_handle* handle, int interface_number,
                                                  int alt_setting)
{
    return libusb_set_interface_alt_setting(handle, interface_number, alt_setting);
}

int uac_libusb_backend::control_transfer(libusb_device_handle* handle, uint8_t request_type, uint8_t request,
                                         uint16_t value, uint16_t index, unsigned char* data, uint16_t length,
                                         unsigned int timeout_ms)
{
    return libusb_control_transfer(handle, request_type, request, value, index, data, length, timeout_ms);
}

libusb_transfer* uac_libusb_backend::alloc_transfer(int iso_packets)
{
    return libusb_alloc_transfer(iso_packets);
}

int uac_libusb_backend::submit_transfer(libusb_transfer* transfer)
{
    return libusb_submit_transfer(transfer);
}

int uac_libusb_backend::cancel_transfer(libusb_transfer* transfer)
{
    // Success only means that the cancellation was requested: the callback still comes later, and
    // the transfer must not be freed before it.
    return libusb_cancel_transfer(transfer);
}

// Unlike libusb_free_transfer(), this needs a non-null transfer, because the flag is cleared
// through the pointer first.
void uac_libusb_backend::free_transfer(libusb_transfer* transfer)
{
    // The stream owns the buffers: never let libusb free one.
    transfer->flags &= static_cast<uint8_t>(~LIBUSB_TRANSFER_FREE_BUFFER);
    libusb_free_transfer(transfer);
}

}  // namespace uac
