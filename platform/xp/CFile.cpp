/*
 * Wraps one file descriptor from open to close. The public open calls, apart from
 * OpenPlainFileToRead, go through OpenAs, which picks how the path is resolved and builds the open
 * flags; the strictest link rule then walks the path folder by folder in OpenWithoutLinks. Each
 * open drops the descriptor held before, so after a failed open the object is closed, not still on
 * the old file. Reads share one loop that hides short reads and interrupted calls, and writes have
 * a loop of their own.
 */
#include "xp/CFile.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <log4cpp/Category.hh>

#include "xp/CRootDir.h"

namespace XP
{

namespace
{

log4cpp::Category& FileLog()
{
    // The category is looked up once and the reference kept for later calls.
    static log4cpp::Category& log = log4cpp::Category::getInstance("qvl.xp.CFile");
    return log;
}

// Reads until length bytes, the end of the file or an error, retrying on EINTR; readSome
// reads at most `want` bytes at byte `done` of the buffer. An error after some bytes ends the
// read with what came, since the caller can use it; one before any is logged and is -1.
template <typename ReadSome>
ssize_t ReadFully(const char* function, const std::string& path, size_t length, ReadSome readSome)
{
    size_t done = 0;
    while (done < length)
    {
        // One read may return less than asked, so the loop asks for the rest: with length 100 and
        // a first read of 60, the next call gets done 60 and want 40.
        const ssize_t n = readSome(done, length - done);
        if (n < 0)
        {
            if (errno == EINTR)
            {
                continue;
            }
            if (done == 0)
            {
                FileLog().error("%s(): %s: %s", function, path.c_str(), strerror(errno));
                return -1;
            }
            break;
        }
        // Zero is the end of the file, so the result may be shorter than length, or 0.
        if (n == 0)
        {
            break;
        }
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

}  // namespace

CFile::CFile(const std::string& path, Mode_e mode, Access_e access, bool sync)
{
    // Reported through IsValid() and Open's log line, as the header says.
    static_cast<void>(Open(path, mode, access, sync));
}

CFile::~CFile()
{
    Close();
}

bool CFile::Open(const std::string& path, Mode_e mode, Access_e access, bool sync)
{
    return OpenAs(path, mode, access, sync, LINKS_FOLLOW);
}

bool CFile::OpenNoFollow(const std::string& path, Mode_e mode, Access_e access)
{
    return OpenAs(path, mode, access, false, LINKS_NOT_LAST);
}

bool CFile::OpenNoLinks(const std::string& path, Mode_e mode, Access_e access)
{
    return OpenAs(path, mode, access, false, LINKS_NONE);
}

bool CFile::OpenPlainFileToRead(const std::string& path)
{
    Close();
    // Path and mode are stored before anything can fail, so GetPath and GetMode describe the last
    // attempt even when IsValid() is false.
    m_Path = path;
    m_Mode = MODE_READ;
    std::string host;
    if (!CRootDir::ResolveNoFollow(path, host))
    {
        return false;
    }
    int fd = -1;
    do
    {
        fd = ::open(host.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
    {
        FileLog().error("OpenPlainFileToRead(): %s: %s", path.c_str(), strerror(errno));
        return false;
    }
    struct stat st = {};
    // The type is asked of the open descriptor, not of the path, so the answer is about the very
    // file that will be read. m_Fd is set only after this check, and until then the local fd has
    // to be closed here.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
    {
        FileLog().error("OpenPlainFileToRead(): %s is no regular file, refused", path.c_str());
        ::close(fd);
        return false;
    }
    m_Fd = fd;
    return true;
}

bool CFile::OpenAs(const std::string& path, Mode_e mode, Access_e access, bool sync, Links_e links)
{
    Close();
    m_Path = path;
    m_Mode = mode;
    std::string host;
    bool resolved = false;
    if (links == LINKS_NONE)
    {
        resolved = CRootDir::ResolveNoLinks(path, host);
    }
    else if (links == LINKS_NOT_LAST || access == ACCESS_CREATE_NEW)
    {
        // ACCESS_CREATE_NEW takes this way even under LINKS_FOLLOW: resolving a link at the last
        // component would create the file it names instead of refusing the existing name.
        resolved = CRootDir::ResolveNoFollow(path, host);
    }
    else
    {
        resolved = CRootDir::Resolve(path, host);
    }
    if (!resolved)
    {
        return false;
    }
    // O_CLOEXEC keeps the descriptor from leaking into programs started later by this process.
    int flags = links != LINKS_FOLLOW ? O_CLOEXEC | O_NOFOLLOW : O_CLOEXEC;
    switch (mode)
    {
        case MODE_READ:
            flags |= O_RDONLY;
            break;
        case MODE_READ_WRITE:
            flags |= O_RDWR;
            break;
        case MODE_WRITE:
            flags |= O_WRONLY;
            break;
        case MODE_APPEND:
            flags |= O_WRONLY | O_APPEND;
            break;
        default:
            FileLog().error("Open(): %s: unknown mode %d", path.c_str(), static_cast<int>(mode));
            return false;
    }
    switch (access)
    {
        case ACCESS_OPEN_ALWAYS:
            flags |= O_CREAT;
            break;
        case ACCESS_OPEN_EXISTING:
            break;
        case ACCESS_CREATE_ALWAYS:
            flags |= O_CREAT | O_TRUNC;
            break;
        case ACCESS_CREATE_NEW:
            // O_EXCL makes the check for an existing name and the creation one step, so of two
            // processes creating the same name just one succeeds.
            flags |= O_CREAT | O_EXCL | O_NOFOLLOW;
            break;
        default:
            FileLog().error("Open(): %s: unknown access %d", path.c_str(), static_cast<int>(access));
            return false;
    }
    // With MODE_READ, ACCESS_OPEN_ALWAYS and ACCESS_CREATE_ALWAYS therefore act like
    // ACCESS_OPEN_EXISTING: a missing file is an error and an existing one keeps its content.
    if (mode == MODE_READ)
    {
        // Creating or emptying a file nobody may write makes no sense.
        flags &= ~(O_CREAT | O_TRUNC);
    }
    if (sync)
    {
        flags |= O_SYNC;
    }
    if (links == LINKS_NONE)
    {
        m_Fd = OpenWithoutLinks(host, flags);
        return m_Fd >= 0;
    }
    do
    {
        // The 0644 counts only when the call creates the file, and the process umask can still
        // take bits away.
        m_Fd = ::open(host.c_str(), flags, 0644);
    } while (m_Fd < 0 && errno == EINTR);
    if (m_Fd < 0)
    {
        FileLog().error("Open(): %s: %s", path.c_str(), strerror(errno));
        return false;
    }
    return true;
}

int CFile::OpenWithoutLinks(const std::string& host, int flags) const
{
    // The board root itself is a real path (CRootDir::Set); below it, and on the real system
    // from "/", every folder is opened relative to the one before without following a link.
    const std::string& root = CRootDir::Get();
    // The slash is part of the comparison so that a sibling does not match: with root "/srv/u",
    // "/srv/u/tmp/a" is below it and "/srv/u2/a" is not.
    const bool belowRoot = root != "/" && host.compare(0, root.size() + 1, root + "/") == 0;
    // O_PATH gives a handle that serves just as a starting point for openat, so the folder itself
    // need not be readable.
    int folder = ::open(belowRoot ? root.c_str() : "/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0)
    {
        FileLog().error("Open(): %s: %s", m_Path.c_str(), strerror(errno));
        return -1;
    }
    // For root "/srv/u" and host "/srv/u/tmp/a" the rest is "/tmp/a": the loop opens "tmp" as a
    // folder, then "a" with the caller's flags.
    const std::string rest = belowRoot ? host.substr(root.size()) : host;
    size_t at = 0;
    for (;;)
    {
        while (at < rest.size() && rest[at] == '/')
        {
            ++at;
        }
        const size_t slash = rest.find('/', at);
        const std::string name = rest.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
        // Trailing slashes do not make another component: in "/tmp/a/" the "a" is still the last
        // one.
        if (slash == std::string::npos || rest.find_first_not_of('/', slash) == std::string::npos)
        {
            int fd = -1;
            do
            {
                // The name is empty when the rest holds nothing but slashes or nothing at all; "."
                // then stands for the folder reached so far. The flags carry O_NOFOLLOW here, so a
                // link as the last component is refused too.
                fd = ::openat(folder, name.empty() ? "." : name.c_str(), flags, 0644);
            } while (fd < 0 && errno == EINTR);
            // Saved at once, because closing the folder may change errno before the log line uses
            // it.
            const int error = errno;
            ::close(folder);
            if (fd < 0)
            {
                FileLog().error("Open(): %s: %s", m_Path.c_str(), strerror(error));
            }
            return fd;
        }
        // A link opened with O_PATH and O_NOFOLLOW is the link itself, no folder: ENOTDIR.
        const int next = ::openat(folder, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        const int error = errno;
        ::close(folder);
        if (next < 0)
        {
            FileLog().error("Open(): %s: the folder %s: %s", m_Path.c_str(), name.c_str(),
                            error == ENOTDIR ? "not a folder or a symbolic link, refused" : strerror(error));
            return -1;
        }
        // Exactly one folder handle is open at a time: the parent was closed as soon as its child
        // had been opened.
        folder = next;
        at = slash + 1;
    }
}

void CFile::Close()
{
    if (m_Fd >= 0)
    {
        ::close(m_Fd);
        // Resetting the member makes a second Close, or the destructor after Close, do nothing;
        // closing the same number twice could hit a descriptor opened elsewhere meanwhile.
        m_Fd = -1;
    }
}

ssize_t CFile::Read(void* buffer, size_t length)
{
    if (m_Fd < 0)
    {
        return -1;
    }
    return ReadFully("Read", m_Path, length,
                     [this, buffer](size_t done, size_t want)
                     { return ::read(m_Fd, static_cast<char*>(buffer) + done, want); });
}

ssize_t CFile::Write(const void* buffer, size_t length)
{
    if (m_Fd < 0)
    {
        return -1;
    }
    size_t done = 0;
    while (done < length)
    {
        const ssize_t n = ::write(m_Fd, static_cast<const char*>(buffer) + done, length - done);
        if (n < 0)
        {
            if (errno == EINTR)
            {
                continue;
            }
            FileLog().error("Write(): %s: %s", m_Path.c_str(), strerror(errno));
            // Bytes already written are reported rather than hidden behind -1, so a caller must
            // compare the result with length to notice an incomplete write.
            return done == 0 ? -1 : static_cast<ssize_t>(done);
        }
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

ssize_t CFile::ReadAt(void* buffer, size_t length, uint64_t offset) const
{
    if (m_Fd < 0)
    {
        return -1;
    }
    return ReadFully("ReadAt", m_Path, length,
                     [this, buffer, offset](size_t done, size_t want) {
                         // pread leaves the file position alone, so ReadAt can be mixed with Read;
                         // each retry has to move the offset along with the buffer.
                         return ::pread(m_Fd, static_cast<char*>(buffer) + done, want,
                                        static_cast<off_t>(offset + done));
                     });
}

bool CFile::Seek(uint64_t offset)
{
    return m_Fd >= 0 && ::lseek(m_Fd, static_cast<off_t>(offset), SEEK_SET) >= 0;
}

bool CFile::Flush()
{
    if (m_Fd < 0)
    {
        return false;
    }
    // EINVAL is what fsync gives for files that cannot be synchronised, such as pipes and some
    // device nodes, and EROFS belongs to read-only storage; both count as flushed.
    if (::fsync(m_Fd) != 0 && errno != EINVAL && errno != EROFS)
    {
        FileLog().error("Flush(): %s: %s", m_Path.c_str(), strerror(errno));
        return false;
    }
    return true;
}

int64_t CFile::GetSize() const
{
    struct stat st;
    // A failing fstat gives -1 as well, not just a closed file.
    if (m_Fd < 0 || ::fstat(m_Fd, &st) != 0)
    {
        return -1;
    }
    return static_cast<int64_t>(st.st_size);
}

}  // namespace XP
