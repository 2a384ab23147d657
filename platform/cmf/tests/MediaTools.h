#pragma once
// Test support of the media-framework tests: the outside tools they check against (ffmpeg,
// ffprobe, node with sdp-transform) and the clips ffmpeg makes for them. A missing tool fails the
// test that needs it (tools/install-deps installs them all); it never skips.
//
// Clips are kept in the folder QVL_CLIP_DIR (in the build tree) and made once per build: ctest
// runs every test case in a process of its own, so the first process that needs a clip makes it
// under a file lock and the others wait for it and reuse it.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "xp/CCommandRunner.h"

namespace Cmf
{
namespace Test
{

// The program's standard output (and its standard error when asked); nothing when it could not
// be started or failed.
inline std::optional<std::string> RunTool(const std::vector<std::string>& args, bool withErrors = false)
{
    XP::CCommandRunner::Options options;
    options.captureOutput = true;
    options.captureErrors = withErrors;
    options.timeLimitMs = 120000;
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

// The path of a clip made by `ffmpeg -y <args> <path>`, made now unless an earlier test process
// made it already; empty (with a test failure) when ffmpeg failed. The name must change whenever
// the arguments do.
inline std::string MakeClip(const std::string& name, const std::vector<std::string>& args)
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
        ADD_FAILURE() << "cannot lock " << path;
        return {};
    }
    if (!std::filesystem::exists(path))
    {
        // Made under a temporary name, so a clip that exists is always whole.
        const std::string partial = path + ".partial";
        std::vector<std::string> command = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-y"};
        command.insert(command.end(), args.begin(), args.end());
        command.push_back(partial);
        if (!RunTool(command))
        {
            ADD_FAILURE() << "ffmpeg could not make " << name << " (tools/install-deps installs it)";
        }
        else
        {
            std::filesystem::rename(partial, path);
        }
    }
    ::close(lock);
    return std::filesystem::exists(path) ? path : std::string();
}

}  // namespace Test
}  // namespace Cmf
