#pragma once
// The media framework's description of a picture, as far as the system exchanges it with the
// framework: the format model translates its own enumerations to and from these codes, the
// codec-unit coders carry it with every picture. The numbers are the framework's; they are
// fixed because the system passes them through unchanged.

#include <cstdint>

namespace Cmf
{

struct PictureInfo_t
{
    // Sample layout of a picture. Codes not named here exist in the framework but the system
    // never produces them.
    enum PixelFormat_e : int32_t
    {
        PIXEL_FORMAT_NONE = -1,
        PIXEL_FORMAT_I420 = 0,   // 4:2:0 8-bit planar
        PIXEL_FORMAT_I0AL = 2,   // 4:2:0 10-bit planar
        PIXEL_FORMAT_I422 = 3,   // 4:2:2 8-bit planar
        PIXEL_FORMAT_I2AL = 5,   // 4:2:2 10-bit planar
        PIXEL_FORMAT_NV12 = 8,   // 4:2:0 8-bit semi-planar
        PIXEL_FORMAT_P010 = 9,   // 4:2:0 10-bit semi-planar (XV15 when packed)
        PIXEL_FORMAT_NV16 = 10,  // 4:2:2 8-bit semi-planar
        PIXEL_FORMAT_P210 = 11,  // 4:2:2 10-bit semi-planar (XV20 when packed)
    };

    enum ChromaFormat_e : int32_t
    {
        CHROMA_FORMAT_UNKNOWN = 0,
        CHROMA_FORMAT_420 = 1,
        CHROMA_FORMAT_422 = 2,
        CHROMA_FORMAT_444 = 3,
    };

    // Two progressive codes exist in the framework (frame and progressive segmented frame);
    // the system treats both as progressive.
    enum ScanType_e : int32_t
    {
        SCAN_TYPE_UNKNOWN = 0,
        SCAN_TYPE_PROGRESSIVE = 1,
        SCAN_TYPE_PROGRESSIVE_SEGMENTED = 2,
        SCAN_TYPE_INTERLACED = 3,
    };

    // The format code and whether the samples are the codec unit's packed layout (10-bit
    // samples three to a 32-bit word) rather than an ordinary memory picture.
    struct PixelFormat_t
    {
        PixelFormat_e format = PIXEL_FORMAT_NONE;
        bool packed = false;

        bool operator==(const PixelFormat_t&) const = default;
    };

    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t frameRateNum = 0;
    uint32_t frameRateDen = 1;
    PixelFormat_t pixelFormat;
    ScanType_e scanType = SCAN_TYPE_UNKNOWN;

    bool operator==(const PictureInfo_t&) const = default;
};

}  // namespace Cmf
