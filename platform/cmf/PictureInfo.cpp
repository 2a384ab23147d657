/*
 * Answers questions about pixel formats from one constant table and turns a picture description
 * into a log line. FindPixelLayout looks up a row by format code; the chroma, bit depth and log
 * functions build on it and turn its null result into a neutral answer. GetPlanarPixelFormat goes
 * the other way and searches the rows by their properties. The table never changes at run time, so
 * these functions need no lock for it.
 */
#include "cmf/PictureInfo.h"

#include <array>
#include <cinttypes>
#include <cstdio>

#include "cmf/PixelLayout.h"

namespace Cmf
{

namespace
{

using Info = PictureInfo_t;

// Rows are found by their contents, so their order is free, but the count in the type must grow
// with each row added, or the table does not compile.
constexpr std::array<PixelLayout_t, 13> PIXEL_LAYOUTS{{
    {Info::PIXEL_FORMAT_I420, "I420", nullptr, Info::CHROMA_FORMAT_420, 8, 3, 1, false},
    {Info::PIXEL_FORMAT_I0AL, "I0AL", nullptr, Info::CHROMA_FORMAT_420, 10, 3, 2, false},
    {Info::PIXEL_FORMAT_I422, "I422", nullptr, Info::CHROMA_FORMAT_422, 8, 3, 1, false},
    {Info::PIXEL_FORMAT_I2AL, "I2AL", nullptr, Info::CHROMA_FORMAT_422, 10, 3, 2, false},
    {Info::PIXEL_FORMAT_I444, "I444", nullptr, Info::CHROMA_FORMAT_444, 8, 3, 1, false},
    {Info::PIXEL_FORMAT_NV12, "NV12", nullptr, Info::CHROMA_FORMAT_420, 8, 2, 1, false},
    {Info::PIXEL_FORMAT_P010, "P010", "XV15", Info::CHROMA_FORMAT_420, 10, 2, 2, false},
    {Info::PIXEL_FORMAT_NV16, "NV16", nullptr, Info::CHROMA_FORMAT_422, 8, 2, 1, false},
    {Info::PIXEL_FORMAT_P210, "P210", "XV20", Info::CHROMA_FORMAT_422, 10, 2, 2, false},
    {Info::PIXEL_FORMAT_YUY2, "YUY2", nullptr, Info::CHROMA_FORMAT_422, 8, 1, 1, false},
    {Info::PIXEL_FORMAT_Y210, "Y210", nullptr, Info::CHROMA_FORMAT_422, 10, 1, 2, false},
    {Info::PIXEL_FORMAT_RGBP, "GBRP", nullptr, Info::CHROMA_FORMAT_UNKNOWN, 8, 3, 1, true},
    {Info::PIXEL_FORMAT_RGB24, "RGB24", nullptr, Info::CHROMA_FORMAT_UNKNOWN, 8, 1, 1, true},
}};

const char* ScanTypeName(Info::ScanType_e scan)
{
    switch (scan)
    {
        case Info::SCAN_TYPE_PROGRESSIVE:
            return "progressive";
        case Info::SCAN_TYPE_PROGRESSIVE_SEGMENTED:
            return "psf";
        case Info::SCAN_TYPE_INTERLACED:
            return "interlaced";
        // Covers SCAN_TYPE_UNKNOWN and also codes outside the enumeration.
        default:
            return "scan unknown";
    }
}

}  // namespace

// The result points into the constant table, so it stays valid for the whole run and the caller
// does not free it.
const PixelLayout_t* FindPixelLayout(PictureInfo_t::PixelFormat_e format)
{
    for (const PixelLayout_t& layout : PIXEL_LAYOUTS)
    {
        if (layout.format == format)
        {
            return &layout;
        }
    }
    return nullptr;
}

std::string GetPictureInfoString(const PictureInfo_t& info)
{
    std::string format;
    const PixelLayout_t* layout = FindPixelLayout(info.pixelFormat.format);
    if (layout == nullptr)
    {
        // A code without a row is logged by its number, for example "format 4"; the packed flag is
        // not shown then.
        format = info.pixelFormat.format == Info::PIXEL_FORMAT_NONE
                     ? "no format"
                     : "format " + std::to_string(static_cast<int>(info.pixelFormat.format));
    }
    else if (info.pixelFormat.packed)
    {
        // A planar format has no packed layout of the codec unit: say so rather than guess.
        format = layout->packedName != nullptr ? layout->packedName : std::string(layout->name) + " packed";
    }
    else
    {
        format = layout->name;
    }
    // The longest possible line, with 20-digit sizes and rates and a negative format code, takes
    // 144 characters, so it fits.
    char text[160];
    std::snprintf(text, sizeof(text), "%" PRIu64 "x%" PRIu64 " %" PRIu64 "/%" PRIu64 "fps sar %u:%u %s %s",
                  info.width, info.height, info.frameRateNum, info.frameRateDen, info.sampleAspectNum,
                  info.sampleAspectDen, format.c_str(), ScanTypeName(info.scanType));
    return text;
}

PictureInfo_t::ChromaFormat_e GetPictureChroma(PictureInfo_t::PixelFormat_e format)
{
    const PixelLayout_t* layout = FindPixelLayout(format);
    return layout != nullptr ? layout->chroma : Info::CHROMA_FORMAT_UNKNOWN;
}

// The packed flag plays no part: packing changes how samples are stored, not how chroma is
// subsampled. P010 and its packed form XV15 are both 4:2:0.
PictureInfo_t::ChromaFormat_e GetPictureChroma(const PictureInfo_t::PixelFormat_t& format)
{
    return GetPictureChroma(format.format);
}

uint32_t GetPictureBitDepth(PictureInfo_t::PixelFormat_e format)
{
    const PixelLayout_t* layout = FindPixelLayout(format);
    return layout != nullptr ? layout->bitDepth : 0;
}

uint32_t GetPictureBitDepth(const PictureInfo_t::PixelFormat_t& format)
{
    return GetPictureBitDepth(format.format);
}

PictureInfo_t::PixelFormat_e GetPlanarPixelFormat(PictureInfo_t::ChromaFormat_e chroma, uint32_t bitDepth)
{
    for (const PixelLayout_t& layout : PIXEL_LAYOUTS)
    {
        // 4:2:0 at 10 bits matches both I0AL and P010; asking for three planes picks I0AL. The rgb
        // test keeps an unknown chroma at 8 bits from matching RGBP, which has three planes too.
        if (!layout.rgb && layout.planes == 3 && layout.chroma == chroma && layout.bitDepth == bitDepth)
        {
            return layout.format;
        }
    }
    return Info::PIXEL_FORMAT_NONE;
}

}  // namespace Cmf
