/*
 * Reduces a parsed device's lists to the one format, rate and channel mask a direction runs with.
 */
#include "usb/UacFuncConfig.h"

const StreamFormatInfo* UacFuncConfig::ChooseFormat(const std::vector<AudioStreamInfo>& streams)
{
    for (auto stream = streams.rbegin(); stream != streams.rend(); ++stream)
    {
        if (!stream->formats.empty())
            return &stream->formats.back();
    }
    return nullptr;
}

uint32_t UacFuncConfig::ChooseRate(const StreamFormatInfo& format)
{
    if (format.samFreqType == 0)
        return format.upperFrequency;
    return format.frequencies.empty() ? DEFAULT_RATE : format.frequencies.back();
}

int32_t UacFuncConfig::ChannelMask(unsigned channels)
{
    // Two channels give (1 << 2) - 1 = 3; shifting a 32-bit value by 32 is undefined, hence the
    // separate case.
    return static_cast<int32_t>(channels >= 32 ? 0xFFFFFFFFu : (1u << channels) - 1);
}
