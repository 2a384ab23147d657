/*
 * Makes a uniquely named folder with mkdtemp, keeps its resolved path for the object's life and
 * deletes the tree at the end; MemoryParent picks a parent for large folders.
 */
#include "testing/TempFolder.h"

#include <stdlib.h>
#include <linux/magic.h>
#include <sys/vfs.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>

TempFolder::TempFolder(const std::string& prefix, const std::string& parent)
{
    std::string pattern = parent + "/" + prefix + "-XXXXXX";
    // mkdtemp replaces the X's inside pattern itself, so on success pattern holds the real name.
    if (::mkdtemp(pattern.data()) == nullptr)
    {
        throw std::runtime_error("TempFolder: cannot make " + pattern + ": " + std::strerror(errno));
    }
    m_Path = std::filesystem::canonical(pattern).string();
}

std::string TempFolder::MemoryParent()
{
    // Room for the boards that run side by side: each touches up to a gigabyte of its DDR.
    constexpr unsigned long long ROOM = 4ULL << 30;
    struct statfs shm
    {
    };
    if (::statfs("/dev/shm", &shm) == 0 && shm.f_type == TMPFS_MAGIC &&
        static_cast<unsigned long long>(shm.f_bavail) * static_cast<unsigned long long>(shm.f_bsize) >= ROOM)
    {
        return "/dev/shm";
    }
    return "/tmp";
}

TempFolder::~TempFolder()
{
    std::error_code ignored;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(m_Path, ignored);
}
