#pragma once
// Sends FFmpeg's own messages (av_log) to the log category "qvl.cmf_ffmpeg.FfmpegLog" instead
// of the process's standard error. FFmpeg reports there what it finds wrong in a stream, and a
// stream from the network is outside input: its complaints go to debug level, so a bad sender
// cannot flood the log; only FFmpeg's fatal messages are errors. The routing is process-wide
// (FFmpeg has one log callback); Install is idempotent and thread-safe, and every class of this
// library calls it before it uses FFmpeg.

#include <string>

namespace Cmf
{

class FfmpegLog
{
public:
    FfmpegLog() = delete;

    static void Install();
    // FFmpeg's text for an error code (AVERROR), for a log line.
    static std::string ErrorText(int error);
};

}  // namespace Cmf
