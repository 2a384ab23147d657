#pragma once
// A fresh folder for one test's files, made under "/tmp" (or under the host folder `parent`)
// and removed with everything in it when the object goes. "/tmp" rather than $TMPDIR: tests
// bind Unix sockets inside the folder, and a socket path must stay short.
//
// A folder that cannot be made throws std::runtime_error, which GoogleTest reports as the
// test's failure: an object that exists always has its own folder, so a test never goes on
// to write under an empty path, that is under the host's own "/".

#include <string>

class TempFolder
{
public:
    explicit TempFolder(const std::string& prefix = "qvl-test", const std::string& parent = "/tmp");
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    // A parent in memory for folders that hold a simulated board: the board's DDR is a set of
    // shared file mappings, and zeroing a frame buffer in a file on disk costs seconds (block
    // allocation on every first touch). "/dev/shm" when it is a tmpfs with room for a few boards
    // at once, else "/tmp".
    static std::string MemoryParent();

    // Host path of the folder, links resolved.
    const std::string& Path() const { return m_Path; }

private:
    std::string m_Path;
};
