/*
 * Prints all of the HDR10 metadata on one line, including values whose valid flag is false,
 * because equality compares those too.
 */
#include "formats/Hdr10Meta.h"

#include <ostream>

void PrintTo(const Hdr10Meta_t& meta, std::ostream* os)
{
    // Coordinates are 16-bit integers, so the stream prints numbers, not characters.
    const auto point = [os](const Hdr10Meta_t::Chromaticity_t& c) { *os << "(" << c.x << "," << c.y << ")"; };
    *os << "{mastering " << (meta.masteringDisplayValid ? "valid" : "invalid") << ": primaries ";
    for (const auto& primary : meta.displayPrimaries)
    {
        point(primary);
    }
    *os << " white ";
    point(meta.whitePoint);
    *os << " luminance " << meta.minDisplayMasteringLuminance << ".." << meta.maxDisplayMasteringLuminance
        << "; light level " << (meta.contentLightLevelValid ? "valid" : "invalid") << ": MaxCLL "
        << meta.maxContentLightLevel << " MaxFALL " << meta.maxPicAverageLightLevel << "}";
}
