/*
 * Offers file system operations on unit paths. Each public call that touches the disk first has
 * CRootDir turn its path into a host path, then works on that host path, while log lines name the
 * unit path. Calls that act on a name itself resolve without following a link at the end; those
 * that want what the name leads to follow it. New content is built under a temporary name in the
 * same folder and renamed into place, so a reader sees the old file or the complete new one.
 * CopyTree and MakeTempDir work directly in the target instead.
 */
#include "xp/CFs.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <log4cpp/Category.hh>
#include <vector>

#include "xp/CRootDir.h"

namespace XP
{

namespace
{

log4cpp::Category& FsLog()
{
    static log4cpp::Category& log = log4cpp::Category::getInstance("qvl.xp.CFs");
    return log;
}

// Gives the folder part of a host path: "/a/b" gives "/a", "/a" gives "/", and "a" gives "."
// because it has no slash.
std::string HostDirOf(const std::string& hostPath)
{
    const size_t slash = hostPath.rfind('/');
    if (slash == std::string::npos)
    {
        return ".";
    }
    return slash == 0 ? "/" : hostPath.substr(0, slash);
}

// A rename is an entry in the folder, so the folder needs its own fsync for the new name to
// outlast a power cut. This is best effort: the file is already in place, and a failure here is
// not reported.
void SyncDir(const std::string& hostDir)
{
    const int fd = ::open(hostDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0)
    {
        ::fsync(fd);
        ::close(fd);
    }
}

[[nodiscard]] bool WriteAll(int fd, const char* data, size_t length)
{
    while (length > 0)
    {
        // write may take fewer bytes than asked, so data and length advance by what was taken. On
        // failure errno is left for the caller to log.
        const ssize_t n = ::write(fd, data, length);
        if (n < 0)
        {
            if (errno == EINTR)
            {
                continue;
            }
            return false;
        }
        data += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

// A new, unused name beside hostPath for a file about to be renamed over it.
std::string TempName(const std::string& hostPath)
{
    // The process id separates processes and the atomic counter separates calls and threads within
    // one. Staying in the target's folder keeps both names on one file system, which rename
    // requires.
    static std::atomic<unsigned> counter{0};
    return hostPath + ".tmp" + std::to_string(getpid()) + "." + std::to_string(counter++);
}

// Copies a regular file into a temporary beside `to`, then renames it over `to`.
bool CopyInto(const std::string& from, const std::string& to)
{
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
    {
        return false;
    }
    struct stat st;
    if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode))
    {
        ::close(in);
        // EXDEV doubles as the mark for "not a regular file": CopyFile turns it into that text,
        // and MoveFile logs it as the cross-device error it started from.
        errno = EXDEV;
        return false;
    }
    const std::string temp = TempName(to);
    // O_EXCL refuses a name that already exists, a link included. The source's permission bits are
    // passed on, less those the umask removes.
    const int out = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 07777);
    if (out < 0)
    {
        ::close(in);
        return false;
    }
    std::vector<char> buf(1 << 16);
    bool ok = true;
    for (;;)
    {
        const ssize_t n = ::read(in, buf.data(), buf.size());
        if (n < 0 && errno == EINTR)
        {
            continue;
        }
        if (n <= 0)
        {
            // Zero is the end of the source and a success; a negative count is a read error and
            // fails the copy.
            ok = n == 0;
            break;
        }
        if (!WriteAll(out, buf.data(), static_cast<size_t>(n)))
        {
            ok = false;
            break;
        }
    }
    const int saved = errno;
    // The data is pushed to storage before the rename, otherwise a power cut could leave the final
    // name on a file with missing content.
    ok = ok && ::fsync(out) == 0;
    ::close(out);
    ::close(in);
    if (!ok || ::rename(temp.c_str(), to.c_str()) != 0)
    {
        ::unlink(temp.c_str());
        errno = ok ? errno : saved;
        return false;
    }
    SyncDir(HostDirOf(to));
    return true;
}

// Makes the last folder of a resolved path when missing; true when a folder is there afterwards.
// followLink: a link at the path counts as what it names; otherwise a link is never a folder.
bool MakeLastFolder(const char* function, const std::string& path, const std::string& host, mode_t mode,
                    bool followLink)
{
    // EEXIST is no error yet, since the name may already be a folder; the check below decides.
    // Trying mkdir first also copes with another process creating the folder at the same moment.
    if (::mkdir(host.c_str(), mode) != 0 && errno != EEXIST)
    {
        FsLog().error("%s(): %s: %s", function, path.c_str(), strerror(errno));
        return false;
    }
    struct stat st;
    if ((followLink ? ::stat(host.c_str(), &st) : ::lstat(host.c_str(), &st)) != 0 || !S_ISDIR(st.st_mode))
    {
        FsLog().error("%s(): %s exists and is not a folder", function, path.c_str());
        return false;
    }
    return true;
}

}  // namespace

bool CFs::DelFile(const std::string& path)
{
    std::string host;
    if (!CRootDir::ResolveNoFollow(path, host))
    {
        return false;
    }
    // A file that is already gone counts as deleted, so the call can be repeated.
    if (::unlink(host.c_str()) != 0 && errno != ENOENT)
    {
        FsLog().error("DelFile(): %s: %s", path.c_str(), strerror(errno));
        return false;
    }
    return true;
}

bool CFs::FsNodeExists(const std::string& path)
{
    std::string host;
    struct stat st;
    // lstat looks at the name itself, so a link whose target is missing still exists here.
    return CRootDir::ResolveNoFollow(path, host) && ::lstat(host.c_str(), &st) == 0;
}

bool CFs::IsDirectory(const std::string& path)
{
    std::string host;
    struct stat st;
    return CRootDir::Resolve(path, host) && ::stat(host.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool CFs::IsPlainFile(const std::string& path)
{
    std::string host;
    struct stat st;
    // A link to a regular file is not a plain file by this test, unlike IsDirectory, which follows
    // links.
    return CRootDir::ResolveNoFollow(path, host) && ::lstat(host.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool CFs::MkDir(const std::string& path, mode_t mode)
{
    std::string host;
    if (!CRootDir::Resolve(path, host))
    {
        return false;
    }
    // Parents first, each through the root again: a parent may be a link.
    const std::string& root = CRootDir::Get();
    std::string unit;
    // The walk below needs a unit path, because each parent is resolved again; a host path without
    // a unit form is used as it stands.
    if (!CRootDir::ToSystemPath(host, unit))
    {
        unit = host;
    }
    // Starting at 1 skips the leading slash. For "/a/b/c" the slashes at 2 and 4 give the parents
    // "/a" and "/a/b", and "/a/b/c" itself is left to MakeLastFolder.
    for (size_t pos = unit.find('/', 1); pos != std::string::npos; pos = unit.find('/', pos + 1))
    {
        std::string parentHost;
        if (!CRootDir::Resolve(unit.substr(0, pos), parentHost))
        {
            return false;
        }
        // Under a board root, a parent that resolves to the root itself is not created. The mkdir
        // result is dropped because the parent usually exists; a real failure shows up when the
        // last folder is made.
        if (parentHost.size() > root.size() || root == "/")
        {
            ::mkdir(parentHost.c_str(), mode);
        }
    }
    return MakeLastFolder("MkDir", path, host, mode, true);
}

bool CFs::MkDirNoFollow(const std::string& path, mode_t mode)
{
    std::string host;
    if (!CRootDir::ResolveNoFollow(path, host))
    {
        return false;
    }
    // mkdir never follows a link at the last component, and lstat does not either: a link
    // planted there (dangling or not) is refused, never created or entered.
    return MakeLastFolder("MkDirNoFollow", path, host, mode, false);
}

bool CFs::MoveFile(const std::string& from, const std::string& to)
{
    std::string hostFrom;
    std::string hostTo;
    if (!CRootDir::ResolveNoFollow(from, hostFrom) || !CRootDir::ResolveNoFollow(to, hostTo))
    {
        return false;
    }
    if (::rename(hostFrom.c_str(), hostTo.c_str()) == 0)
    {
        return true;
    }
    // rename cannot cross file systems and says EXDEV; only then is the content copied. CopyInto
    // takes regular files only, so a folder can be moved within one file system but not to
    // another.
    if (errno == EXDEV && CopyInto(hostFrom, hostTo))
    {
        ::unlink(hostFrom.c_str());
        return true;
    }
    FsLog().error("MoveFile(): %s -> %s: %s", from.c_str(), to.c_str(), strerror(errno));
    return false;
}

bool CFs::CopyFile(const std::string& from, const std::string& to)
{
    std::string hostFrom;
    std::string hostTo;
    if (!CRootDir::ResolveNoFollow(from, hostFrom) || !CRootDir::ResolveNoFollow(to, hostTo))
    {
        return false;
    }
    if (!CopyInto(hostFrom, hostTo))
    {
        FsLog().error("CopyFile(): %s -> %s: %s", from.c_str(), to.c_str(),
                      errno == EXDEV ? "not a regular file" : strerror(errno));
        return false;
    }
    return true;
}

bool CFs::CopyTree(const std::string& from, const std::string& to)
{
    std::string hostFrom;
    std::string hostTo;
    if (!CRootDir::Resolve(from, hostFrom) || !CRootDir::Resolve(to, hostTo))
    {
        return false;
    }
    struct stat st;
    if (::stat(hostFrom.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    {
        FsLog().error("CopyTree(): %s is not a folder", from.c_str());
        return false;
    }
    // Creates the target with its missing parents; a target that already exists is accepted and
    // merged into.
    if (!MkDir(to))
    {
        return false;
    }
    // The links inside are copied as they are written: an absolute target keeps meaning a
    // path of the unit, which the board root resolves when the link is used.
    std::error_code error;
    // Regular files of the same name are overwritten, while files found only in the target stay.
    // The error_code form reports failure without throwing, and what was copied before an error is
    // not taken back.
    std::filesystem::copy(hostFrom, hostTo,
                          std::filesystem::copy_options::recursive |
                              std::filesystem::copy_options::copy_symlinks |
                              std::filesystem::copy_options::overwrite_existing,
                          error);
    if (error)
    {
        FsLog().error("CopyTree(): %s -> %s: %s", from.c_str(), to.c_str(), error.message().c_str());
        return false;
    }
    return true;
}

bool CFs::DelTree(const std::string& path)
{
    std::string host;
    if (!CRootDir::ResolveNoFollow(path, host))
    {
        return false;
    }
    // remove_all takes a link as the link itself, at the top and inside.
    std::error_code error;
    // A path that does not exist is no error for remove_all, so the call succeeds. After an error
    // part of the tree may already be gone.
    std::filesystem::remove_all(host, error);
    if (error)
    {
        FsLog().error("DelTree(): %s: %s", path.c_str(), error.message().c_str());
        return false;
    }
    return true;
}

bool CFs::MakeTempDir(const std::string& prefix, std::string& path)
{
    std::string host;
    if (!CRootDir::Resolve(prefix, host))
    {
        return false;
    }
    // mkdtemp writes the chosen name over the six X characters in place, so it needs a writable
    // buffer ending in a null byte. The prefix "/tmp/up" becomes "/tmp/up" plus six characters,
    // and the folder is open to its owner only.
    std::vector<char> name(host.begin(), host.end());
    for (const char c : std::string("XXXXXX"))
    {
        name.push_back(c);
    }
    name.push_back('\0');
    if (::mkdtemp(name.data()) == nullptr)
    {
        FsLog().error("MakeTempDir(): %sXXXXXX: %s", prefix.c_str(), strerror(errno));
        return false;
    }
    if (!CRootDir::ToSystemPath(name.data(), path))
    {
        path = name.data();
    }
    return true;
}

std::string CFs::RemoveExtension(const std::string& name)
{
    const size_t slash = name.find_last_of('/');
    const size_t base = slash == std::string::npos ? 0 : slash + 1;
    const size_t dot = name.rfind('.');
    // A dot at or before the start of the last component is no extension: ".profile" stays whole,
    // and in "/a.b/c" the dot at 2 lies before the base at 5. Only the last extension goes, so
    // "x.tar.gz" gives "x.tar".
    if (dot == std::string::npos || dot <= base)
    {
        return name;
    }
    return name.substr(0, dot);
}

// Rebuilds a path from its usable components, taking both slash and backslash as separators. ".."
// is dropped, not applied, so "/a/../b" becomes "/a/b" and the result cannot climb out of the
// folder it is appended to. A 'c' in flags also limits the characters of the last component.
std::string CFs::NormalizeFilename(const std::string& path, const std::string& flags)
{
    const bool portable = flags.find('c') != std::string::npos;
    std::vector<std::string> parts;
    std::string part;
    auto flush = [&parts, &part]()
    {
        if (!part.empty() && part != "." && part != "..")
        {
            parts.push_back(part);
        }
        part.clear();
    };
    for (char c : path)
    {
        if (c == '/' || c == '\\')
        {
            flush();
        }
        else
        {
            part += c;
        }
    }
    // The last component has no separator after it, so it is collected here.
    flush();

    // A trailing separator or a dropped last component means there is no name: keep the
    // result a file inside the folder rather than the folder itself.
    const size_t lastSep = path.find_last_of("/\\");
    const std::string lastRaw = lastSep == std::string::npos ? path : path.substr(lastSep + 1);
    // "a/b/" gives "a/b/_" and "x/.." gives "x/_"; an empty path gives "_".
    if (lastRaw.empty() || lastRaw == "." || lastRaw == "..")
    {
        parts.push_back("_");
    }
    std::string out = (!path.empty() && (path[0] == '/' || path[0] == '\\')) ? "/" : "";
    for (size_t i = 0; i < parts.size(); ++i)
    {
        std::string name = parts[i];
        // Only the file name is narrowed, the folders keep their characters: with 'c', "my dir/my
        // file" becomes "my dir/my_file". The test is per byte, so a UTF-8 letter of two bytes
        // turns into two underscores.
        if (portable && i + 1 == parts.size())
        {
            for (char& c : name)
            {
                const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                                c == '.' || c == '_' || c == '-';
                if (!ok)
                {
                    c = '_';
                }
            }
        }
        out += name;
        if (i + 1 < parts.size())
        {
            out += '/';
        }
    }
    return out;
}

bool CFs::ReadLink(const std::string& path, std::string& target)
{
    std::string host;
    if (!CRootDir::ResolveNoFollow(path, host))
    {
        return false;
    }
    char buf[PATH_MAX];
    const ssize_t n = ::readlink(host.c_str(), buf, sizeof(buf));
    // readlink adds no null byte and cuts a long target silently, so a completely filled buffer is
    // treated as too long and the length is passed on explicitly.
    if (n < 0 || static_cast<size_t>(n) >= sizeof(buf))
    {
        FsLog().error("ReadLink(): %s: %s", path.c_str(), n < 0 ? strerror(errno) : "too long");
        return false;
    }
    target.assign(buf, static_cast<size_t>(n));
    return true;
}

bool CFs::SymLink(const std::string& target, const std::string& linkPath)
{
    std::string host;
    if (!CRootDir::ResolveNoFollow(linkPath, host))
    {
        return false;
    }
    const std::string temp = TempName(host);
    // symlink cannot replace an existing name, so the link is made under a temporary name and
    // renamed over the old one; the path is never without a link in between. The target is stored
    // as given and need not exist.
    if (::symlink(target.c_str(), temp.c_str()) != 0)
    {
        FsLog().error("SymLink(): %s -> %s: %s", linkPath.c_str(), target.c_str(), strerror(errno));
        return false;
    }
    if (::rename(temp.c_str(), host.c_str()) != 0)
    {
        FsLog().error("SymLink(): %s -> %s: %s", linkPath.c_str(), target.c_str(), strerror(errno));
        ::unlink(temp.c_str());
        return false;
    }
    SyncDir(HostDirOf(host));
    return true;
}

bool CFs::ReadFile(const std::string& path, std::string& data, size_t maxBytes)
{
    data.clear();
    std::string host;
    if (!CRootDir::Resolve(path, host))
    {
        return false;
    }
    const int fd = ::open(host.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
    {
        FsLog().error("ReadFile(): %s: %s", path.c_str(), strerror(errno));
        return false;
    }
    char buf[8192];
    bool ok = true;
    for (;;)
    {
        const ssize_t n = ::read(fd, buf, sizeof(buf));
        if (n < 0 && errno == EINTR)
        {
            continue;
        }
        if (n < 0)
        {
            FsLog().error("ReadFile(): %s: %s", path.c_str(), strerror(errno));
            ok = false;
            break;
        }
        if (n == 0)
        {
            break;
        }
        // Tested before appending, so data never grows past maxBytes, and exactly maxBytes is
        // accepted. With a limit of 10000, a first block of 8192 fits and a second of 1809 fails.
        if (data.size() + static_cast<size_t>(n) > maxBytes)
        {
            FsLog().error("ReadFile(): %s is larger than %zu bytes", path.c_str(), maxBytes);
            ok = false;
            break;
        }
        data.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    // A caller gets the whole file or nothing, never the part read before an error.
    if (!ok)
    {
        data.clear();
    }
    return ok;
}

bool CFs::WriteFile(const std::string& path, const std::string& data, mode_t mode)
{
    std::string host;
    // The rename replaces a link at the path itself: a link planted there never redirects
    // the write to the file it names.
    if (!CRootDir::ResolveNoFollow(path, host))
    {
        return false;
    }
    const std::string temp = TempName(host);
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0)
    {
        FsLog().error("WriteFile(): %s: %s", path.c_str(), strerror(errno));
        return false;
    }
    // The mode given to open is reduced by the umask: 0666 under 022 creates 0644, and fchmod then
    // sets the full 0666. Both this and the fsync come before the rename, so the final name never
    // shows wrong permissions or unstored data.
    bool ok = WriteAll(fd, data.data(), data.size()) && ::fchmod(fd, mode) == 0 && ::fsync(fd) == 0;
    // Kept for the log line, since close may change errno.
    const int saved = errno;
    ::close(fd);
    if (!ok || ::rename(temp.c_str(), host.c_str()) != 0)
    {
        FsLog().error("WriteFile(): %s: %s", path.c_str(), strerror(ok ? errno : saved));
        ::unlink(temp.c_str());
        return false;
    }
    SyncDir(HostDirOf(host));
    return true;
}

}  // namespace XP
