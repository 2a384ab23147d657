#pragma once
// One named POSIX shared-memory segment of the Dante engine, mapped read-write.
//
// Errors are POSIX error numbers (0 success): 22 for a name that is empty or 32 characters or
// longer (nothing is opened), 114 when this object already maps a segment, 11 for a segment
// of size 0, else the system's number of the failing open, fstat or mmap. A failed connect
// leaves nothing open. Segments are host-wide, not under the board root.
//
// Not thread-safe: one owner thread at a time.

#include <cstddef>
#include <memory>
#include <string>

namespace Dante
{

class SharedMemory
{
public:
    SharedMemory();
    ~SharedMemory();  // disconnects
    SharedMemory(const SharedMemory&) = delete;
    SharedMemory& operator=(const SharedMemory&) = delete;

    // globalNamespace is accepted for the engine's interface and changes nothing.
    [[nodiscard]] int connect(const std::string& name, bool globalNamespace);
    // Unmaps and closes; safe when not connected.
    void disconnect();
    // Base of the mapping, or null.
    void* get() const;
    // Bytes mapped; 0 when not connected.
    size_t getSize() const;

    // Writes "ERROR is <error>" to the standard error stream, then returns the system's text
    // of the error number (empty for 0).
    static std::string getErrorMessage(int error);

private:
    struct Impl;
    std::unique_ptr<Impl> m_Impl;
};

}  // namespace Dante
