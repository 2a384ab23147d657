#pragma once
// How close a picture a model shows (a PNG or PPM file) is to the picture it should show, with
// ffmpeg as the oracle: the reference's first frame is taken nearest-pixel to the shown size
// (as the output models take a picture to the output), and both are compared as video-range
// BT.709 4:2:0, the form the models read their pictures in.

#include <optional>
#include <string>
#include <vector>

class PicturePsnr
{
public:
    // Average PSNR in dB (99 for identical pictures); nullopt, with ffmpeg's output in *log,
    // when ffmpeg fails or prints no figure. `reference` is ffmpeg's input options and file, e.g.
    // {"-f", "rawvideo", "-pix_fmt", "yuyv422", "-s", "640x360", "-i", path} or
    // {"-f", "h264", "-i", path}.
    static std::optional<double> Measure(const std::string& shown, const std::vector<std::string>& reference,
                                         unsigned width, unsigned height, std::string* log = nullptr);
};
