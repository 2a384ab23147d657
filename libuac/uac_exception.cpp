/*
 * Builds the what() texts of both exception classes, one from a printf format and one from an
 * operation name and a libusb code.
 */
#include "libuac/uac_exception.h"

#include <libusb.h>

#include <cstdarg>
#include <cstdio>

namespace uac
{

uac_exception::uac_exception(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    va_list again;
    // Measuring the length uses up args, so the writing pass needs its own copy.
    va_copy(again, args);
    int length = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    if (length > 0)
    {
        message_.resize(static_cast<size_t>(length) + 1);
        std::vsnprintf(message_.data(), message_.size(), format, again);
        message_.resize(static_cast<size_t>(length));
    }
    va_end(again);
}

usb_exception_impl::usb_exception_impl(const std::string& operation, int code)
    : message_(operation + " " + libusb_error_name(code)), code_(code)
{
}

}  // namespace uac
