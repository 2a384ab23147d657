#pragma once
// A private scratch file for one converted chip image: created with a unique name under the
// unit's "/tmp" by this object (mode 0600), deleted when the object goes. The bridge-chip
// drivers convert firmware and OSD tables into it, so a flash programmer only ever reads
// what this run wrote, never a file someone left or planted under a fixed name.

#include <string>

#include "xp/CUncopyable.h"

class LtImageFile : private XP::CUncopyable
{
public:
    // prefix: the start of the file name, e.g. "lt8668sx".
    explicit LtImageFile(const std::string& prefix);
    ~LtImageFile();

    // False when the file could not be created; Path() is empty then.
    bool IsValid() const { return !m_Path.empty(); }
    // The unit path, for DataConvertor and the flash programmers.
    const std::string& Path() const { return m_Path; }

private:
    std::string m_Path;
};
