#pragma once
// A block of sound: the same number of samples in each channel, one slice of 32-bit slots per
// channel, its description (SoundInfo_t) and the presentation time of its first sample.
//
// A sound is valid when it has a planar layout, a sample rate, at least one channel and at
// least one sample; the default-constructed one is not, and is what a failed step returns.
// Copies share the channel buffers (handing a block on never copies samples); whoever changes
// samples owns the block alone. A value type.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "cmf/Pcr.h"
#include "cmf/SoundInfo.h"
#include "xp/CSlice.h"

namespace Cmf
{

class Sound
{
public:
    using Channel_t = XP::CSlice<float>;

    Sound() = default;
    // `channels` zeroed channels of `samples` samples each.
    Sound(const SoundInfo_t& info, size_t channels, size_t samples, Pcr pts);

    bool IsValid() const;

    const SoundInfo_t& GetInfo() const { return m_Info; }
    uint32_t GetSampleFrequency() const { return m_Info.sampleRate; }
    size_t GetChannelCount() const { return m_Channels.size(); }
    size_t GetSampleCount() const { return m_Samples; }

    // Unchecked, like an array: channel < GetChannelCount().
    Channel_t& GetChannel(size_t channel) { return m_Channels[channel]; }
    const Channel_t& GetChannel(size_t channel) const { return m_Channels[channel]; }

    const Pcr& GetPts() const { return m_Pts; }
    void SetPts(const Pcr& pts) { m_Pts = pts; }

private:
    SoundInfo_t m_Info;
    size_t m_Samples = 0;
    std::vector<Channel_t> m_Channels;
    Pcr m_Pts;
};

}  // namespace Cmf
