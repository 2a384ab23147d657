#pragma once
// A driver's window on part of the simulated FPGA register block; every access goes
// through the register space and its model hooks, so Data() is nullptr.

#include <memory>

#include "hw/HardwareSeam.h"

class SimRegisterSpace;

class SimRegisterWindow : public HW::IRegisterWindow
{
public:
    // [offset, offset + length) of the space; the caller checked it lies inside.
    SimRegisterWindow(std::shared_ptr<SimRegisterSpace> space, uint64_t offset, size_t length);

    // Outside the window or unaligned: reads give 0, writes are dropped, one log line.
    uint32_t Read32(size_t offset) override;
    void Write32(size_t offset, uint32_t value) override;
    size_t Size() const override { return m_length; }
    uint8_t* Data() override { return nullptr; }

private:
    [[nodiscard]] bool Valid(size_t offset, const char* function, uint32_t value) const;

    std::shared_ptr<SimRegisterSpace> m_space;
    const uint64_t m_offset;
    const size_t m_length;
};
