#pragma once
// HDR10 static metadata (mastering display colour volume and content light level) as it
// travels from the decoders to the HDR controller and from there to the encoders. Values are
// carried exactly as the producer delivered them. Every holder keeps its own copy and compares
// it with a new one to decide whether anything changed, so the comparison covers every member,
// also members whose valid flag is false.

#include <array>
#include <cstdint>
#include <iosfwd>

struct Hdr10Meta_t
{
    struct Chromaticity_t
    {
        uint16_t x = 0;
        uint16_t y = 0;

        bool operator==(const Chromaticity_t&) const = default;
    };

    bool masteringDisplayValid = false;
    // In the order of the H.265 mastering display colour volume SEI.
    std::array<Chromaticity_t, 3> displayPrimaries{};
    Chromaticity_t whitePoint;
    uint32_t minDisplayMasteringLuminance = 0;
    uint32_t maxDisplayMasteringLuminance = 0;
    bool contentLightLevelValid = false;
    uint16_t maxContentLightLevel = 0;     // MaxCLL
    uint16_t maxPicAverageLightLevel = 0;  // MaxFALL

    bool operator==(const Hdr10Meta_t&) const = default;
    bool operator!=(const Hdr10Meta_t& other) const { return !(*this == other); }

    // Every member, flags included, for test failures.
    friend void PrintTo(const Hdr10Meta_t& meta, std::ostream* os);
};
