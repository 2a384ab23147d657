/*
 * Sums bytes and samples across calls until they span a second, then gives their average rate.
 */
#include "cmf_ffmpeg/AudioBitrateWindow.h"

namespace Cmf
{

bool AudioBitrateWindow::Add(size_t bytes, int64_t samples, uint32_t rate, unsigned long& bitrate)
{
    m_Bytes += bytes;
    m_Samples += samples > 0 ? samples : 0;
    if (rate == 0 || m_Samples < static_cast<int64_t>(rate))
    {
        return false;
    }
    // 16000 bytes over 48128 samples at 48000 Hz give 127659 bit/s.
    bitrate = static_cast<unsigned long>(m_Bytes * 8 * rate / static_cast<uint64_t>(m_Samples));
    Reset();
    return true;
}

void AudioBitrateWindow::Reset()
{
    m_Bytes = 0;
    m_Samples = 0;
}

}  // namespace Cmf
