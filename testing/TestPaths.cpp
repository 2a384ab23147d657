#include "testing/TestPaths.h"

#include <map>
#include <mutex>
#include <string>

namespace TestPaths
{

// testing/TestPathsTops.cpp in the build tree.
extern const char* const kBuildTop;
extern const char* const kSourceTop;

namespace
{

const char* Resolve(const char* top, const char* relative)
{
    static std::mutex mutex;
    static std::map<std::string, std::string> resolved;  // never shrinks: the texts stay valid
    // CMake names the top itself ".".
    std::string path(relative);
    if (path == ".")
    {
        path = top;
    }
    else if (path.empty() || path.front() != '/')
    {
        path = std::string(top) + "/" + path;
    }
    std::lock_guard<std::mutex> lock(mutex);
    return resolved.try_emplace(path, path).first->second.c_str();
}

}  // namespace

const char* Build(const char* relative)
{
    return Resolve(kBuildTop, relative);
}

const char* Source(const char* relative)
{
    return Resolve(kSourceTop, relative);
}

}  // namespace TestPaths
