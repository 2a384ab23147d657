#pragma once
// The PTP stack's way to its FPGA blocks (the protocol core and the port and time-stamp block):
// one 32-bit access of the FPGA register window per register the stack names. Offsets are
// absolute window offsets (the stack adds its bases); nothing is translated, checked or locked
// here beyond the window's own lock, which each access takes once.
//
// Results: every operation returns 0 (the stack's callback convention); a window that is not
// mapped reads 0 and logs through the window itself.
//
// Threads: called on the stack's threads; the window serialises the accesses.

#include "drivers/IMemAdapter.h"

namespace log4cpp
{
class Category;
}

class PtpHal
{
public:
    // The window must outlive the object.
    explicit PtpHal(IMemAdapter& fpga);
    PtpHal(const PtpHal&) = delete;
    PtpHal& operator=(const PtpHal&) = delete;

    int Read(unsigned offset, unsigned* value);
    int Write(unsigned offset, unsigned value);
    // values[i] = one read of offsets[i] for i below count; count 0 reads nothing.
    int ReadBlock(unsigned count, const unsigned* offsets, unsigned* values);

private:
    log4cpp::Category& m_Log;
    IMemAdapter& m_Fpga;
};
