#include "audio/DantePcmDump.h"

#include "xp/CFs.h"

const char* const DantePcmDump::TRIGGER_FILE = "/dev/shm/dante_write_pcm";

void DantePcmDump::Write(const XP::CSlice<int>& block)
{
    if (block.GetLength() == 0 || !XP::CFs::FsNodeExists(TRIGGER_FILE))
    {
        return;
    }
    if (!XP::CFs::FsNodeExists(m_Path))
    {
        m_File = std::make_shared<XP::CFile>(m_Path, XP::CFile::MODE_APPEND, XP::CFile::ACCESS_CREATE_NEW);
    }
    if (m_File && m_File->IsValid() && m_File->GetSize() <= MAX_BYTES)
    {
        // A failed append only loses dump data.
        static_cast<void>(m_File->Write(block.GetData(), block.GetLength() * sizeof(int)));
    }
}
