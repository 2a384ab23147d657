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
// The switch is looked for once per block, and a lookup of a whole path under the board root
// would cost more than the block's way into the FPGA: the folder of the two files is resolved
// and opened once, at construction, and the names are looked up in it. Both files live in
// that one folder.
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

    // path: the dump file, a unit path in the folder of the switch. A folder that cannot be
    // opened (logged) means no dump.
    explicit DantePcmDump(std::string path);
    ~DantePcmDump();
    DantePcmDump(const DantePcmDump&) = delete;
    DantePcmDump& operator=(const DantePcmDump&) = delete;

    void Write(const XP::CSlice<int>& block);
    // Closes the dump file held, if any.
    void Release() { m_File.reset(); }

private:
    // Whether the name exists in the folder, a symbolic link included (never followed).
    bool Exists(const char* name) const;

    std::string m_Path;
    std::string m_Name;  // of the dump file in the folder
    int m_Folder = -1;   // O_PATH descriptor of the folder; -1: no dump
    std::shared_ptr<XP::CFile> m_File;
};
