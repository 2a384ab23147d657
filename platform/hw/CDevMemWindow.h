#pragma once
// A physical window of a memory device ("/dev/mem", or any file standing for one), mapped
// shared and uncached (O_SYNC) at the physical address as file offset.

#include <memory>
#include <string>

#include "hw/HardwareSeam.h"
#include "xp/CFile.h"
#include "xp/CMappedMem.h"

namespace HW
{

class CDevMemWindow : public IRegisterWindow, private XP::CUncopyable
{
public:
    // memDevice is a unit path, resolved under the board root. nullptr (one log line) when
    // the device cannot be opened or mapped, or is a regular file shorter than the window
    // (touching a page past its end would kill the process with SIGBUS).
    static std::unique_ptr<CDevMemWindow> Open(const std::string& memDevice, uint64_t physical,
                                               size_t length);

    // Outside the window or unaligned: reads give 0, writes are dropped, one log line.
    uint32_t Read32(size_t offset) override;
    void Write32(size_t offset, uint32_t value) override;
    size_t Size() const override { return m_mem.GetLength(); }
    uint8_t* Data() override { return static_cast<uint8_t*>(m_mem.GetPointer()); }

private:
    CDevMemWindow() = default;
    [[nodiscard]] bool Valid(size_t offset, const char* function, uint32_t value) const;

    XP::CFile m_file;
    XP::CMappedMem m_mem;
};

}  // namespace HW
