/*
 * Formats each trace line in a stack buffer and hands it to stderr with a single fwrite. Both
 * entry points build their own prefix with snprintf and leave the cutting and the newline to one
 * shared helper.
 */
#include "libuac/uac_trace.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace uac::detail
{
namespace
{

const char* base_name(const char* path)
{
    const char* slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}

// A line longer than the buffer is cut, never split over two writes.
constexpr size_t kLineMax = 1024;

void write_line(char* line, int length)
{
    if (length < 0)
    {
        return;
    }
    // The formatters report the length they wanted, not the length stored. At 1023 or more the
    // size becomes 1022, so the newline lands at index 1022 and still fits.
    size_t size = static_cast<size_t>(length) < kLineMax - 1 ? static_cast<size_t>(length) : kLineMax - 2;
    line[size++] = '\n';
    std::fwrite(line, 1, size, stderr);
}

}  // namespace

void trace(const char* file, int line, const char* function, const char* format, ...)
{
    char text[kLineMax];
    int used = std::snprintf(text, sizeof text, "[%s:%d/%s] ", base_name(file), line, function);
    if (used < 0 || static_cast<size_t>(used) >= sizeof text)
    {
        return;
    }
    va_list args;
    va_start(args, format);
    int added = std::vsnprintf(text + used, sizeof text - used, format, args);
    va_end(args);
    // When the message cannot be formatted, the prefix goes out alone.
    write_line(text, added < 0 ? used : used + added);
}

void trace_begin(const char* file, int line, const char* function)
{
    char text[kLineMax];
    write_line(text, std::snprintf(text, sizeof text, "[%s:%d] begin %s", base_name(file), line, function));
}

}  // namespace uac::detail
