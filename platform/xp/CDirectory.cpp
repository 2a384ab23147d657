/*
 * Walks one folder with a readdir stream. Open turns the unit path into a host path and keeps both
 * the stream and that path; GetNextEntry and GetNextFile then take one name per call from the
 * shared stream. The kept host path is needed again to classify entries whose type readdir leaves
 * open.
 */
#include "xp/CDirectory.h"

#include <sys/stat.h>

#include "xp/CRootDir.h"

namespace XP
{

CDirectory::~CDirectory()
{
    Close();
}

bool CDirectory::Open(const std::string& path)
{
    Close();
    if (!CRootDir::Resolve(path, m_HostPath))
    {
        return false;
    }
    m_Dir = opendir(m_HostPath.c_str());
    return m_Dir != nullptr;
}

void CDirectory::Close()
{
    if (m_Dir != nullptr)
    {
        closedir(m_Dir);
        m_Dir = nullptr;
    }
}

bool CDirectory::IsDirectory(const struct dirent* entry) const
{
    if (entry->d_type == DT_DIR)
    {
        return true;
    }
    // DT_UNKNOWN comes from file systems that report no type, and DT_LNK says nothing about the
    // target, so both need the stat below.
    if (entry->d_type != DT_UNKNOWN && entry->d_type != DT_LNK)
    {
        return false;
    }
    // The link's target is looked up through the board root like any other path.
    std::string host = m_HostPath + "/" + entry->d_name;
    std::string unitPath;
    if (CRootDir::ToSystemPath(host, unitPath) && !CRootDir::Resolve(unitPath, host))
    {
        return false;
    }
    struct stat st;
    return stat(host.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string CDirectory::GetNextEntry(bool* isDirectory)
{
    if (m_Dir == nullptr)
    {
        return std::string();
    }
    const struct dirent* entry = readdir(m_Dir);
    if (entry == nullptr)
    {
        return std::string();
    }
    if (isDirectory != nullptr)
    {
        *isDirectory = IsDirectory(entry);
    }
    return entry->d_name;
}

std::string CDirectory::GetNextFile()
{
    for (;;)
    {
        bool directory = false;
        std::string name = GetNextEntry(&directory);
        // At the end directory is still false and the empty name goes out.
        if (name.empty() || !directory)
        {
            return name;
        }
    }
}

}  // namespace XP
