#pragma once

#include <string>

#include "xp/CUncopyable.h"

namespace XP
{

// An exclusive single-instance lock: flock(LOCK_EX) on a lock file, taken without waiting and
// held for the object's life. A program takes it before it touches anything that a second copy
// of itself would share, and ends when another process holds it.
//
// The lock belongs to the open file, not to a thread or a process id: a child forked later
// (XP::CDaemon's detach) holds it on after its parent exits, and the descriptor is closed on
// exec, so programs the holder runs never inherit it. The kernel drops it when the holder dies,
// so a crash never leaves a stale lock. The file itself stays: a process that opened it
// meanwhile must lock the same file, not a new one.
class CInstanceLock : private CUncopyable
{
public:
    enum Result_e
    {
        LOCK_TAKEN,
        LOCK_HELD_ELSEWHERE,  // another open file holds it (another process, or another object)
        LOCK_FAILED,          // the file could not be opened or locked (logged)
    };

    CInstanceLock() = default;
    // Releases the lock.
    ~CInstanceLock();

    // path: a unit path, resolved under the board root; the file is created (0600, its owner's
    // alone) when missing, its folder is not. A held lock is not logged: the caller says what
    // it means. Taking it again while held gives LOCK_TAKEN.
    [[nodiscard]] Result_e Take(const std::string& path);
    bool IsHeld() const { return m_Fd >= 0; }

private:
    int m_Fd = -1;
};

}  // namespace XP
