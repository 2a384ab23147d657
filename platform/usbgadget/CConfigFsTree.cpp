/*
 * Makes, removes, links and lists groups and reads and writes attributes, on the kernel's configfs
 * or on a plain folder laid out the same way. The constructor looks at the file system type once
 * and keeps the answer in m_kernel. Only MakeGroup and RemoveGroup branch on it: on a plain folder
 * they do by hand what configfs does itself with default groups and attribute files. Paths go
 * through Host before the disk is touched. Failures mostly pass through Fail, which logs them and
 * makes the returned code, while the listing calls just return an empty list.
 */
#include "usbgadget/CConfigFsTree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <log4cpp/Category.hh>

#include "usbgadget/GadgetError.h"
#include "xp/CRootDir.h"

namespace UsbGadget
{

namespace
{
log4cpp::Category& ConfigFsTreeLog()
{
    return log4cpp::Category::getInstance("qvl.usbgadget.CConfigFsTree");
}

// linux/magic.h's CONFIGFS_MAGIC.
constexpr long kConfigFsMagic = 0x62656570;
// A configfs attribute is at most one page.
constexpr size_t kPage = 4096;

// A root that cannot be resolved or examined counts as a plain folder.
bool OnConfigFs(const std::string& root)
{
    std::string host;
    struct statfs fs = {};
    return XP::CRootDir::Resolve(root, host) && ::statfs(host.c_str(), &fs) == 0 &&
           static_cast<long>(fs.f_type) == kConfigFsMagic;
}
}  // namespace

// The type is taken from m_root because root has been moved from by then; this needs m_root
// declared before m_kernel. A configfs mounted on the root later is not noticed.
CConfigFsTree::CConfigFsTree(std::string root) : m_root(std::move(root)), m_kernel(OnConfigFs(m_root)) {}

// The last link must not be followed: Unlink has to remove the link and Exists has to see it, not
// its target.
bool CConfigFsTree::Host(const std::string& path, std::string& host) const
{
    return XP::CRootDir::ResolveNoFollow(path, host);
}

// The error number comes in as an argument, so the logging here cannot change it before it is
// converted.
int CConfigFsTree::Fail(const char* function, const std::string& path, int errnoValue) const
{
    ConfigFsTreeLog().debug("%s: %s: %s", function, path.c_str(), std::strerror(errnoValue));
    return ErrorFromErrno(errnoValue);
}

// On a plain folder defaultGroups must list parents first, "control" before "control/header",
// since mkdir makes one level at a time. A failure midway leaves the folders made so far.
int CConfigFsTree::MakeGroup(const std::string& path, const std::vector<std::string>& defaultGroups) const
{
    std::string host;
    if (!Host(path, host))
        return Fail("MakeGroup", path, EACCES);
    if (::mkdir(host.c_str(), 0755) != 0)
        return Fail("MakeGroup", path, errno);
    // configfs made the default groups together with the group, so making them again would fail
    // with EEXIST.
    if (m_kernel)
        return USBG_SUCCESS;
    for (const auto& group : defaultGroups)
    {
        if (::mkdir((host + "/" + group).c_str(), 0755) != 0)
            return Fail("MakeGroup", path + "/" + group, errno);
    }
    return USBG_SUCCESS;
}

int CConfigFsTree::RemoveGroup(const std::string& path, const std::vector<std::string>& defaultGroups) const
{
    std::string host;
    if (!Host(path, host))
        return Fail("RemoveGroup", path, EACCES);
    if (!m_kernel)
    {
        // configfs removes a group only when nothing user-made is left in it or in its default
        // groups: no other folder, no link. Then it drops the attribute files and default groups
        // with it; before that check nothing may go.
        if (!Removable(host, defaultGroups))
            return Fail("RemoveGroup", path, ENOTEMPTY);
        // Failures are passed over here: a file that stays behind makes the following rmdir fail,
        // and that is reported. Links are not regular files to lstat and are kept.
        const auto dropFiles = [](const std::string& folder)
        {
            DIR* dir = ::opendir(folder.c_str());
            if (!dir)
                return;
            for (const dirent* entry = ::readdir(dir); entry; entry = ::readdir(dir))
            {
                struct stat info = {};
                const std::string file = folder + "/" + entry->d_name;
                if (::lstat(file.c_str(), &info) == 0 && S_ISREG(info.st_mode))
                    ::unlink(file.c_str());
            }
            ::closedir(dir);
        };
        dropFiles(host);
        // Children before their parents: the groups are listed parents first.
        for (auto group = defaultGroups.rbegin(); group != defaultGroups.rend(); ++group)
        {
            const std::string groupHost = host + "/" + *group;
            dropFiles(groupHost);
            // A default group that is already gone is no error, so a group whose making stopped
            // midway can still be removed.
            if (::rmdir(groupHost.c_str()) != 0 && errno != ENOENT)
                return Fail("RemoveGroup", path + "/" + *group, errno);
        }
    }
    // On configfs this is the only step, and the kernel makes the checks itself.
    if (::rmdir(host.c_str()) != 0)
        return Fail("RemoveGroup", path, errno);
    return USBG_SUCCESS;
}

// Looks only and changes nothing, so a refusal leaves the group whole. A link, or a folder that is
// not a default group at its own place, makes the answer false.
bool CConfigFsTree::Removable(const std::string& host, const std::vector<std::string>& defaultGroups)
{
    // Whether a folder holds anything but plain files (and, at the top, the default groups).
    const auto onlyFiles = [](const std::string& folder, const std::vector<std::string>& allowed)
    {
        DIR* dir = ::opendir(folder.c_str());
        // A folder that cannot be opened, such as a default group never made, does not stand in
        // the way.
        if (!dir)
            return true;
        bool files = true;
        for (const dirent* entry = ::readdir(dir); entry && files; entry = ::readdir(dir))
        {
            const std::string name = entry->d_name;
            struct stat info = {};
            if (name == "." || name == ".." || ::lstat((folder + "/" + name).c_str(), &info) != 0)
                continue;
            const bool allowedFolder =
                S_ISDIR(info.st_mode) && std::find(allowed.begin(), allowed.end(), name) != allowed.end();
            files = S_ISREG(info.st_mode) || allowedFolder;
        }
        ::closedir(dir);
        return files;
    };
    // Default groups may nest ("control/header"): each may hold its own default children.
    const auto children = [&](const std::string& parent)
    {
        // For the groups "control" and "control/header", the parent "" gives "control" and the
        // parent "control" gives "header".
        std::vector<std::string> names;
        for (const auto& group : defaultGroups)
        {
            const size_t slash = group.rfind('/');
            if ((slash == std::string::npos ? std::string() : group.substr(0, slash)) == parent)
                names.push_back(slash == std::string::npos ? group : group.substr(slash + 1));
        }
        return names;
    };
    if (!onlyFiles(host, children("")))
        return false;
    for (const auto& group : defaultGroups)
    {
        if (!onlyFiles(host + "/" + group, children(group)))
            return false;
    }
    return true;
}

// The value goes out in a single write, since configfs takes each write as a complete value. A
// short write is therefore reported as EIO and not continued with the rest.
int CConfigFsTree::WriteAttribute(const std::string& path, const std::string& bytes) const
{
    std::string host;
    if (!Host(path, host))
        return Fail("WriteAttribute", path, EACCES);
    // O_CREAT only matters on a plain folder: configfs has every attribute already and refuses
    // to make any other file.
    const int fd = ::open(host.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return Fail("WriteAttribute", path, errno);
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    // Kept before close, which may overwrite errno.
    const int error = errno;
    ::close(fd);
    if (written < 0)
        return Fail("WriteAttribute", path, error);
    if (static_cast<size_t>(written) != bytes.size())
        return Fail("WriteAttribute", path, EIO);
    return USBG_SUCCESS;
}

// One read of at most 4096 bytes, the most an attribute holds. On failure bytes keeps its former
// content.
int CConfigFsTree::ReadAttribute(const std::string& path, std::string& bytes) const
{
    std::string host;
    if (!Host(path, host))
        return Fail("ReadAttribute", path, EACCES);
    const int fd = ::open(host.c_str(), O_RDONLY | O_CLOEXEC);
    // A missing attribute is an ordinary answer for a caller that probes, so it is returned
    // without a log line.
    if (fd < 0)
        return errno == ENOENT ? USBG_ERROR_NOT_FOUND : Fail("ReadAttribute", path, errno);
    char buffer[kPage];
    const ssize_t got = ::read(fd, buffer, sizeof(buffer));
    const int error = errno;
    ::close(fd);
    if (got < 0)
        return Fail("ReadAttribute", path, error);
    // The length comes from read, so NUL bytes in a binary attribute are kept.
    bytes.assign(buffer, static_cast<size_t>(got));
    return USBG_SUCCESS;
}

// Only linkPath is resolved; target goes to symlink exactly as the caller gave it.
int CConfigFsTree::Link(const std::string& target, const std::string& linkPath) const
{
    std::string host;
    if (!Host(linkPath, host))
        return Fail("Link", linkPath, EACCES);
    if (::symlink(target.c_str(), host.c_str()) != 0)
        return Fail("Link", linkPath, errno);
    return USBG_SUCCESS;
}

int CConfigFsTree::Unlink(const std::string& linkPath) const
{
    std::string host;
    if (!Host(linkPath, host))
        return Fail("Unlink", linkPath, EACCES);
    if (::unlink(host.c_str()) != 0)
        return Fail("Unlink", linkPath, errno);
    return USBG_SUCCESS;
}

// An empty list can mean an empty folder, a missing one or a path that Host refuses.
std::vector<std::string> CConfigFsTree::List(const std::string& path, bool links) const
{
    std::vector<std::string> names;
    std::string host;
    if (!Host(path, host))
        return names;
    DIR* dir = ::opendir(host.c_str());
    if (!dir)
        return names;
    for (const dirent* entry = ::readdir(dir); entry; entry = ::readdir(dir))
    {
        const std::string name = entry->d_name;
        struct stat info = {};
        if (name == "." || name == ".." || ::lstat((host + "/" + name).c_str(), &info) != 0)
            continue;
        // lstat describes the link itself, so a link to a folder is listed as a link and not as a
        // folder.
        if (links ? S_ISLNK(info.st_mode) : S_ISDIR(info.st_mode))
            names.push_back(name);
    }
    ::closedir(dir);
    // readdir gives no fixed order; sorting makes the result repeatable.
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> CConfigFsTree::ListFolders(const std::string& path) const
{
    return List(path, false);
}

std::vector<std::string> CConfigFsTree::ListLinks(const std::string& path) const
{
    return List(path, true);
}

// A link counts as existing even when its target is gone.
bool CConfigFsTree::Exists(const std::string& path) const
{
    std::string host;
    struct stat info = {};
    return Host(path, host) && ::lstat(host.c_str(), &info) == 0;
}

}  // namespace UsbGadget
