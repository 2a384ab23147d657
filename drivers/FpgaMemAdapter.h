#pragma once
// The one process-wide window over the FPGA register space (physical 0x80000000, 512 MiB).
// Each access is locked; WriteBitField is one locked read-modify-write; common switch
// registers are whole registers (0 or 1) that several owners decide together.

#include <map>
#include <string>

#include "drivers/MemAdapter.h"
#include "xp/CMutex.h"

class FpgaMemAdapter : public MemAdapter
{
public:
    static constexpr unsigned FPGA_BASE = 0x80000000U;
    static constexpr unsigned FPGA_SIZE = 0x20000000U;

    // Built on first call (the hardware seam must be set up by then), destroyed at exit. A
    // window that cannot be mapped logs one error and carries on, as MemAdapter does.
    static FpgaMemAdapter& Instance();

    using MemAdapter::Read;
    using MemAdapter::Write;

    unsigned Read(unsigned offset) override;
    void Write(unsigned offset, unsigned value) override;
    bool IsValid() const override;

    unsigned ReadPhysicalAddr(unsigned address) override;
    void WritePhysicalAddr(unsigned address, unsigned value) override;

    // A bit above 31 does nothing at all (no read, no write).
    void WriteBitField(unsigned offset, unsigned bit, bool set);

    // The process-wide lock of a register sequence keyed by its select (or mailbox) register:
    // a driver holds it from the select to the last access the select governs, so no other
    // caller's select lands in between. Every driver that uses the same select register gets
    // the same lock, whatever window object it was given, so two block drivers sharing a
    // select share its lock without knowing of each other. Re-entrant; lives for the process;
    // safe from any thread.
    static XP::CMutex& SequenceLock(unsigned selectOffset);

    // Adds the owner (flag false) unless known; the last registration sets the level.
    void RegisterCommonSwitchReg(unsigned offset, const std::string& owner, bool level);
    // Stores the owner's flag and rewrites the register: level false gives the OR of the
    // flags, level true their AND. Unknown offsets write nothing; an unknown owner changes
    // no flag but the register is still rewritten.
    void WriteCommonSwitchReg(unsigned offset, const std::string& owner, bool flag);

private:
    FpgaMemAdapter();
    ~FpgaMemAdapter() override;

    std::map<unsigned, std::map<std::string, bool>> m_CommonSwitchOwners;
    std::map<unsigned, bool> m_CommonSwitchLevel;
    XP::CMutex m_Mutex;
};
