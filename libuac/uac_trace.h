#pragma once
// Trace lines of the USB Audio Class host library.
//
// The library is used outside the daemon's logging, so it writes its own trace lines to the
// standard error stream: "[file:line/function] text" with the base name of the source file.
// Each line goes out in one write, so lines from the libusb event thread and the caller's
// thread never interleave inside a line. Never throws.

namespace uac::detail
{

void trace(const char* file, int line, const char* function, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

// The short form "[file:line] begin function" that close and detach open with.
void trace_begin(const char* file, int line, const char* function);

}  // namespace uac::detail

#define UAC_TRACE(...) ::uac::detail::trace(__FILE__, __LINE__, __func__, __VA_ARGS__)
#define UAC_TRACE_BEGIN() ::uac::detail::trace_begin(__FILE__, __LINE__, __func__)
