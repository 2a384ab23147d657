#pragma once
// The media framework's description of a picture: size, frame rate, sample aspect ratio,
// pixel format and scan type. The format model translates its own enumerations to and from
// these codes, the coders carry it with every picture and every coded stream. The numbers are
// the framework's; they are fixed because the system passes them through unchanged.
//
// A value type. It has a virtual destructor because a hardware picture's description derives
// from it and is recognised by its dynamic type (a Picture holds its description through a
// shared pointer to this base). Comparison compares the fields of this base only.

#include <cstdint>
#include <string>

namespace Cmf
{

struct PictureInfo_t
{
    // Sample layout of a picture. Codes the framework knows but no part of this system
    // produces or reads are not named (1, 4); they have no chroma format and no bit depth.
    // The RGB codes have no chroma format either (no chroma is subsampled); their depth is 8.
    enum PixelFormat_e : int32_t
    {
        PIXEL_FORMAT_NONE = -1,
        PIXEL_FORMAT_I420 = 0,    // 4:2:0 8-bit planar
        PIXEL_FORMAT_I0AL = 2,    // 4:2:0 10-bit planar, one sample in 16 bits
        PIXEL_FORMAT_I422 = 3,    // 4:2:2 8-bit planar
        PIXEL_FORMAT_I2AL = 5,    // 4:2:2 10-bit planar, one sample in 16 bits
        PIXEL_FORMAT_I444 = 6,    // 4:4:4 8-bit planar
        PIXEL_FORMAT_RGBP = 7,    // RGB 8-bit planar, FFmpeg's plane order G, B, R
        PIXEL_FORMAT_NV12 = 8,    // 4:2:0 8-bit semi-planar
        PIXEL_FORMAT_P010 = 9,    // 4:2:0 10-bit semi-planar (XV15 when packed)
        PIXEL_FORMAT_NV16 = 10,   // 4:2:2 8-bit semi-planar
        PIXEL_FORMAT_P210 = 11,   // 4:2:2 10-bit semi-planar (XV20 when packed)
        PIXEL_FORMAT_YUY2 = 12,   // 4:2:2 8-bit, Y0 U Y1 V interleaved in one plane
        PIXEL_FORMAT_Y210 = 13,   // 4:2:2 10-bit, interleaved like YUY2 with 16-bit samples
        PIXEL_FORMAT_RGB24 = 14,  // RGB 8-bit, R G B interleaved in one plane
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
    // samples three to a 32-bit word, in a codec-unit buffer) rather than an ordinary memory
    // picture.
    struct PixelFormat_t
    {
        PixelFormat_e format = PIXEL_FORMAT_NONE;
        bool packed = false;

        bool operator==(const PixelFormat_t&) const = default;
    };

    PictureInfo_t() = default;
    PictureInfo_t(const PictureInfo_t&) = default;
    PictureInfo_t(PictureInfo_t&&) = default;
    PictureInfo_t& operator=(const PictureInfo_t&) = default;
    PictureInfo_t& operator=(PictureInfo_t&&) = default;
    virtual ~PictureInfo_t() = default;

    uint64_t width = 0;
    uint64_t height = 0;
    // Frames per second as a ratio; 0/1 when unknown.
    uint64_t frameRateNum = 0;
    uint64_t frameRateDen = 1;
    // Sample (pixel) aspect ratio; square pixels unless a stream says otherwise.
    uint32_t sampleAspectNum = 1;
    uint32_t sampleAspectDen = 1;
    PixelFormat_t pixelFormat;
    ScanType_e scanType = SCAN_TYPE_UNKNOWN;

    bool operator==(const PictureInfo_t&) const = default;
};

// One line for logs, for example "1920x1080 60000/1001fps sar 1:1 NV16 progressive".
std::string GetPictureInfoString(const PictureInfo_t& info);

// The chroma format of a pixel format; CHROMA_FORMAT_UNKNOWN for codes without one.
PictureInfo_t::ChromaFormat_e GetPictureChroma(PictureInfo_t::PixelFormat_e format);
PictureInfo_t::ChromaFormat_e GetPictureChroma(const PictureInfo_t::PixelFormat_t& format);

// Bits per sample of a pixel format (8 or 10); 0 for codes without one.
uint32_t GetPictureBitDepth(PictureInfo_t::PixelFormat_e format);
uint32_t GetPictureBitDepth(const PictureInfo_t::PixelFormat_t& format);

// The planar memory format of a chroma format and bit depth (I420, I0AL, I422, I2AL, I444);
// PIXEL_FORMAT_NONE when the framework names none.
PictureInfo_t::PixelFormat_e GetPlanarPixelFormat(PictureInfo_t::ChromaFormat_e chroma, uint32_t bitDepth);

}  // namespace Cmf
