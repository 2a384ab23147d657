// The test tone: a 1 kHz sine at -6 dBFS measured by correlation over one second, identical in
// every channel and without a break between blocks; time stamps from the base on, and both
// started again by SetBasePts.
#include "cmf/SoundGenerator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "cmf/Sound.h"

namespace
{

constexpr uint32_t RATE = 48000;
constexpr size_t BLOCK = 1024;

Cmf::Sound Block()
{
    return Cmf::Sound({Cmf::SoundInfo_t::LAYOUT_PLANAR_32, RATE}, 2, BLOCK, Cmf::Pcr());
}

// The amplitude of the component at hz in samples (a single-bin DFT over whole seconds).
double Amplitude(const std::vector<float>& samples, double hz)
{
    double re = 0;
    double im = 0;
    for (size_t n = 0; n < samples.size(); ++n)
    {
        const double phase = 2 * std::numbers::pi * hz * static_cast<double>(n) / RATE;
        re += samples[n] * std::cos(phase);
        im += samples[n] * std::sin(phase);
    }
    return 2 * std::hypot(re, im) / static_cast<double>(samples.size());
}

TEST(SoundGeneratorTest, OneKilohertzToneAcrossBlocks)
{
    Cmf::SoundGenerator generator;
    generator.SetBasePts(Cmf::Pcr(900, 0));
    std::vector<float> tone;
    for (size_t block = 0; tone.size() < RATE; ++block)
    {
        Cmf::Sound sound = Block();
        ASSERT_TRUE(generator.GenerateSound(sound));
        EXPECT_EQ(sound.GetPts(), Cmf::Pcr(900 + block * 1920, 0)) << "block " << block;
        for (size_t n = 0; n < BLOCK; ++n)
        {
            ASSERT_EQ(sound.GetChannel(0)[n], sound.GetChannel(1)[n]) << "sample " << n;
        }
        tone.insert(tone.end(), sound.GetChannel(0).begin(), sound.GetChannel(0).end());
    }
    tone.resize(RATE);  // exactly one second: every other whole-hertz bin is orthogonal
    EXPECT_NEAR(Amplitude(tone, 1000), Cmf::SoundGenerator::AMPLITUDE, 1e-4);
    for (double other : {500.0, 999.0, 1001.0, 2000.0, 3000.0})
    {
        EXPECT_LT(Amplitude(tone, other), 1e-4) << other << " Hz";
    }
    EXPECT_NEAR(tone[12], Cmf::SoundGenerator::AMPLITUDE, 1e-6) << "a quarter period in, the crest";

    // Started again: time stamp and phase.
    generator.SetBasePts(Cmf::Pcr(0, 0));
    Cmf::Sound again = Block();
    ASSERT_TRUE(generator.GenerateSound(again));
    EXPECT_EQ(again.GetPts(), Cmf::Pcr(0, 0));
    EXPECT_EQ(std::vector<float>(again.GetChannel(0).begin(), again.GetChannel(0).end()),
              std::vector<float>(tone.begin(), tone.begin() + BLOCK));
}

TEST(SoundGeneratorTest, AnInvalidSoundIsLeftAlone)
{
    Cmf::SoundGenerator generator;
    Cmf::Sound empty;
    EXPECT_FALSE(generator.GenerateSound(empty));
    Cmf::Sound noRate({Cmf::SoundInfo_t::LAYOUT_PLANAR_32, 0}, 1, BLOCK, Cmf::Pcr());
    EXPECT_FALSE(generator.GenerateSound(noRate));
    EXPECT_FALSE(noRate.GetPts().IsValid());
    EXPECT_EQ(noRate.GetChannel(0)[1], 0.0F);
    Cmf::Sound sound = Block();
    ASSERT_TRUE(generator.GenerateSound(sound));
    EXPECT_EQ(sound.GetPts(), Cmf::Pcr(0, 0)) << "a refused block used up no samples";
}

}  // namespace
