#pragma once
// Test support of the media-framework tests: the outside tools of MediaClips.h with their
// failures reported to GoogleTest. A missing tool fails the test that needs it
// (tools/install-deps installs them all); it never skips.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmf/tests/MediaClips.h"

namespace Cmf
{
namespace Test
{

// The path of a cached clip (MediaClips.h); empty with a test failure when ffmpeg failed.
inline std::string MakeClip(const std::string& name, const std::vector<std::string>& args)
{
    std::string error;
    const std::string path = MakeCachedClip(name, args, error);
    if (path.empty())
    {
        ADD_FAILURE() << error;
    }
    return path;
}

}  // namespace Test
}  // namespace Cmf
