#pragma once
// The description of a coded audio stream: the framework's codec code, the sample rate, the
// channel count and the form of the samples. Encode chains fill it for every access unit they
// deliver (ring writers frame the unit by its codec); decode chains report it for the stream
// they decode. The numbers are the framework's and are passed through the system unchanged.
// A value type.

#include <cstdint>

namespace Cmf
{

struct AudioCodecInfo_t
{
    // Codes the framework names. The codes between them (1, 3, 6, 7, 9, 11) are other framings
    // of the same families that no coder of this framework produces; 8 and 10 belong to the
    // AC-3 family.
    enum Codec_e : uint32_t
    {
        CODEC_AC3 = 0,
        // AAC frames that carry their own ADTS headers.
        CODEC_AAC_ADTS = 2,
        // Raw AAC frames (no transport header): whoever sends them adds the framing.
        CODEC_AAC_RAW = 4,
        CODEC_MPEG_AUDIO = 5,
        // AAC, framing left to the encoder (the encode chain's default request).
        CODEC_AAC = 12,
    };

    // The form of the samples: what an encoder was given, what a decoder puts out; NONE when
    // it does not apply (the coded units themselves). The framework's codes, not bit counts.
    enum AudioBitsPerSample_e : uint32_t
    {
        BITS_PER_SAMPLE_NONE = 0,
        BITS_PER_SAMPLE_16 = 1,
        BITS_PER_SAMPLE_20 = 2,
        BITS_PER_SAMPLE_24 = 3,
        BITS_PER_SAMPLE_32 = 4,
        // 32-bit floating point, as the decode chain delivers its sound.
        BITS_PER_SAMPLE_FLOAT = 5,
    };

    Codec_e codec = CODEC_AC3;
    uint32_t sampleRate = 0;  // Hz
    uint32_t channels = 0;
    AudioBitsPerSample_e bitsPerSample = BITS_PER_SAMPLE_NONE;

    uint32_t GetChannelCount() const { return channels; }

    bool operator==(const AudioCodecInfo_t&) const = default;
};

}  // namespace Cmf
