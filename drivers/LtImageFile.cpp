/*
 * Creates an empty, uniquely named file in the resolved "/tmp" and keeps only its unit path until
 * destruction.
 */
#include "drivers/LtImageFile.h"

#include <stdlib.h>
#include <unistd.h>

#include "xp/CFs.h"
#include "xp/CRootDir.h"

LtImageFile::LtImageFile(const std::string& prefix)
{
    std::string folder;
    if (!XP::CRootDir::Resolve("/tmp", folder))
    {
        return;
    }
    std::string host = folder + "/" + prefix + "-XXXXXX";
    // mkstemp replaces the six X characters in place, so host must be writable and then holds the
    // real name.
    const int fd = mkstemp(host.data());
    if (fd < 0)
    {
        return;
    }
    close(fd);
    if (!XP::CRootDir::ToSystemPath(host, m_Path))
    {
        unlink(host.c_str());
        m_Path.clear();
    }
}

LtImageFile::~LtImageFile()
{
    // A scratch image DelFile cannot remove is logged there and left behind.
    if (IsValid())
    {
        static_cast<void>(XP::CFs::DelFile(m_Path));
    }
}
