#pragma once

#include <string>

#include "csf/CParam.h"

namespace CSF
{

// A JSON description file (a unit path, resolved under the board root) read whole at construction;
// Body() is the parsed tree. A file that cannot be read or parsed leaves IsValid() false and Body()
// null, with CParam::DeserializeFile's log line.
class CCsfFile
{
public:
    explicit CCsfFile(const std::string& path);
    bool IsValid() const { return m_Valid; }
    const CParam& Body() const { return m_Body; }

private:
    CParam m_Body;
    bool m_Valid = false;
};

}  // namespace CSF
