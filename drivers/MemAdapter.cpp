/*
 * Gives checked 32-bit register access to a window of physical memory. A failed mapping leaves
 * m_Mem null instead of throwing here, and CheckAccess then makes reads return 0 and drops writes,
 * just as it does for a bad offset.
 */
#include "drivers/MemAdapter.h"

#include <log4cpp/Category.hh>

const char* const MemAdapter::MEM_DEV = "/dev/mem";

MemAdapter::MemAdapter(unsigned base, unsigned size)
    : m_Log(log4cpp::Category::getInstance("qvl.drivers.MemAdapter")),
      m_Mem(HW::CHardwareSeam::MapWindow(MEM_DEV, base, size)),
      m_Base(base),
      m_Size(0)
{
    if (m_Mem)
    {
        // Trust the smaller of what was asked and what was mapped.
        m_Size = m_Mem->Size() < size ? static_cast<unsigned>(m_Mem->Size()) : size;
    }
    else
    {
        m_Log.error("MemAdapter(): cannot map %s at 0x%08x, size 0x%x", MEM_DEV, base, size);
    }
}

MemAdapter::~MemAdapter() = default;

bool MemAdapter::CheckAccess(const char* function, unsigned offset)
{
    if (!m_Mem)
    {
        // Every access would repeat the same line; the first one says it all.
        if (!m_UnmappedLogged.exchange(true, std::memory_order_relaxed))
        {
            m_Log.error("%s(): window 0x%08x is not mapped, offset 0x%x ignored (logged once)", function,
                        m_Base, offset);
        }
        return false;
    }
    // The subtraction comes after the range test so that nothing wraps: in a window of 0x1000,
    // offset 0xFFC leaves 4 bytes and passes, while 0x1000 leaves none and fails.
    if ((offset & 3U) != 0 || offset > m_Size || m_Size - offset < 4)
    {
        m_Log.error("%s(): offset 0x%x outside window 0x%08x of size 0x%x", function, offset, m_Base, m_Size);
        return false;
    }
    return true;
}

unsigned MemAdapter::Read(unsigned offset)
{
    if (!CheckAccess("Read", offset))
    {
        return 0;
    }
    return m_Mem->Read32(offset);
}

void MemAdapter::Write(unsigned offset, unsigned value)
{
    if (!CheckAccess("Write", offset))
    {
        return;
    }
    m_Mem->Write32(offset, value);
}

bool MemAdapter::IsValid() const
{
    return m_Mem != nullptr;
}

// Takes an absolute address; one below m_Base wraps to a large offset, which CheckAccess measures
// against the window.
unsigned MemAdapter::ReadPhysicalAddr(unsigned address)
{
    return Read(address - m_Base);
}

void MemAdapter::WritePhysicalAddr(unsigned address, unsigned value)
{
    Write(address - m_Base, value);
}
