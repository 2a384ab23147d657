/*
 * Appends lines to one size-limited file, holding one mutex through each call. Open takes over the
 * size the file already has, Write adds to that count and calls RotateLocked before a line that
 * would pass the limit. After a failed open, at first or in a rotation, the file is not valid and
 * Write drops lines until Open succeeds.
 */
#include "nmos/NmosPrintLog.h"

#include <log4cpp/Category.hh>

#include <algorithm>

#include "xp/CFs.h"

namespace Nmos
{

namespace
{

log4cpp::Category& PrintLogCategory()
{
    return log4cpp::Category::getInstance("qvl.nmos.NmosPrintLog");
}

std::string FolderOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    // "/var/log/a.log" gives "/var/log"; "/a.log" gives "/", where cutting at the slash would
    // leave an empty text.
    return slash == std::string::npos || slash == 0 ? std::string("/") : path.substr(0, slash);
}

}  // namespace

bool NmosPrintLog::Open(const std::string& path, uint64_t limitBytes)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_File.Close();
    m_Path = path;
    // At least 1, so that m_Limit - 1 in Write cannot wrap round below zero.
    m_Limit = std::max<uint64_t>(limitBytes, 1);
    m_Failed = false;
    if (!XP::CFs::MkDir(FolderOf(path)))
    {
        PrintLogCategory().error("Open(): cannot make the folder of %s", path.c_str());
        return false;
    }
    if (!m_File.Open(path, XP::CFile::MODE_APPEND, XP::CFile::ACCESS_OPEN_ALWAYS))
    {
        PrintLogCategory().error("Open(): cannot open %s", path.c_str());
        return false;
    }
    m_Size = static_cast<uint64_t>(std::max<int64_t>(m_File.GetSize(), 0));
    return true;
}

void NmosPrintLog::Close()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_File.Close();
}

bool NmosPrintLog::IsOpen() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_File.IsValid();
}

void NmosPrintLog::Write(const std::string& line)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (!m_File.IsValid())
    {
        return;
    }
    // One byte is kept for the newline: with a limit of 100, at most 99 bytes of the line are
    // written.
    std::string text = line.substr(0, m_Limit - 1) + "\n";
    // An empty file is not rotated. With a limit of 100 and 90 bytes held, a text of 10 still fits
    // and one of 11 rotates.
    if (m_Size > 0 && m_Size + text.size() > m_Limit)
    {
        RotateLocked();
        if (!m_File.IsValid())
        {
            return;
        }
    }
    const ssize_t written = m_File.Write(text.data(), text.size());
    if (written < 0)
    {
        if (!m_Failed)
        {
            PrintLogCategory().error("Write(): cannot write %s", m_Path.c_str());
            m_Failed = true;
        }
        return;
    }
    m_Size += static_cast<uint64_t>(written);
}

void NmosPrintLog::RotateLocked()
{
    m_File.Close();
    if (!XP::CFs::MoveFile(m_Path, m_Path + ".1") && !m_Failed)
    {
        PrintLogCategory().error("RotateLocked(): cannot move %s aside", m_Path.c_str());
        m_Failed = true;
    }
    // A file that could not be moved is emptied instead: the limit holds either way.
    if (!m_File.Open(m_Path, XP::CFile::MODE_WRITE, XP::CFile::ACCESS_CREATE_ALWAYS) && !m_Failed)
    {
        PrintLogCategory().error("RotateLocked(): cannot start %s again", m_Path.c_str());
        m_Failed = true;
    }
    m_Size = 0;
}

}  // namespace Nmos
