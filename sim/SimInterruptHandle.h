#pragma once
// A driver's open handle on a SimInterruptLine: what "/dev/uioN" opened once gives.
// Fd() is an eventfd, for poll() only; consume an interrupt with Wait.

#include <memory>

#include "hw/HardwareSeam.h"
#include "xp/CUncopyable.h"

class SimInterruptLine;

class SimInterruptHandle : public HW::IInterruptLine, private XP::CUncopyable
{
public:
    // Takes ownership of eventFd and registers it with the line.
    SimInterruptHandle(std::shared_ptr<SimInterruptLine> line, int eventFd);
    ~SimInterruptHandle() override;

    [[nodiscard]] bool Enable() override;
    [[nodiscard]] int Wait(int timeoutMs, uint32_t& count) override;
    int Fd() const override { return m_fd; }

private:
    std::shared_ptr<SimInterruptLine> m_line;
    int m_fd;
};
