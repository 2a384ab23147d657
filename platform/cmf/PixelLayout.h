#pragma once
// What the framework knows of each pixel format it names: the FourCC names used in logs, the
// chroma format and bit depth, and how an ordinary memory picture of the format lays out its
// planes. One table serves the description strings, the chroma and depth queries and the
// allocation of pictures. Internal to the media framework.

#include <cstdint>

#include "cmf/PictureInfo.h"

namespace Cmf
{

struct PixelLayout_t
{
    PictureInfo_t::PixelFormat_e format;
    const char* name;        // FourCC of the memory layout
    const char* packedName;  // FourCC of the codec unit's packed layout; nullptr when it has none
    PictureInfo_t::ChromaFormat_e chroma;
    uint32_t bitDepth;
    uint32_t planes;          // 1 interleaved (Y U Y V), 2 semi-planar (Y, UV), 3 planar (Y, U, V)
    uint32_t bytesPerSample;  // in memory: 1 for 8-bit, 2 for 10-bit samples
    bool rgb;                 // three full-size components (R G B interleaved, or three planes)
};

// The layout of a named format; nullptr for PIXEL_FORMAT_NONE and codes the framework does not
// describe.
const PixelLayout_t* FindPixelLayout(PictureInfo_t::PixelFormat_e format);

}  // namespace Cmf
