/*
 * Mirrors audio blocks into a file in shared memory while a switch file is present. The
 * constructor splits the path and keeps one folder descriptor; Write looks both names up through
 * it, then creates the file by its full path. A negative descriptor turns Write into a no-op.
 */
#include "audio/DantePcmDump.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <log4cpp/Category.hh>

#include "xp/CRootDir.h"

const char* const DantePcmDump::TRIGGER_FILE = "/dev/shm/dante_write_pcm";

namespace
{

const char* const FOLDER = "/dev/shm";
const char* const TRIGGER_NAME = "dante_write_pcm";

}  // namespace

DantePcmDump::DantePcmDump(std::string path) : m_Path(std::move(path))
{
    // Without a slash, rfind gives npos, so slash + 1 is 0 and the name is the whole path; the
    // folder comparison below then fails and no dump is made.
    const size_t slash = m_Path.rfind('/');
    m_Name = m_Path.substr(slash + 1);
    std::string host;
    if (m_Path.compare(0, slash, FOLDER) != 0 || !XP::CRootDir::Resolve(FOLDER, host))
    {
        log4cpp::Category::getInstance("qvl.audio.DantePcmDump")
            .error("DantePcmDump(): no dump to %s", m_Path.c_str());
        return;
    }
    m_Folder = ::open(host.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (m_Folder < 0)
    {
        log4cpp::Category::getInstance("qvl.audio.DantePcmDump")
            .error("DantePcmDump(): %s: %s", host.c_str(), strerror(errno));
    }
}

DantePcmDump::~DantePcmDump()
{
    if (m_Folder >= 0)
    {
        ::close(m_Folder);
    }
}

bool DantePcmDump::Exists(const char* name) const
{
    struct stat status = {};
    return ::fstatat(m_Folder, name, &status, AT_SYMLINK_NOFOLLOW) == 0;
}

void DantePcmDump::Write(const XP::CSlice<int>& block)
{
    if (block.GetLength() == 0 || m_Folder < 0 || !Exists(TRIGGER_NAME))
    {
        return;
    }
    if (!Exists(m_Name.c_str()))
    {
        m_File = std::make_shared<XP::CFile>(m_Path, XP::CFile::MODE_APPEND, XP::CFile::ACCESS_CREATE_NEW);
    }
    // The size is tested before the append, so the last block may carry the file past the limit.
    if (m_File && m_File->IsValid() && m_File->GetSize() <= MAX_BYTES)
    {
        // A failed append only loses dump data.
        static_cast<void>(m_File->Write(block.GetData(), block.GetLength() * sizeof(int)));
    }
}
