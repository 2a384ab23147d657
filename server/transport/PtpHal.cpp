/*
 * Passes single and block register accesses of the PTP stack through to one FPGA window, keeping
 * no state between calls.
 */
#include "transport/PtpHal.h"

#include <log4cpp/Category.hh>

PtpHal::PtpHal(IMemAdapter& fpga) : m_Log(log4cpp::Category::getInstance("qvl.PtpHal")), m_Fpga(fpga) {}

int PtpHal::Read(unsigned offset, unsigned* value)
{
    // The register is read even when value is null, so any effect of reading it still takes place.
    const unsigned word = m_Fpga.Read(offset);
    if (value != nullptr)
    {
        *value = word;
    }
    return 0;
}

int PtpHal::Write(unsigned offset, unsigned value)
{
    m_Fpga.Write(offset, value);
    return 0;
}

int PtpHal::ReadBlock(unsigned count, const unsigned* offsets, unsigned* values)
{
    if (count != 0 && (offsets == nullptr || values == nullptr))
    {
        m_Log.error("ReadBlock(): %u registers asked without offsets or values", count);
        return 0;
    }
    for (unsigned i = 0; i < count; ++i)
    {
        values[i] = m_Fpga.Read(offsets[i]);
    }
    return 0;
}
