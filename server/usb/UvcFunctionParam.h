#pragma once
// The configuration of one UVC gadget function as the relay uses it: its formats with their
// frames and discrete intervals, and its two interface numbers. Plain values, copied freely.

#include <cstdint>
#include <vector>

// One frame of a format: index from 1, as in the function's descriptors; intervals in 100 ns
// units, in the function's order.
struct UvcStreamFrameInfo_t
{
    uint32_t index = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint32_t> intervals;

    bool operator==(const UvcStreamFrameInfo_t&) const = default;
};

// One format: index from 1 and its V4L2 pixel format (FourCC).
struct UvcStreamFormatInfo_t
{
    uint32_t index = 0;
    uint32_t fcc = 0;
    std::vector<UvcStreamFrameInfo_t> frames;

    bool operator==(const UvcStreamFormatInfo_t&) const = default;
};

struct UvcFunctionParam_t
{
    std::vector<UvcStreamFormatInfo_t> formats;
    uint32_t controlInterface = 0;
    uint32_t streamingInterface = 0;

    bool operator==(const UvcFunctionParam_t&) const = default;
};
