#pragma once
// A file of the unit, opened through the board root and closed on destruction.

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "xp/CUncopyable.h"

namespace XP
{

class CFile : private CUncopyable
{
public:
    // What the caller will do with the file.
    enum Mode_e
    {
        MODE_READ = 0,
        MODE_READ_WRITE = 1,
        MODE_WRITE = 2,
        MODE_APPEND = 3,  // every write goes to the end
    };

    // What happens when the file exists or not.
    enum Access_e
    {
        ACCESS_OPEN_ALWAYS = 0,    // open, create when missing, keep the content
        ACCESS_OPEN_EXISTING = 1,  // open only when it exists (device nodes)
        ACCESS_CREATE_ALWAYS = 2,  // create, or empty an existing file
        // Create; refused when the name exists, a symbolic link included (the last component
        // is never followed): for files made in folders others may write, such as "/dev/shm".
        ACCESS_CREATE_NEW = 3,
    };

    CFile() = default;
    // Opens the file as Open does; a file that cannot be opened leaves IsValid() false, with
    // Open's log line.
    // sync: every write reaches the device before Write returns (O_SYNC); what "/dev/mem"
    // users ask for so that register mappings are not cached.
    CFile(const std::string& path, Mode_e mode, Access_e access, bool sync = false);
    ~CFile();

    // Closes a file already open first. False (one log line) when it cannot be opened.
    [[nodiscard]] bool Open(const std::string& path, Mode_e mode, Access_e access, bool sync = false);
    // Open for files in folders others may write ("/dev/shm"): a symbolic link at the path is
    // refused (O_NOFOLLOW; the log line says ELOOP) and never followed or touched, so nobody can
    // aim a privileged writer at another file.
    [[nodiscard]] bool OpenNoFollow(const std::string& path, Mode_e mode, Access_e access);
    // OpenNoFollow for files a privileged writer creates where others may plant links ("/tmp"):
    // a folder on the way that is a symbolic link is refused as well, both inside a board root
    // and on the real system, where each folder is opened in turn without following links so
    // none can be swapped in between. One log line says what was refused.
    [[nodiscard]] bool OpenNoLinks(const std::string& path, Mode_e mode, Access_e access);
    // For reading what others may have put anywhere (uploads): never waits and takes only a
    // regular file. The open does not block (O_NONBLOCK, so a named pipe with no writer or a
    // device is no hazard), a link at the path is refused (O_NOFOLLOW), and what was opened is
    // kept only when the descriptor itself is a regular file, so nothing swapped in after a
    // check is read. One log line says what was refused.
    [[nodiscard]] bool OpenPlainFileToRead(const std::string& path);
    void Close();
    bool IsValid() const { return m_Fd >= 0; }

    // Bytes read (0 at the end), -1 on error.
    [[nodiscard]] ssize_t Read(void* buffer, size_t length);
    // Bytes written (all of them unless an error came first), -1 on an error before any byte.
    [[nodiscard]] ssize_t Write(const void* buffer, size_t length);
    // Reads/writes at an absolute offset without moving the file position.
    [[nodiscard]] ssize_t ReadAt(void* buffer, size_t length, uint64_t offset) const;
    [[nodiscard]] bool Seek(uint64_t offset);
    // Pushes written data to the storage (fsync).
    [[nodiscard]] bool Flush();
    // Size in bytes, -1 when not open.
    int64_t GetSize() const;

    int GetFd() const { return m_Fd; }
    Mode_e GetMode() const { return m_Mode; }
    // The unit path the file was opened with.
    const std::string& GetPath() const { return m_Path; }

private:
    enum Links_e
    {
        LINKS_FOLLOW,    // links are followed inside the board root
        LINKS_NOT_LAST,  // a link as the last component is refused
        LINKS_NONE,      // any link on the way is refused
    };

    [[nodiscard]] bool OpenAs(const std::string& path, Mode_e mode, Access_e access, bool sync,
                              Links_e links);
    // Opens host (a resolved host path) with flags, no folder on the way followed when it is a
    // link; the file descriptor or -1 (one log line).
    int OpenWithoutLinks(const std::string& host, int flags) const;

    int m_Fd = -1;
    Mode_e m_Mode = MODE_READ;
    std::string m_Path;
};

}  // namespace XP
