#pragma once
// The outside tools the media tests and benchmarks run (ffmpeg, ffprobe, node with sdp-transform)
// and the clip cache ffmpeg fills for them. No GoogleTest here, so the benchmarks share it: the
// tests report failures through MediaTools.h, the benchmarks through their own error path.
//
// Clips are kept in a cache folder (QVL_CLIP_DIR, in the build tree) and made once per build:
// ctest runs every test case in a process of its own, so the first process that needs a clip
// makes it under a file lock and the others wait for it and reuse it.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "testing/TestPaths.h"
#include "xp/CCommandRunner.h"

namespace Cmf
{
namespace Test
{

// The program's standard output (and its standard error when asked); nothing when it could not
// be started or failed.
inline std::optional<std::string> RunTool(const std::vector<std::string>& args, bool withErrors = false,
                                          int timeLimitMs = 120000)
{
    XP::CCommandRunner::Options options;
    options.captureOutput = true;
    options.captureErrors = withErrors;
    options.timeLimitMs = timeLimitMs;
    options.maxOutput = 64u << 20;
    const XP::CCommandRunner::Result result = XP::CCommandRunner::Run(args, options);
    if (!result.ok)
    {
        return std::nullopt;
    }
    return result.output;
}

inline std::vector<uint8_t> ReadBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The path of the clip `ffmpeg -y <args> <path>` makes, made now unless an earlier process made it
// already; empty with `error` set when it could not be made. The name must change whenever the
// arguments do.
inline std::string MakeCachedClip(const std::string& name, const std::vector<std::string>& args,
                                  std::string& error)
{
#ifdef QVL_CLIP_DIR
    const std::filesystem::path folder = QVL_CLIP_DIR;
#else
    const std::filesystem::path folder = std::filesystem::absolute("clips");
#endif
    std::filesystem::create_directories(folder);
    const std::string path = (folder / name).string();
    const int lock = ::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lock < 0 || ::flock(lock, LOCK_EX) != 0)
    {
        if (lock >= 0)
        {
            ::close(lock);
        }
        error = "cannot lock " + path;
        return {};
    }
    // A clip that is missing or empty (a full disk cut it short; ffmpeg may still end with
    // status 0) is made again.
    const auto whole = [&path]
    {
        std::error_code error;
        const uintmax_t size = std::filesystem::file_size(path, error);
        return !error && size > 0;
    };
    if (!whole())
    {
        // Made under a temporary name, so a clip that exists is always whole. The limit only
        // catches a hung encoder: a 1080p clip for the benchmarks takes seconds.
        const std::string partial = path + ".partial";
        std::vector<std::string> command = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-y"};
        command.insert(command.end(), args.begin(), args.end());
        command.push_back(partial);
        if (!RunTool(command, false, 600000))
        {
            error = "ffmpeg could not make " + name + " (tools/install-deps installs it)";
        }
        else
        {
            std::filesystem::rename(partial, path);
        }
    }
    ::close(lock);
    if (!whole())
    {
        if (error.empty())
        {
            error = "ffmpeg made an empty " + name;
        }
        return {};
    }
    return path;
}

// Three seconds of a 1 kHz tone, stereo at 48 kHz, in ADTS frames from ffmpeg's native AAC
// encoder: the stream a receiver's decoder reads. Empty with `error` set when ffmpeg is missing.
inline std::string AacToneClip(std::string& error)
{
    return MakeCachedClip("tone-1k-48k-stereo-3s.aac",
                          {"-f", "lavfi", "-i", "sine=frequency=1000:sample_rate=48000:duration=3", "-ac",
                           "2", "-c:a", "aac", "-b:a", "128k", "-f", "adts"},
                          error);
}

}  // namespace Test
}  // namespace Cmf
