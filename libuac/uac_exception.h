#pragma once
// The exceptions of the USB Audio Class host library.
//
// The library reports failures by throwing: its own classes below, and std::invalid_argument,
// std::out_of_range and std::runtime_error for bad arguments and missing objects. Every caller
// catches them; nothing in the library throws anything that is not a std::exception.

#include <exception>
#include <string>

namespace uac
{

// A failure of the library's own rules (bad descriptors, a route without a unit, ...).
class uac_exception : public std::exception
{
public:
    // The message is built printf-style.
    explicit uac_exception(const char* format, ...) __attribute__((format(printf, 2, 3)));
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

// The device has no usable audio-control interface: it is not a USB Audio Class device.
class invalid_device_exception : public uac_exception
{
public:
    invalid_device_exception() : uac_exception("Invalid device") {}
};

// A failed libusb call.
class usb_exception : public std::exception
{
public:
    // The libusb error code (a negative LIBUSB_ERROR_* value).
    virtual int code() const noexcept = 0;
};

// what() reads "<operation> <libusb's name of the code>", e.g. "libusb_open() LIBUSB_ERROR_ACCESS".
class usb_exception_impl : public usb_exception
{
public:
    usb_exception_impl(const std::string& operation, int code);
    const char* what() const noexcept override { return message_.c_str(); }
    int code() const noexcept override { return code_; }

private:
    std::string message_;
    int code_;
};

}  // namespace uac
