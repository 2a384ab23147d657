#pragma once
// A still picture in packed 4:2:2 (luma 0, first chroma, luma 1, second chroma: ffmpeg's
// -pix_fmt yuyv422), video-range BT.709, as the board's models hold the pictures of its input and
// of the JPEG XS decoder core, and the conversion of video-range BT.709 samples to the RGB a
// display shows.
//
// A plain value class: not thread-safe, the owner serialises.

#include <cstdint>
#include <string>
#include <vector>

class SimYuyvPicture
{
public:
    uint32_t width = 0;  // even
    uint32_t height = 0;
    std::vector<uint8_t> bytes;  // width x height x 2, top row first

    // The first width x height x 2 bytes of the host file; false with the reason when the size is
    // 0 or odd, or the file is shorter.
    [[nodiscard]] static bool Load(const std::string& hostPath, uint32_t width, uint32_t height,
                                   SimYuyvPicture& picture, std::string& error);

    // Full-range RGB of the video-range BT.709 sample triple, into rgb[0..2].
    static void Bt709ToRgb(int y, int cb, int cr, uint8_t* rgb);

    // The picture over a frame of frameWidth x frameHeight RGB pixels (3 bytes each, top row
    // first), each frame pixel the nearest picture pixel. Nothing is drawn while the picture is
    // empty.
    void DrawRgb(uint32_t frameWidth, uint32_t frameHeight, std::vector<uint8_t>& rgb) const;
};
