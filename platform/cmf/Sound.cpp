/*
 * Builds a sound block with one equally sized slice per channel and checks whether it is usable.
 */
#include "cmf/Sound.h"

namespace Cmf
{

Sound::Sound(const SoundInfo_t& info, size_t channels, size_t samples, Pcr pts)
    : m_Info(info), m_Samples(samples), m_Pts(pts)
{
    m_Channels.reserve(channels);
    for (size_t c = 0; c < channels; ++c)
    {
        m_Channels.emplace_back(samples);
    }
}

bool Sound::IsValid() const
{
    // With 2 channels and 0 samples, m_Channels is not empty, so m_Samples needs its own test.
    return m_Info.layout == SoundInfo_t::LAYOUT_PLANAR_32 && m_Info.sampleRate != 0 && !m_Channels.empty() &&
           m_Samples != 0;
}

}  // namespace Cmf
