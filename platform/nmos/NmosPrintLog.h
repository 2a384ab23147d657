#pragma once
// The node's own print log: whole lines appended to one file of the unit (through the board
// root), kept under a size limit by one rotation. When a line would take the file past the
// limit, the file becomes "<path>.1" (replacing an older one) and a new file starts, so the
// two files together never hold more than twice the limit. A line longer than the limit is cut
// to it. Failures (folder, file, rename) are logged once per Open and the lines are dropped:
// the log never stops the node.
//
// Thread rules: every operation may be called from any thread; one mutex serialises them.

#include <cstdint>
#include <mutex>
#include <string>

#include "xp/CFile.h"
#include "xp/CUncopyable.h"

namespace Nmos
{

class NmosPrintLog : private XP::CUncopyable
{
public:
    NmosPrintLog() = default;
    ~NmosPrintLog() = default;

    // Makes the file's folder when missing and appends to the file from now on. False (one log
    // line) when the file cannot be opened; the log stays closed then.
    [[nodiscard]] bool Open(const std::string& path, uint64_t limitBytes);
    void Close();
    bool IsOpen() const;

    // Appends the text and a newline; nothing while closed.
    void Write(const std::string& line);

private:
    // Moves the full file aside and starts a new one; m_Mutex held.
    void RotateLocked();

    mutable std::mutex m_Mutex;  // guards every member below
    XP::CFile m_File;
    std::string m_Path;
    uint64_t m_Limit = 0;
    uint64_t m_Size = 0;
    bool m_Failed = false;  // a failure was logged since Open
};

}  // namespace Nmos
