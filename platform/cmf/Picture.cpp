/*
 * Holds a picture's description, time stamp and channel memory, and works out how much memory each
 * plane needs. A picture either allocates its own channels from the pixel layout, takes channels
 * handed to it, or starts as a copy of another picture. Allocation that is not possible leaves the
 * channels empty instead of failing, so callers look at the channel count.
 */
#include "cmf/Picture.h"

#include <cinttypes>
#include <utility>

#include <log4cpp/Category.hh>

#include "cmf/PixelLayout.h"

namespace Cmf
{

namespace
{

log4cpp::Category& PictureLog()
{
    static log4cpp::Category& log = log4cpp::Category::getInstance("qvl.cmf.Picture");
    return log;
}

// With shift 1, 1919 becomes 960, so an odd last column or line still gets its chroma sample;
// shift 0 returns the value unchanged.
uint64_t DivideRoundingUp(uint64_t value, unsigned shift)
{
    return (value + (uint64_t{1} << shift) - 1) >> shift;
}

}  // namespace

Picture::Picture(std::shared_ptr<PictureInfo_t> info, Pcr pts, bool allocate)
    : m_Info(std::move(info)), m_Pts(pts)
{
    // Packed formats get no memory even when it is asked for.
    if (allocate && m_Info != nullptr && !m_Info->pixelFormat.packed)
    {
        Allocate();
    }
}

Picture::Picture(std::shared_ptr<PictureInfo_t> info, Pcr pts,
                 const std::array<Channel_t, MAX_CHANNELS>& channels,
                 const std::array<uint32_t, MAX_CHANNELS>& lineSizes)
    : m_Info(std::move(info)), m_Pts(pts), m_Channels(channels), m_LineSizes(lineSizes)
{
}

// Begins as a plain copy; each flag then replaces one part of it, the description by a new object
// or the channels by clones.
Picture::Picture(const Picture& other, bool copyInfo, bool copyChannels) : Picture(other)
{
    if (copyInfo && m_Info != nullptr)
    {
        // The base fields only: a derived (hardware) description names a buffer this copy does
        // not hold.
        m_Info = std::make_shared<PictureInfo_t>(static_cast<const PictureInfo_t&>(*other.m_Info));
    }
    if (copyChannels)
    {
        for (Channel_t& channel : m_Channels)
        {
            channel = channel.Clone();
        }
    }
}

// Counts up to the first empty channel, so a filled one behind a gap is not seen.
size_t Picture::GetChannelCount() const
{
    size_t count = 0;
    while (count < MAX_CHANNELS && !m_Channels[count].IsEmpty())
    {
        ++count;
    }
    return count;
}

void Picture::Allocate()
{
    const PixelLayout_t* layout = FindPixelLayout(m_Info->pixelFormat.format);
    if (layout == nullptr || m_Info->width == 0 || m_Info->height == 0)
    {
        return;
    }
    // Tested before the sizes are multiplied and the line size is narrowed to 32 bits.
    if (m_Info->width > MAX_ALLOCATED_DIMENSION || m_Info->height > MAX_ALLOCATED_DIMENSION)
    {
        PictureLog().error("Allocate(): %" PRIu64 "x%" PRIu64 " is larger than %" PRIu64
                           " in one dimension, no memory given",
                           m_Info->width, m_Info->height, MAX_ALLOCATED_DIMENSION);
        return;
    }
    // RGB has three full-size components, like 4:4:4.
    const unsigned shiftX = layout->rgb || layout->chroma == PictureInfo_t::CHROMA_FORMAT_444 ? 0 : 1;
    // Only 4:2:0 halves the number of chroma lines.
    const unsigned shiftY = layout->chroma == PictureInfo_t::CHROMA_FORMAT_420 ? 1 : 0;
    const uint64_t width = m_Info->width;
    const uint64_t height = m_Info->height;
    const uint64_t chromaWidth = DivideRoundingUp(width, shiftX);
    const uint64_t chromaHeight = DivideRoundingUp(height, shiftY);
    const uint64_t sample = layout->bytesPerSample;

    // Lines follow each other without padding, so a plane takes exactly line size times lines.
    auto give = [this](size_t index, uint64_t lineSize, uint64_t lines)
    {
        m_LineSizes[index] = static_cast<uint32_t>(lineSize);
        m_Channels[index] = Channel_t(static_cast<size_t>(lineSize * lines));
    };
    switch (layout->planes)
    {
        case 1:
            // RGB: three samples per pixel. YUV: two pixels share one U and one V sample, four
            // samples per pixel pair.
            give(0, layout->rgb ? 3 * width * sample : 4 * chromaWidth * sample, height);
            break;
        // The second plane carries both chroma components, hence twice the chroma width: 1280
        // pixels in 4:2:0 with two-byte samples need 2560 bytes per line in either plane.
        case 2:
            give(0, width * sample, height);
            give(1, 2 * chromaWidth * sample, chromaHeight);
            break;
        // 1920x1080 in 4:2:0 with one-byte samples takes 2,073,600 bytes for the first plane and
        // 518,400 for each of the others.
        default:
            give(0, width * sample, height);
            give(1, chromaWidth * sample, chromaHeight);
            give(2, chromaWidth * sample, chromaHeight);
            break;
    }
}

}  // namespace Cmf
