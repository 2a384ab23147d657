#include "csf/CCsfFile.h"

namespace CSF
{

CCsfFile::CCsfFile(const std::string& path)
{
    m_Valid = m_Body.DeserializeFile(path);
    if (!m_Valid)
    {
        m_Body = CParam();
    }
}

}  // namespace CSF
