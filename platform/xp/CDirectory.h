#pragma once
// Reads the names in a folder of the unit, in the order the file system yields them.

#include <dirent.h>

#include <string>

#include "xp/CUncopyable.h"

namespace XP
{

class CDirectory : private CUncopyable
{
public:
    CDirectory() = default;
    ~CDirectory();

    // Closes a folder already open first. False when the folder cannot be opened (no log
    // line: callers treat a missing folder as an empty one).
    [[nodiscard]] bool Open(const std::string& path);
    void Close();
    bool IsOpen() const { return m_Dir != nullptr; }

    // The next name that is not a folder (files, links, device nodes); "" at the end.
    std::string GetNextFile();
    // The next name of any kind, "." and ".." included; "" at the end. isDirectory, when
    // given, tells whether the entry is a folder (a link to a folder counts as one).
    std::string GetNextEntry(bool* isDirectory = nullptr);

private:
    bool IsDirectory(const struct dirent* entry) const;

    DIR* m_Dir = nullptr;
    std::string m_HostPath;
};

}  // namespace XP
