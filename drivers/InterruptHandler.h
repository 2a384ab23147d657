#pragma once
// Sleeps a thread until a programmable-logic interrupt arrives on a UIO line, and lets
// another thread cut that sleep short. One thread waits on one handler at a time.

#include <poll.h>

#include <memory>
#include <string>

#include "hw/HardwareSeam.h"

namespace log4cpp
{
class Category;
}

class InterruptHandler
{
public:
    // Opens the line through Init. Logs and carries on when that fails: every later
    // WaitForInterrupt then returns false at once with one log line.
    explicit InterruptHandler(const std::string& device);
    ~InterruptHandler();
    InterruptHandler(const InterruptHandler&) = delete;
    InterruptHandler& operator=(const InterruptHandler&) = delete;

    [[nodiscard]] bool Init();
    void Uninit();
    [[nodiscard]] bool EnableInterrupt();
    // timeout in ms, -1 for none. True when an interrupt arrived or a cancel was signalled;
    // the caller tells the two apart by its own state.
    [[nodiscard]] bool WaitForInterrupt(int timeout);
    // Wakes a pending wait, or the next one when nobody waits yet.
    void Signal();

private:
    std::unique_ptr<HW::IInterruptLine> m_Line;  // the UIO device (its Fd() is the poll entry)
    int m_EventFd = -1;
    std::string m_Device;
    pollfd m_PollFds[2] = {};
    log4cpp::Category& m_Log;
};
