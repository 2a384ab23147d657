/*
 * Loads one raw yuyv422 frame from a host file and paints it, scaled to a given size, into an RGB
 * buffer. DrawRgb picks the samples and Bt709ToRgb converts each one.
 */
#include "sim/models/SimYuyvPicture.h"

#include <algorithm>
#include <fstream>
#include <iterator>

bool SimYuyvPicture::Load(const std::string& hostPath, uint32_t width, uint32_t height, SimYuyvPicture& picture,
                          std::string& error)
{
    std::ifstream file(hostPath, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const size_t needed = static_cast<size_t>(width) * height * 2;
    // A file that cannot be opened yields no bytes and fails here too. The picture is left
    // untouched on failure.
    if (width == 0 || height == 0 || width % 2 != 0 || bytes.size() < needed)
    {
        error = hostPath + " does not hold a yuyv422 frame of " + std::to_string(width) + "x" +
                std::to_string(height);
        return false;
    }
    bytes.resize(needed);
    picture.width = width;
    picture.height = height;
    picture.bytes = std::move(bytes);
    return true;
}

void SimYuyvPicture::Bt709ToRgb(int y, int cb, int cr, uint8_t* rgb)
{
    // Luma 16 maps to 0 and 235 to 255 when both chroma values are 128.
    const double luma = 1.164383 * (y - 16);
    const auto clip = [](double value)
    { return static_cast<uint8_t>(std::clamp(static_cast<int>(value + 0.5), 0, 255)); };
    rgb[0] = clip(luma + 1.792741 * (cr - 128));
    rgb[1] = clip(luma - 0.213249 * (cb - 128) - 0.532909 * (cr - 128));
    rgb[2] = clip(luma + 2.112402 * (cb - 128));
}

void SimYuyvPicture::DrawRgb(uint32_t frameWidth, uint32_t frameHeight, std::vector<uint8_t>& rgb) const
{
    if (width < 2 || height == 0 || bytes.size() < size_t{width} * height * 2)
    {
        return;
    }
    rgb.resize(size_t{frameWidth} * frameHeight * 3);
    for (uint32_t y = 0; y < frameHeight; ++y)
    {
        // Dividing before multiplying by the row size keeps the offset at a row start: row 719 of
        // 720 takes row 1078 of 1080.
        const uint8_t* line = &bytes[size_t{y} * height / frameHeight * width * 2];
        uint8_t* out = &rgb[size_t{y} * frameWidth * 3];
        for (uint32_t x = 0; x < frameWidth; ++x)
        {
            const size_t column = size_t{x} * width / frameWidth;
            // Two pixels share chroma: column 5 takes luma from byte 10 and chroma from bytes 9
            // and 11.
            const uint8_t* pair = line + (column & ~size_t{1}) * 2;
            Bt709ToRgb(line[column * 2], pair[1], pair[3], out + size_t{x} * 3);
        }
    }
}
