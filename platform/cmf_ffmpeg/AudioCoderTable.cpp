#include "cmf_ffmpeg/AudioCoderTable.h"

#include <algorithm>
#include <iterator>

namespace Cmf
{

namespace
{

// The encoder's raw frames are framed by whoever sends them (the ring writer adds ADTS); the
// decoder reads ADTS frames, whose headers carry what it needs to start.
constexpr AudioCoder_t CODERS[] = {
    {AudioCodecInfo_t::CODEC_AAC_ADTS, "aac", AudioCodecInfo_t::CODEC_AAC_RAW, "aac"},
    {AudioCodecInfo_t::CODEC_AAC_RAW, "aac", AudioCodecInfo_t::CODEC_AAC_RAW, nullptr},
    {AudioCodecInfo_t::CODEC_AAC, "aac", AudioCodecInfo_t::CODEC_AAC_RAW, nullptr},
};

}  // namespace

const AudioCoder_t* AudioCoderTable::Find(uint32_t code)
{
    const auto* it = std::find_if(std::begin(CODERS), std::end(CODERS),
                                  [code](const AudioCoder_t& c) { return c.code == code; });
    return it != std::end(CODERS) ? it : nullptr;
}

}  // namespace Cmf
