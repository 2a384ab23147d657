/*
 * Formats one printf-style message, cleans it of control characters and writes it to standard
 * output as a single prefixed line under a process-wide lock.
 */
#include "usb/usbip/usbip-utils/usbip_output.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>

extern "C" void usbip_print(int level, const char* file, int line, const char* function, const char* format,
                            ...)
{
    static const char* const kLevels[] = {"error", "info", "debug"};
    // A level outside the enum is labelled "debug" but gets no source place, since that test wants
    // the exact value.
    const char* word = level >= USBIP_LEVEL_ERROR && level <= USBIP_LEVEL_DEBUG ? kLevels[level] : "debug";

    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    // This pass only measures and uses up its list, so it works on the copy and leaves args for
    // the real one.
    const int length = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string text(length > 0 ? static_cast<size_t>(length) : 0, '\0');
    if (length > 0)
        std::vsnprintf(text.data(), text.size() + 1, format, args);
    va_end(args);
    for (char& c : text)
    {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = '?';
    }

    std::string out = std::string("usbip: ") + word + ": ";
    if (level == USBIP_LEVEL_DEBUG)
        out += std::string(file) + ":" + std::to_string(line) + ":[" + function + "] ";
    out += text + "\n";

    static std::mutex s_mutex;  // serialises whole lines on standard output
    std::lock_guard<std::mutex> lock(s_mutex);
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
}
