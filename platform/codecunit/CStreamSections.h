#pragma once
// How a coded picture (an Annex-B access unit from the codec) is laid out in the codec unit's
// stream buffers: its sections and, with per-slice output, the parcels (one stream buffer and one
// callback each) they go out in. Internal to the codec unit library.
//
// Sections: the units before the first slice (access-unit delimiter, parameter sets, prefix SEI)
// make one section with AL_SECTION_CONFIG_FLAG; then one section per unit (a slice, filler data
// with AL_SECTION_APP_FILLER_FLAG, a suffix SEI); last an empty section with
// AL_SECTION_END_FRAME_FLAG. A section holds its unit's start code. Per slice, a parcel holds one
// slice and the units after it up to the next slice; the first parcel also holds the configuration
// section, the last the end-of-frame section. Stateless; any thread.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "codecunit/AlBuffer.h"

namespace CodecUnit
{

class CStreamSections
{
public:
    // Sections of one parcel, with offsets into the coded picture.
    using Parcel_t = std::vector<AL_TStreamSection>;

    CStreamSections() = delete;

    static std::vector<Parcel_t> Cut(const uint8_t* picture, size_t size, bool hevc, bool perSlice);

    // Copies the parcel's bytes to the start of the stream buffer, one after the other, and lists
    // its sections in the buffer's stream metadata (offsets into the buffer). False, with the
    // buffer's section list left empty, when the bytes or the sections do not fit.
    [[nodiscard]] static bool Write(const Parcel_t& parcel, const uint8_t* picture, AL_TBuffer* stream);
};

}  // namespace CodecUnit
