#pragma once
// Where the USB/IP C layer's messages go: standard output, one line each, as the USB/IP tools
// print them: "usbip: error: <text>", "usbip: info: <text>" and, with the source place in
// front of the text, "usbip: debug: <file>:<line>:[<function>] <text>". Every level is always
// printed. The callers (export server, import client) log their own outcome on log4cpp; these
// lines are the step-by-step trace below it.
//
// Lines from several threads never interleave. Control characters in a message (a bus id
// from the network may hold any byte) are printed as '?', so a peer cannot forge a line.

enum usbip_level
{
    USBIP_LEVEL_ERROR,
    USBIP_LEVEL_INFO,
    USBIP_LEVEL_DEBUG,
};

extern "C" void usbip_print(int level, const char* file, int line, const char* function, const char* format,
                            ...) __attribute__((format(printf, 5, 6)));

#define usbip_err(...) usbip_print(USBIP_LEVEL_ERROR, __FILE__, __LINE__, __func__, __VA_ARGS__)
#define usbip_info(...) usbip_print(USBIP_LEVEL_INFO, __FILE__, __LINE__, __func__, __VA_ARGS__)
#define usbip_dbg(...) usbip_print(USBIP_LEVEL_DEBUG, __FILE__, __LINE__, __func__, __VA_ARGS__)
