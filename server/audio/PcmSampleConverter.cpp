/*
 * Changes the sample format of a planar sound and leaves its rate alone. Convert sets up one
 * resampler with equal input and output rates, runs each channel through it in turn and frees it
 * before returning. An input or resampler that cannot be used yields a default-constructed Sound.
 */
#include "audio/PcmSampleConverter.h"

extern "C"
{
#include <libavutil/channel_layout.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

#include <cstdint>

namespace
{

constexpr int PTS_CLOCK_HZ = 90000;

}  // namespace

Cmf::Sound PcmSampleConverter::Convert(const Cmf::Sound& sound, Direction_e direction)
{
    if (!sound.IsValid())
    {
        return Cmf::Sound();
    }
    const AVSampleFormat in = direction == INT32_TO_FLOAT ? AV_SAMPLE_FMT_S32 : AV_SAMPLE_FMT_FLTP;
    const AVSampleFormat out = direction == INT32_TO_FLOAT ? AV_SAMPLE_FMT_FLTP : AV_SAMPLE_FMT_S32;
    const int rate = static_cast<int>(sound.GetSampleFrequency());
    // One mono context serves every channel: with a single channel, packed S32 and planar FLTP
    // both take one data pointer, which suits the planar Sound.
    AVChannelLayout mono;
    av_channel_layout_default(&mono, 1);
    SwrContext* swr = nullptr;
    const int allocated = swr_alloc_set_opts2(&swr, &mono, out, rate, &mono, in, rate, 0, nullptr);
    if (allocated < 0 || swr == nullptr || swr_init(swr) < 0)
    {
        swr_free(&swr);
        return Cmf::Sound();
    }
    const int64_t delay = swr_get_delay(swr, PTS_CLOCK_HZ);
    const uint64_t base = sound.GetPts().GetBase();
    // Adding one wrap first keeps the unsigned difference from going below zero: base 0 and a
    // delay of 90 ticks give BASE_WRAP - 90.
    const Cmf::Pcr pts(base + Cmf::Pcr::BASE_WRAP - static_cast<uint64_t>(delay) % Cmf::Pcr::BASE_WRAP, 0);
    const int count = static_cast<int>(sound.GetSampleCount());
    Cmf::Sound converted(sound.GetInfo(), sound.GetChannelCount(), sound.GetSampleCount(), pts);
    for (size_t c = 0; c < sound.GetChannelCount(); ++c)
    {
        const uint8_t* from = reinterpret_cast<const uint8_t*>(sound.GetChannel(c).GetData());
        uint8_t* to = reinterpret_cast<uint8_t*>(converted.GetChannel(c).GetData());
        static_cast<void>(swr_convert(swr, &to, count, &from, count));
    }
    swr_free(&swr);
    return converted;
}
