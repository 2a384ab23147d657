#pragma once
// A UIO interrupt ("/dev/uioN"): reading 4 bytes gives the interrupt count and blocks
// until one arrives; writing 1 re-enables the interrupt after it fired.

#include <memory>
#include <string>

#include "hw/HardwareSeam.h"
#include "xp/CFile.h"

namespace HW
{

class CUioInterruptLine : public IInterruptLine, private XP::CUncopyable
{
public:
    // devicePath is a unit path, resolved under the board root; nullptr (one log line)
    // when it cannot be opened.
    static std::unique_ptr<CUioInterruptLine> Open(const std::string& devicePath);

    [[nodiscard]] bool Enable() override;
    [[nodiscard]] int Wait(int timeoutMs, uint32_t& count) override;
    int Fd() const override { return m_file.GetFd(); }

private:
    CUioInterruptLine() = default;

    XP::CFile m_file;
};

}  // namespace HW
