#pragma once
// The bit rate of a coded audio stream, counted on the stream's own time line: bytes of coded
// units against the samples they carry, reported once a second of samples is counted. Unlike a
// wall-clock window it reads the same whatever the pace the units arrive at (a burst from a
// ring, a file read at once). Internal to this library; one owner, no lock.

#include <cstddef>
#include <cstdint>

namespace Cmf
{

class AudioBitrateWindow
{
public:
    // Counts a unit of `bytes` that carries `samples` samples at `rate` Hz. True, with the bit
    // rate in bit/s, when the window holds a second of samples or more; the window then starts
    // over.
    [[nodiscard]] bool Add(size_t bytes, int64_t samples, uint32_t rate, unsigned long& bitrate);
    void Reset();

private:
    uint64_t m_Bytes = 0;
    int64_t m_Samples = 0;
};

}  // namespace Cmf
