#pragma once
// The static checks of an EDID image that the unit's EDID library can program: one or two
// 128-byte blocks, the fixed eight-byte header, an extension count that matches the size (0 for
// one block, 1 for two) and a valid checksum in every block. Shared by the EDID library and by
// the NMOS node, which takes base EDIDs from any NMOS client and stores only images the library
// will accept.
//
// What never happens: a check reads past the end of its argument, whatever the image's bytes
// claim. Pure functions of their argument, callable from any thread.
#include <cstddef>

#include "xp/CSlice.h"

namespace Cmf
{

class EdidImage
{
public:
    static constexpr size_t BLOCK_SIZE = 128;
    static constexpr size_t MAX_SIZE = 2 * BLOCK_SIZE;

    [[nodiscard]] static bool IsBlockSizeValid(unsigned long size);
    [[nodiscard]] static bool IsHeaderValid(const XP::CSlice<unsigned char>& image);
    // The extension count (byte 126) is 0 for a 128-byte image and 1 for a 256-byte one.
    [[nodiscard]] static bool IsExtensionCountValid(const XP::CSlice<unsigned char>& image);
    // The checksum byte that seals the block ending at end - 1, summed over first .. end - 2
    // (never past the image). Logs it at debug level.
    [[nodiscard]] static unsigned char CalculateCheckSum(const XP::CSlice<unsigned char>& image,
                                                         unsigned long first, unsigned long end);
    // Every block's checksum; the extension's is not summed when the base block's fails.
    [[nodiscard]] static bool IsCheckSumValid(const XP::CSlice<unsigned char>& image);
    // Header, extension count and checksums, in that order.
    [[nodiscard]] static bool IsValid(const XP::CSlice<unsigned char>& image);
};

}  // namespace Cmf
