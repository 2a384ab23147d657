#pragma once
// The engineering dump of a Dante audio path: while the switch file "/dev/shm/dante_write_pcm"
// exists, every block written is appended to the dump file as raw 32-bit samples, until the
// file has grown past MAX_BYTES (100 MiB). Removing the switch stops the dump; removing the
// dump file while the switch exists starts a new one.
//
// "/dev/shm" is writable by anyone on the unit, so the dump file is only ever created anew
// (XP::CFile::ACCESS_CREATE_NEW): a name planted there beforehand, a symbolic link above all,
// is never opened, and the dump is skipped instead. Every problem skips the dump silently;
// the audio path never waits on it beyond the append itself.
//
// Threads: one thread at a time (the audio worker of its owner; Release from the owner once
// that worker has stopped).

#include <cstdint>
#include <memory>
#include <string>

#include "xp/CFile.h"
#include "xp/CSlice.h"

class DantePcmDump
{
public:
    static const char* const TRIGGER_FILE;
    static constexpr int64_t MAX_BYTES = 104857600;

    explicit DantePcmDump(std::string path) : m_Path(std::move(path)) {}

    void Write(const XP::CSlice<int>& block);
    // Closes the dump file held, if any.
    void Release() { m_File.reset(); }

private:
    std::string m_Path;
    std::shared_ptr<XP::CFile> m_File;
};
