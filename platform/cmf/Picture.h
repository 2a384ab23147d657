#pragma once
// One picture: a shared description, a presentation time and up to three channels (planes) of
// bytes with their line sizes. Copies share the description and the channel bytes, so handing a
// picture on never copies pixels.
//
// Where the bytes live:
// - allocated by the picture: an ordinary memory format (packed flag clear) whose layout the
//   framework knows gets zeroed channels laid out as PixelLayout says (lines not padded);
// - lent or owned by the caller: the form with explicit channels takes slices as they are, for
//   example views of a mapped frame buffer that its owner keeps alive;
// - none: a codec-unit (packed) description never gets memory here, its planes live in the
//   codec unit's buffer that the derived description refers to.
// An empty picture (default-constructed) has no description and no channels.
// A value type: one picture is not shared between threads while one of them changes it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "cmf/Pcr.h"
#include "cmf/PictureInfo.h"
#include "xp/CSlice.h"

namespace Cmf
{

class Picture
{
public:
    static constexpr size_t MAX_CHANNELS = 3;
    // Larger pictures are described but never allocated (one log line).
    static constexpr uint64_t MAX_ALLOCATED_DIMENSION = 32768;

    using Channel_t = XP::CSlice<unsigned char>;

    Picture() = default;
    // With allocate set, an ordinary memory format gets zeroed channels (see above).
    Picture(std::shared_ptr<PictureInfo_t> info, Pcr pts, bool allocate = true);
    // Channels and line sizes as given; unused channels are empty slices with line size 0.
    Picture(std::shared_ptr<PictureInfo_t> info, Pcr pts, const std::array<Channel_t, MAX_CHANNELS>& channels,
            const std::array<uint32_t, MAX_CHANNELS>& lineSizes);
    // A copy that shares nothing of what the flags name: copyInfo gives it a description of its
    // own (the base fields: a hardware description's buffer is not taken along), copyChannels
    // bytes of its own (so a frame buffer the source views may be written
    // again while the copy is used). With both false it is the ordinary, sharing copy.
    Picture(const Picture& other, bool copyInfo, bool copyChannels);
    Picture(const Picture&) = default;
    Picture(Picture&&) = default;
    Picture& operator=(const Picture&) = default;
    Picture& operator=(Picture&&) = default;

    bool IsEmpty() const { return m_Info == nullptr; }
    // The shared description; null for an empty picture.
    const std::shared_ptr<PictureInfo_t>& GetInfo() const { return m_Info; }

    const Pcr& GetPts() const { return m_Pts; }
    void SetPts(const Pcr& pts) { m_Pts = pts; }

    // Channels with bytes, counted from channel 0.
    size_t GetChannelCount() const;
    // index below MAX_CHANNELS; a channel beyond the format's planes is an empty slice.
    const Channel_t& GetChannel(size_t index) const { return m_Channels.at(index); }
    Channel_t& GetChannel(size_t index) { return m_Channels.at(index); }
    size_t GetChannelSize(size_t index) const { return m_Channels.at(index).GetLength(); }
    uint32_t GetLineSize(size_t index) const { return m_LineSizes.at(index); }

private:
    void Allocate();

    std::shared_ptr<PictureInfo_t> m_Info;
    Pcr m_Pts;
    std::array<Channel_t, MAX_CHANNELS> m_Channels;
    std::array<uint32_t, MAX_CHANNELS> m_LineSizes{};
};

}  // namespace Cmf
