#pragma once
// Relays one attached HID interface to the host computer: a thread "HID-FUNC-PROC" reads the
// interface's input reports from its hidraw node and writes each one, unchanged and in one
// write, to the gadget's HID node "/dev/hidg<N>". Only the input direction is relayed.
//
// Lifecycle: built (nothing open, thread not started) -> Enable (source open, thread running; the
// thread opens the gadget node on its first pass in which the node exists) -> Disable (thread
// paused, both closed) -> Enable again or destroyed (thread cancelled and joined, then both
// closed).
//
// A missing gadget node (the gadget not yet bound, or unbound) is waited for in 50 ms steps
// without a message; the node is opened without O_CREAT, so a missing node never becomes a plain
// file in "/dev". A node that exists but cannot be opened logs "Unable to open device path:[..]"
// on every pass. A pass reads at most one report (up to 1000 ms, cut to 256 bytes); a report the
// gadget node cannot take within 1000 ms (the host not reading) is logged and lost. A source that
// fails its reads (unplugged) is retried in 50 ms steps, never in a busy loop.
//
// Threads: Enable, Disable and the destructor run on the owner's thread (the gadget worker). The
// relay thread alone uses the two handles while a pass runs; Disable waits until the pass in
// progress is over before closing them, at most the pass's two bounded waits.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "hw/HardwareSeam.h"
#include "xp/CThread.h"

namespace log4cpp
{
class Category;
}

class HidFunction
{
public:
    HidFunction(const std::string& gadgetPath, const std::string& sourcePath);
    ~HidFunction();
    HidFunction(const HidFunction&) = delete;
    HidFunction& operator=(const HidFunction&) = delete;

    // Opens the source and starts (or resumes) the relay. False, with one log line, when the
    // source cannot be opened or the thread cannot start. Enabling an enabled relay is true.
    [[nodiscard]] bool Enable();
    // Stops the relay and closes both handles; nothing when not enabled.
    void Disable();
    // The first half of Disable, which returns at once: no pass starts after the one in progress.
    // Lets an owner stop many relays with their last passes running side by side.
    void StopPasses();

    // Opens the gadget node when it exists and is not open yet: 0 when it is open, -1 otherwise.
    [[nodiscard]] int CheckFuncDevice();
    // One pass of the relay thread; always true, so the thread calls it again.
    bool HidFuncEventProcess();

    const std::string& GadgetPath() const { return m_gadgetPath; }
    const std::string& SourcePath() const { return m_sourcePath; }
    bool IsEnabled() const { return m_enabled; }

private:
    void CloseHandles();
    // Writes one report to the gadget node in one write, waiting a bounded time for room.
    void RelayReport(const uint8_t* report, int length);

    XP::CThread m_thread;
    // Taken by a pass for its whole length, and by Disable to close the handles between passes.
    std::mutex m_passMutex;
    std::unique_ptr<HW::IHidHandle> m_source;  // guarded by m_passMutex
    int m_gadgetFd = -1;                       // guarded by m_passMutex
    bool m_relaying = false;                   // guarded by m_passMutex: passes may touch the handles
    bool m_readFailing = false;                // guarded by m_passMutex: the last read failed
    const std::string m_gadgetPath;
    const std::string m_sourcePath;
    log4cpp::Category& m_log;
    bool m_enabled = false;  // owner's thread only
};
