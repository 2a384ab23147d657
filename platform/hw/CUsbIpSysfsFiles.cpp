/*
 * Reads, writes and lists sysfs files by unit path, each call mapping the path to the host first.
 * Reads and writes return 0 or a negative errno value, while ListFolder and CanonicalPath report
 * failure as an empty result.
 */
#include "hw/CUsbIpSysfsFiles.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "xp/CDirectory.h"
#include "xp/CRootDir.h"

namespace HW
{

int CUsbIpSysfsFiles::ReadAttribute(const std::string& path, std::string& text)
{
    std::string host;
    if (!XP::CRootDir::Resolve(path, host))
        return -ENOENT;
    const int fd = ::open(host.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -errno;
    // A sysfs attribute is at most one page.
    char buffer[4096];
    const ssize_t got = ::read(fd, buffer, sizeof(buffer));
    // Saved before close, which may overwrite errno.
    const int error = errno;
    ::close(fd);
    if (got < 0)
        return -error;
    // The text is kept as read, including a trailing newline. On failure the caller's string is
    // unchanged.
    text.assign(buffer, static_cast<size_t>(got));
    return 0;
}

int CUsbIpSysfsFiles::WriteAttribute(const std::string& path, const std::string& text)
{
    std::string host;
    if (!XP::CRootDir::Resolve(path, host))
        return -ENOENT;
    // Without O_CREAT a missing attribute is an error and no file is made.
    const int fd = ::open(host.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return -errno;
    // sysfs takes a store in one write; a second write would be a second command.
    const ssize_t put = ::write(fd, text.data(), text.size());
    const int error = errno;
    ::close(fd);
    if (put < 0)
        return -error;
    // A partial write counts as a failure: 3 of 5 bytes taken gives -EIO.
    return static_cast<size_t>(put) == text.size() ? 0 : -EIO;
}

std::vector<std::string> CUsbIpSysfsFiles::ListFolder(const std::string& path)
{
    std::vector<std::string> names;
    XP::CDirectory folder;
    // A folder that cannot be opened looks the same as an empty one.
    if (!folder.Open(path))
        return names;
    for (std::string name = folder.GetNextEntry(); !name.empty(); name = folder.GetNextEntry())
    {
        if (name != "." && name != "..")
            names.push_back(name);
    }
    return names;
}

std::string CUsbIpSysfsFiles::CanonicalPath(const std::string& path)
{
    std::string host;
    if (!XP::CRootDir::Resolve(path, host))
        return {};
    char resolved[PATH_MAX];
    // Links are followed on the host path, so the result has to be mapped back to a unit path.
    // realpath also fails for a path that does not exist.
    if (!::realpath(host.c_str(), resolved))
        return {};
    std::string unit;
    return XP::CRootDir::ToSystemPath(resolved, unit) ? unit : std::string();
}

}  // namespace HW
