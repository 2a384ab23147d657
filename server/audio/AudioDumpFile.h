#pragma once
// The engineering dump of an audio media object: while a switch file exists under "/dev/shm",
// what the object moves is appended to a dump file there, up to a size limit.
//
// The dump file is made when it does not exist and then held: removing it starts a new one
// with the next append, and a file that exists while none is held (left by an earlier run) is
// not written until it is removed. "/dev/shm" is world-writable and the daemon runs as root, so
// nothing here follows a symbolic link: a link at the dump path counts as an existing file that
// is never opened, and one planted between the check and the open is refused by the open.
//
// Errors are not reported: writing simply stops at the limit or when the file cannot be made.
// Not thread-safe: one owner thread appends.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "xp/CFile.h"

class AudioDumpFile
{
public:
    // switchPath: the node whose existence turns the dump on; limit: the size in bytes past
    // which nothing more is appended.
    AudioDumpFile(std::string switchPath, uint64_t limit);

    // Appends to the held file, making `path` first when no node of that name exists.
    void Append(const std::string& path, const void* data, size_t size);

private:
    const std::string m_SwitchPath;
    const uint64_t m_Limit;
    std::unique_ptr<XP::CFile> m_File;  // the held dump, once made
};
