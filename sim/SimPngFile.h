#pragma once
// Saves an RGB picture as a PNG file (8-bit truecolour, no interlace) on the host, where a person
// or a test looks at what a model shows.
//
// The file is made beside its final name under a fresh unique name (created exclusively, never
// through a link) and renamed over the final name once whole: a link planted at the final name is
// replaced, never followed, and a reader never sees half a file. A failure leaves no temporary
// file behind.
//
// Stateless; callable from any thread.

#include <cstdint>
#include <string>
#include <vector>

class SimPngFile
{
public:
    // rgb: width x height pixels, top row first, 3 bytes each. False with the reason when the
    // path is not absolute, the size is 0 or the buffer too short, or the file cannot be made.
    [[nodiscard]] static bool Write(const std::string& hostPath, uint32_t width, uint32_t height,
                                    const std::vector<uint8_t>& rgb, std::string& error);

    // The PNG bytes of the picture (empty when the size is 0 or the buffer too short).
    static std::vector<uint8_t> Encode(uint32_t width, uint32_t height, const std::vector<uint8_t>& rgb);
};
