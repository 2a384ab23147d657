#include "cmf/SoundGenerator.h"

#include <cmath>
#include <numbers>

#include "cmf/Sound.h"

namespace Cmf
{

namespace
{
constexpr int64_t CLOCK_27M = 27000000;
}  // namespace

void SoundGenerator::SetBasePts(const Pcr& pts)
{
    m_BasePts = pts;
    m_Samples = 0;
}

bool SoundGenerator::GenerateSound(Sound& sound)
{
    if (!sound.IsValid())
    {
        return false;
    }
    const uint64_t rate = sound.GetSampleFrequency();
    // From the sample count since the base, not added block by block, so no rounding piles up.
    const int64_t offset27M = static_cast<int64_t>(m_Samples * CLOCK_27M / rate);
    sound.SetPts(m_BasePts.IsValid() ? Pcr(m_BasePts.GetValue() + offset27M) : m_BasePts);
    for (size_t n = 0; n < sound.GetSampleCount(); ++n)
    {
        // The phase from the remainder of whole tone periods, so it stays exact however long
        // the tone runs.
        const uint64_t cycles = (m_Samples + n) * TONE_HZ % rate;
        const auto value =
            static_cast<float>(AMPLITUDE * std::sin(2.0 * std::numbers::pi * static_cast<double>(cycles) /
                                                    static_cast<double>(rate)));
        for (size_t c = 0; c < sound.GetChannelCount(); ++c)
        {
            sound.GetChannel(c)[n] = value;
        }
    }
    m_Samples += sound.GetSampleCount();
    return true;
}

}  // namespace Cmf
