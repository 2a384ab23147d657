#pragma once
// Relays one camera to the host computer through the composite gadget's UVC function: owns the
// camera's capture node and the function's output node, and one thread ("QVL-UvcFunction") that
// waits on both and dispatches: the host's requests to UvcEvents, the buffers to UvcStream.
//
// Lifecycle: built (nodes opened) -> Initialize (the function's configuration read from configfs,
// events subscribed) -> EnableStream (thread running) -> DisableStream (thread stopped, then the
// stream) -> Uninitialize -> destroyed (nodes closed). A node that does not open, or a function
// that cannot be read, leaves the function failed: every later step refuses (false) and no thread
// ever runs.
//
// The stream stops on the host's stream-off or disconnect, on a pump failure, on four failed waits
// in a row, when the camera's node answers EIO or ENODEV ("capture uvc device state invalid"),
// and when g_usbConnectStatus reads false (the host's cable gone); only a new stream-on from the
// host starts it again.
//
// Threads: EnableStream, DisableStream and Uninitialize run on the gadget worker's thread; the
// stream and the events belong to the relay thread while it runs, and DisableStream waits for its
// pass to end before it touches them. Logs under "qvl.usbuvcfunction"; nothing throws.

#include <cstdint>
#include <string>

#include "usb/UsbCommon.h"
#include "usb/UvcEvents.h"
#include "usb/UvcFunctionParam.h"
#include "usb/UvcStream.h"
#include "xp/CThread.h"

namespace log4cpp
{
class Category;
}

class UvcFunction
{
public:
    // Opens the path's capture node (source) and output node (gadget); logs when either fails.
    explicit UvcFunction(const UsbFunctionPath_t& path);
    ~UvcFunction();
    UvcFunction(const UvcFunction&) = delete;
    UvcFunction& operator=(const UvcFunction&) = delete;

    // functionId: "uvc.<instance>".
    [[nodiscard]] bool Initialize(const std::string& functionId);
    [[nodiscard]] bool ParseFunction(const std::string& functionId, UvcFunctionParam_t& param);
    [[nodiscard]] bool EnableStream();
    [[nodiscard]] bool DisableStream();
    [[nodiscard]] bool Uninitialize();
    // One pass of the relay thread; always true.
    bool UvcStreamProcess();

    bool IsFailed() const { return m_failed; }

private:
    int m_captureFd = -1;
    int m_outputFd = -1;
    UvcStream m_stream;
    UvcEvents m_events;
    XP::CThread m_thread;
    bool m_failed = false;
    // Consecutive failed waits; touched by the relay thread only.
    uint32_t m_failedWaits = 0;
    log4cpp::Category& m_log;
};
