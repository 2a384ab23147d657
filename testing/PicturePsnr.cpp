/*
 * Runs ffmpeg once with the shown picture as input 0 and the reference as input 1, then reads the
 * average from the psnr filter's log on standard error.
 */
#include "testing/PicturePsnr.h"

#include <regex>

#include "testing/ChildProcess.h"

std::optional<double> PicturePsnr::Measure(const std::string& shown, const std::vector<std::string>& reference,
                                           unsigned width, unsigned height, std::string* log)
{
    std::vector<std::string> argv = {"ffmpeg", "-hide_banner", "-nostdin", "-i", shown};
    argv.insert(argv.end(), reference.begin(), reference.end());
    // Only the reference is scaled to width by height. The shown picture must already have that
    // size, because psnr compares frames of equal size.
    argv.insert(argv.end(), {"-lavfi",
                             "[0:v]scale=out_color_matrix=bt709:out_range=tv,format=yuv420p[shown];"
                             "[1:v]trim=end_frame=1,scale=" +
                                 std::to_string(width) + ":" + std::to_string(height) +
                                 ":flags=neighbor,format=yuv420p[expected];[shown][expected]psnr",
                             "-f", "null", "-"});
    ChildProcess ffmpeg;
    const int status = ffmpeg.Run(argv);
    const std::string output = ffmpeg.Stderr();
    if (log != nullptr)
    {
        *log = output;
    }
    std::smatch match;
    if (status != 0 || !std::regex_search(output, match, std::regex("average:([0-9.]+|inf)")))
    {
        return std::nullopt;
    }
    // "average:41.25" gives 41.25; identical pictures print "inf", which becomes 99 so that
    // callers can compare a finite number.
    return match[1].str() == "inf" ? 99.0 : std::stod(match[1].str());
}
