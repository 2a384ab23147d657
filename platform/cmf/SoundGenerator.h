#pragma once
// A test tone: a 1 kHz sine at half of full scale (-6 dBFS), the same in every channel, carried
// on without a break from one block to the next at the block's own sample rate.
//
// Each block is stamped with the base time stamp plus the duration of the samples generated
// since SetBasePts, so consecutive blocks carry consecutive time stamps (1920 ticks of 90 kHz
// per 1024 samples at 48 kHz) and SetBasePts starts both the time stamps and the tone's phase
// again.
//
// A value type; one thread uses one generator at a time.

#include <cstdint>

#include "cmf/Pcr.h"

namespace Cmf
{

class Sound;

class SoundGenerator
{
public:
    static constexpr uint32_t TONE_HZ = 1000;
    static constexpr float AMPLITUDE = 0.5F;

    // The time stamp of the next block; the tone starts again at phase 0.
    void SetBasePts(const Pcr& pts);

    // Fills every channel of sound with the next GetSampleCount() samples of the tone and sets
    // its time stamp. False, sound unchanged, for a sound that is not valid (Sound::IsValid).
    [[nodiscard]] bool GenerateSound(Sound& sound);

private:
    Pcr m_BasePts{0, 0};
    uint64_t m_Samples = 0;  // generated since SetBasePts
};

}  // namespace Cmf
