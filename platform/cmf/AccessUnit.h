#pragma once
// One coded access unit (all the coded data of one picture): its bytes, its presentation time
// and its decoding time (each invalid when unknown). Copies share the bytes. A value type.

#include <cstddef>
#include <utility>

#include "cmf/Pcr.h"
#include "xp/CSlice.h"

namespace Cmf
{

class AccessUnit
{
public:
    AccessUnit() = default;
    AccessUnit(XP::CSlice<unsigned char> data, Pcr pts, Pcr dts)
        : m_Data(std::move(data)), m_Pts(pts), m_Dts(dts)
    {
    }

    const unsigned char* GetData() const { return m_Data.GetData(); }
    size_t GetSize() const { return m_Data.GetLength(); }
    const XP::CSlice<unsigned char>& GetSlice() const { return m_Data; }
    const Pcr& GetPts() const { return m_Pts; }
    const Pcr& GetDts() const { return m_Dts; }

private:
    XP::CSlice<unsigned char> m_Data;
    Pcr m_Pts;
    Pcr m_Dts;
};

}  // namespace Cmf
