#include "drivers/FpgaMemAdapter.h"

#include <mutex>

FpgaMemAdapter& FpgaMemAdapter::Instance()
{
    static FpgaMemAdapter instance;
    return instance;
}

XP::CMutex& FpgaMemAdapter::SequenceLock(unsigned selectOffset)
{
    // Serialises the lookup only; a lock, once made, stays at its address for the process.
    static std::mutex tableLock;
    static std::map<unsigned, XP::CMutex> locks;
    std::lock_guard<std::mutex> guard(tableLock);
    return locks.try_emplace(selectOffset, "FpgaMemAdapter.sequence").first->second;
}

FpgaMemAdapter::FpgaMemAdapter() : MemAdapter(FPGA_BASE, FPGA_SIZE), m_Mutex("FpgaMemAdapter") {}

FpgaMemAdapter::~FpgaMemAdapter() = default;

unsigned FpgaMemAdapter::Read(unsigned offset)
{
    XP::CMutex::CLock lock(m_Mutex);
    return MemAdapter::Read(offset);
}

void FpgaMemAdapter::Write(unsigned offset, unsigned value)
{
    XP::CMutex::CLock lock(m_Mutex);
    MemAdapter::Write(offset, value);
}

bool FpgaMemAdapter::IsValid() const
{
    return MemAdapter::IsValid();
}

unsigned FpgaMemAdapter::ReadPhysicalAddr(unsigned address)
{
    XP::CMutex::CLock lock(m_Mutex);
    return MemAdapter::ReadPhysicalAddr(address);
}

void FpgaMemAdapter::WritePhysicalAddr(unsigned address, unsigned value)
{
    XP::CMutex::CLock lock(m_Mutex);
    MemAdapter::WritePhysicalAddr(address, value);
}

void FpgaMemAdapter::WriteBitField(unsigned offset, unsigned bit, bool set)
{
    XP::CMutex::CLock lock(m_Mutex);
    if (bit > 31)
    {
        return;
    }
    unsigned value = Read(offset);
    if (set)
    {
        value |= 1U << bit;
    }
    else
    {
        value &= ~(1U << bit);
    }
    Write(offset, value);
}

void FpgaMemAdapter::RegisterCommonSwitchReg(unsigned offset, const std::string& owner, bool level)
{
    // The owner tables are shared by owners on different threads (the input controller on
    // the main schedule, the scaler on its own): change them under the window lock.
    XP::CMutex::CLock lock(m_Mutex);
    m_CommonSwitchOwners[offset].emplace(owner, false);
    m_CommonSwitchLevel[offset] = level;
}

void FpgaMemAdapter::WriteCommonSwitchReg(unsigned offset, const std::string& owner, bool flag)
{
    // One holding of the lock from the flag update to the register write, so the register
    // always ends up derived from the last flags of all owners.
    XP::CMutex::CLock lock(m_Mutex);
    auto owners = m_CommonSwitchOwners.find(offset);
    if (owners == m_CommonSwitchOwners.end())
    {
        return;
    }
    auto self = owners->second.find(owner);
    if (self != owners->second.end())
    {
        self->second = flag;
    }
    auto levelEntry = m_CommonSwitchLevel.find(offset);
    const bool level = levelEntry != m_CommonSwitchLevel.end() && levelEntry->second;
    for (const auto& [name, ownerFlag] : owners->second)
    {
        if (ownerFlag != level)
        {
            Write(offset, ownerFlag ? 1U : 0U);
            return;
        }
    }
    Write(offset, level ? 1U : 0U);
}
