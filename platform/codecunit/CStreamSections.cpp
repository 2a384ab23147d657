/*
 * Splits a coded Annex-B picture into flagged sections and copies them into stream buffers. Units
 * finds the start codes and has KindOf sort each unit by its header and by whether a slice came
 * before it. Cut turns the units into sections grouped in parcels, whose offsets still point into
 * the picture. Write takes one parcel with that same picture, copies the bytes and records the
 * sections anew with offsets into the buffer, so the picture must outlive both calls.
 */
#include "codecunit/CStreamSections.h"

#include <cstring>

#include "cmf/AnnexBReader.h"
#include "cmf/AvcNal.h"
#include "cmf/HevcNal.h"

namespace CodecUnit
{

namespace
{

enum class Kind_e
{
    CONFIG,  // before the first slice
    SLICE,
    FILLER,
    OTHER,
};

struct Unit_t
{
    size_t offset;  // of its start code
    size_t length;
    Kind_e kind;
};

// A unit too short for its header is judged by position alone, so no byte past its end is read.
// Filler is tested before position, so it stays filler even ahead of the first slice.
Kind_e KindOf(const uint8_t* header, size_t size, bool hevc, bool sliceSeen)
{
    if (size < (hevc ? Cmf::HevcNal::HEADER_SIZE : Cmf::AvcNal::HEADER_SIZE))
    {
        return sliceSeen ? Kind_e::OTHER : Kind_e::CONFIG;
    }
    bool slice = false;
    bool filler = false;
    if (hevc)
    {
        const Cmf::HevcNal nal(header[0], header[1]);
        slice = nal.IsSlice();
        filler = nal.GetType() == Cmf::HevcNal::TYPE_FILLER;
    }
    else
    {
        const Cmf::AvcNal nal(header[0]);
        slice = nal.IsSlice();
        filler = nal.GetType() == Cmf::AvcNal::TYPE_FILLER;
    }
    if (slice)
    {
        return Kind_e::SLICE;
    }
    if (filler)
    {
        return Kind_e::FILLER;
    }
    return sliceSeen ? Kind_e::OTHER : Kind_e::CONFIG;
}

// The units of the picture, each from its start code (with the zero byte of a four-byte one) to the
// next unit's.
std::vector<Unit_t> Units(const uint8_t* picture, size_t size, bool hevc)
{
    std::vector<size_t> starts;
    const uint8_t* end = picture + size;
    for (const uint8_t* code = Cmf::AnnexBReader::FindStartCode(picture, end); code != end;
         code = Cmf::AnnexBReader::FindStartCode(code + 3, end))
    {
        const size_t at = static_cast<size_t>(code - picture);
        // A zero ahead of the three-byte code is taken into the unit: for 00 00 00 01 at offset 0
        // the search gives 1 and the start becomes 0.
        starts.push_back(at > 0 && picture[at - 1] == 0 && (starts.empty() || at - 1 > starts.back()) ? at - 1
                                                                                                      : at);
    }
    std::vector<Unit_t> units;
    bool sliceSeen = false;
    for (size_t i = 0; i < starts.size(); ++i)
    {
        const size_t next = i + 1 < starts.size() ? starts[i + 1] : size;
        // The third byte tells the start code's length: 1 in 00 00 01, 0 in 00 00 00 01.
        const size_t header = starts[i] + (picture[starts[i] + 2] == 1 ? 3 : 4);
        const Kind_e kind = KindOf(picture + header, header < next ? next - header : 0, hevc, sliceSeen);
        sliceSeen = sliceSeen || kind == Kind_e::SLICE;
        units.push_back({starts[i], next - starts[i], kind});
    }
    return units;
}

}  // namespace

std::vector<CStreamSections::Parcel_t> CStreamSections::Cut(const uint8_t* picture, size_t size, bool hevc,
                                                            bool perSlice)
{
    // One parcel exists from the outset, so back() is valid and an empty picture still yields its
    // end-of-frame section.
    std::vector<Parcel_t> parcels(1);
    bool sliceInParcel = false;
    for (const Unit_t& unit : Units(picture, size, hevc))
    {
        Parcel_t& parcel = parcels.back();
        // Units lie back to back, so adding the length is enough to take in the next one.
        if (unit.kind == Kind_e::CONFIG && !parcel.empty() &&
            (parcel.back().uFlags & AL_SECTION_CONFIG_FLAG) != 0)
        {
            // The units before the first slice make one section.
            parcel.back().uLength += static_cast<uint32_t>(unit.length);
            continue;
        }
        // Example: after 40 bytes of configuration, slices of 100 and 60 bytes give a first parcel
        // with sections at 0 and 40, and a second with sections at 140 and, for the end of frame,
        // 200.
        if (unit.kind == Kind_e::SLICE && perSlice && sliceInParcel)
        {
            parcels.emplace_back();
            sliceInParcel = false;
        }
        sliceInParcel = sliceInParcel || unit.kind == Kind_e::SLICE;
        const uint32_t flags = unit.kind == Kind_e::CONFIG   ? AL_SECTION_CONFIG_FLAG
                               : unit.kind == Kind_e::FILLER ? AL_SECTION_APP_FILLER_FLAG
                                                             : 0;
        parcels.back().push_back(
            {static_cast<uint32_t>(unit.offset), static_cast<uint32_t>(unit.length), flags});
    }
    parcels.back().push_back({static_cast<uint32_t>(size), 0, AL_SECTION_END_FRAME_FLAG});
    return parcels;
}

bool CStreamSections::Write(const Parcel_t& parcel, const uint8_t* picture, AL_TBuffer* stream)
{
    auto* meta = static_cast<AL_TStreamMetaData*>(AL_Buffer_GetMetaData(stream, AL_META_TYPE_STREAM));
    if (meta == nullptr)
    {
        return false;
    }
    AL_StreamMetaData_ClearAllSections(meta);
    size_t total = 0;
    for (const AL_TStreamSection& section : parcel)
    {
        total += section.uLength;
    }
    // Checked before the copy, so a parcel that does not fit leaves the buffer's bytes as they
    // were.
    if (total > AL_Buffer_GetSize(stream) || parcel.size() > meta->uMaxNumSection)
    {
        return false;
    }
    uint8_t* out = AL_Buffer_GetData(stream);
    uint32_t at = 0;
    for (const AL_TStreamSection& section : parcel)
    {
        std::memcpy(out + at, picture + section.uOffset, section.uLength);
        if (AL_StreamMetaData_AddSection(meta, at, section.uLength, section.uFlags) < 0)
        {
            AL_StreamMetaData_ClearAllSections(meta);
            return false;
        }
        at += section.uLength;
    }
    return true;
}

}  // namespace CodecUnit
