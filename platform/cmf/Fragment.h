#pragma once
// A piece of a coded byte stream as it travels between a ring, a coder and a recogniser: the
// bytes, the time stamp of the stream it belongs to (invalid when the producer has none for
// this piece) and a marker the producer may set (for example at the end of a coded unit); the
// framework does not interpret the marker.
//
// The bytes are a slice: an owning one, or a view of a buffer the producer lends only for the
// length of the call that hands the fragment over. A consumer that keeps the bytes beyond that
// call keeps a Clone of the slice. A value type.

#include <cstddef>
#include <utility>

#include "cmf/Pcr.h"
#include "xp/CSlice.h"

namespace Cmf
{

class Fragment
{
public:
    Fragment() = default;
    Fragment(XP::CSlice<unsigned char> data, Pcr pts, bool marker)
        : m_Data(std::move(data)), m_Pts(pts), m_Marker(marker)
    {
    }

    const unsigned char* GetData() const { return m_Data.GetData(); }
    size_t GetSize() const { return m_Data.GetLength(); }
    const XP::CSlice<unsigned char>& GetSlice() const { return m_Data; }
    const Pcr& GetPts() const { return m_Pts; }
    bool GetMarker() const { return m_Marker; }

private:
    XP::CSlice<unsigned char> m_Data;
    Pcr m_Pts;
    bool m_Marker = false;
};

}  // namespace Cmf
