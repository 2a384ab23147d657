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
    std::string path(relative);
    if (path.empty() || path.front() != '/')
    {
        path = path.empty() || path == "." ? std::string(top) : std::string(top) + "/" + path;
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
