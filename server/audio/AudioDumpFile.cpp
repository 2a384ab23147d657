#include "audio/AudioDumpFile.h"

#include <utility>

#include "xp/CFs.h"

AudioDumpFile::AudioDumpFile(std::string switchPath, uint64_t limit)
    : m_SwitchPath(std::move(switchPath)), m_Limit(limit)
{
}

void AudioDumpFile::Append(const std::string& path, const void* data, size_t size)
{
    if (size == 0 || !XP::CFs::FsNodeExists(m_SwitchPath))
    {
        return;
    }
    if (!XP::CFs::FsNodeExists(path))
    {
        auto file = std::make_unique<XP::CFile>();
        // Refused (a link planted meanwhile, a full folder): logged by the open, retried with
        // the next append.
        static_cast<void>(file->OpenNoFollow(path, XP::CFile::MODE_APPEND, XP::CFile::ACCESS_OPEN_ALWAYS));
        m_File = std::move(file);
    }
    if (m_File && m_File->IsValid() && static_cast<uint64_t>(m_File->GetSize()) <= m_Limit)
    {
        // A failed write stops nothing else: the dump is an engineer's aid.
        static_cast<void>(m_File->Write(data, size));
    }
}
