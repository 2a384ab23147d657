#pragma once
// A physical window of "/dev/mem" accessed as 32-bit words. The mapping comes from the
// hardware seam, so the same class runs on the unit and over a simulated board.

#include <atomic>
#include <memory>

#include "drivers/IMemAdapter.h"
#include "hw/HardwareSeam.h"

namespace log4cpp
{
class Category;
}

class MemAdapter : public IMemAdapter
{
public:
    static const char* const MEM_DEV;

    // Maps the window. When that fails it logs one error and carries on: IsValid() is false
    // and every access is refused as below.
    MemAdapter(unsigned base, unsigned size);
    ~MemAdapter() override;
    MemAdapter(const MemAdapter&) = delete;
    MemAdapter& operator=(const MemAdapter&) = delete;

    using IMemAdapter::Read;
    using IMemAdapter::Write;

    // An unmapped window, or an offset outside it or not word-aligned, reads 0 and drops the
    // write with one log line: a bad offset must never take the process down with it.
    unsigned Read(unsigned offset) override;
    void Write(unsigned offset, unsigned value) override;
    bool IsValid() const override;

    // Absolute physical addresses; go through the virtual Read/Write so that a derived
    // window's lock is taken.
    virtual unsigned ReadPhysicalAddr(unsigned address);
    virtual void WritePhysicalAddr(unsigned address, unsigned value);

    unsigned GetBase() const { return m_Base; }
    unsigned GetSize() const { return m_Size; }

private:
    [[nodiscard]] bool CheckAccess(const char* function, unsigned offset);

    log4cpp::Category& m_Log;
    std::unique_ptr<HW::IRegisterWindow> m_Mem;
    unsigned m_Base;
    unsigned m_Size;
    std::atomic<bool> m_UnmappedLogged{false};
};
