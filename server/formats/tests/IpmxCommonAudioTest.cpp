// Audio enumerations, stream numbering, FPGA channels, labels and default addresses.

#include <gtest/gtest.h>

#include <string>

#include "formats/IpmxCommon.h"

namespace
{

using IpmxType = IpmxCommon::IpmxType_e;
using Path = IpmxCommon::PathChannel_e;

// Pins the translations between the numeric audio and stream codes and the values they stand for:
// hertz, bits, microseconds, channel masks, FPGA channels, multicast addresses and labels. The
// tests are tables of plain integers cast to the enumerations, so codes outside the listed values
// reach the functions too and their fallbacks are fixed along with the regular results. Where a
// translation has an inverse, the test checks that direction as well. The tests share no state and
// can run in any order.
TEST(IpmxCommonAudio, SampleRatesDepthsAndPacketTimes)
{
    const std::pair<int, unsigned> rates[] = {{1, 32000},  {2, 44100},  {3, 48000}, {4, 88200}, {5, 96000},
                                              {6, 176400}, {7, 192000}, {0, 0},     {8, 0},     {-1, 0}};
    for (const auto& [code, hz] : rates)
    {
        const auto rate = static_cast<AudioSampleRate_e>(code);
        EXPECT_EQ(IpmxCommon::GetTranslateAudioSampleRate(rate), hz) << code;
        if (hz != 0)
        {
            // The way back is checked for real rates only: an unknown code gives 0 Hz, but 0 Hz
            // translates to the 48000 code, so that pair does not round-trip.
            EXPECT_EQ(IpmxCommon::GetTranslateAudioSampleRate(hz), code);
        }
        // Only code 1 (32000 Hz) gets interval 2, which is 1000 us in the table further down. The
        // other codes, invalid ones included, get interval 1, which is 125 us.
        EXPECT_EQ(IpmxCommon::GetAudioPacketInterval(rate), code == 1 ? 2 : 1) << code;
    }
    // An unlisted rate becomes 48000 rather than the nearest entry: 22050 does not turn into
    // 32000.
    for (const unsigned hz : {22050u, 0u, 48001u, 4294967295u})
    {
        EXPECT_EQ(IpmxCommon::GetTranslateAudioSampleRate(hz), AUDIO_SAMPLE_RATE_48000) << hz;
    }

    // Depths match exactly and are not rounded: 18 bits gives code 0, not the code for 16 or 20.
    const std::pair<unsigned, int> bitsToDepth[] = {{16, 1}, {20, 2}, {24, 3}, {18, 0},
                                                    {17, 0}, {23, 0}, {0, 0},  {32, 0}};
    for (const auto& [bits, code] : bitsToDepth)
    {
        EXPECT_EQ(IpmxCommon::GetTranslateAudioBitDepth(bits), code) << bits;
    }
    // Codes other than 1 and 2 read as 24 bits, so an unsupported depth comes back changed: 18
    // bits becomes code 0, and code 0 becomes 24 bits.
    const std::pair<int, unsigned> depthToBits[] = {{1, 16}, {2, 20}, {3, 24}, {0, 24}, {4, 24}, {-1, 24}};
    for (const auto& [code, bits] : depthToBits)
    {
        EXPECT_EQ(IpmxCommon::GetTranslateAudioBitDepth(static_cast<AudioBitDepth_e>(code)), bits) << code;
    }

    // Only exactly 1000 us selects interval 2; 999 already falls to interval 1.
    const std::pair<unsigned, int> timeToInterval[] = {{1000, 2}, {125, 1}, {250, 1}, {0, 1}, {999, 1}};
    for (const auto& [us, code] : timeToInterval)
    {
        EXPECT_EQ(IpmxCommon::GetTranslateAudioPacketTime(us), code) << us;
    }
    const std::pair<int, unsigned> intervalToTime[] = {{2, 1000}, {1, 125}, {0, 125}, {3, 125}};
    for (const auto& [code, us] : intervalToTime)
    {
        EXPECT_EQ(IpmxCommon::GetTranslateAudioPacketTime(static_cast<AudioPacketInterval_e>(code)), us)
            << code;
    }
}

TEST(IpmxCommonAudio, ChannelsMasksLayoutsAndSources)
{
    // Counts outside the supported ones, 0 and negative values included, fall back to two
    // channels.
    const std::pair<int, unsigned> channels[] = {{0, 2}, {1, 1}, {6, 6}, {8, 8}, {9, 2}, {-2, 2}};
    for (const auto& [count, out] : channels)
    {
        EXPECT_EQ(IpmxCommon::GetTranslateAudioChannels(static_cast<AudioChannelNumber_e>(count)), out)
            << count;
    }
    // One mask bit enables a pair of channels, and an odd count rounds up: 3 channels need two
    // pairs, so the mask is 3. Zero and counts above 16 get mask 1, so the first pair stays
    // enabled.
    const std::pair<unsigned, unsigned> masks[] = {{0, 1},  {1, 1},    {2, 1},    {3, 3},  {6, 7},
                                                   {8, 15}, {15, 255}, {16, 255}, {17, 1}, {4294967295u, 1}};
    for (const auto& [count, mask] : masks)
    {
        EXPECT_EQ(IpmxCommon::GetTranslateAudioEnableChannel(count), mask) << count;
    }
    ASSERT_EQ(IpmxCommon::m_AudioChannelsEnableTable.size(), 16u);
    for (const auto& [count, mask] : IpmxCommon::m_AudioChannelsEnableTable)
    {
        // Recomputes the mask instead of copying it: count 5 gives (5 + 1) / 2 = 3 pairs, and (1
        // << 3) - 1 = 7.
        EXPECT_EQ(mask, (1u << ((count + 1) / 2)) - 1) << count;
    }
    for (const unsigned code : {0u, 19u, 31u, 255u})
    {
        EXPECT_EQ(IpmxCommon::GetTranslateAudioChannelLayout(static_cast<unsigned char>(code)),
                  static_cast<int>(code));
    }

    struct Case
    {
        int source, codec;
        unsigned value;
    };
    // The codec matters for source 4: codec 2 gives 5, while codecs 0 and 3 give 1. Unknown
    // sources give 0, the same value as source 1.
    const Case sources[] = {{1, 2, 0}, {2, 0, 2}, {3, 0, 3}, {4, 2, 5}, {4, 0, 1},
                            {4, 3, 1}, {5, 2, 6}, {0, 2, 0}, {6, 0, 0}, {-1, 2, 0}};
    for (const Case& c : sources)
    {
        EXPECT_EQ(IpmxCommon::GetTranslateAudioSourceValue(static_cast<InputAudioSource_e>(c.source),
                                                           static_cast<AudioCodecType_e>(c.codec)),
                  c.value)
            << c.source << "/" << c.codec;
    }
}

TEST(IpmxCommonStreams, ChannelIdsAndFpgaChannels)
{
    for (unsigned type = 0; type <= 4; ++type)
    {
        for (unsigned path = 0; path <= 2; ++path)
        {
            const unsigned id =
                IpmxCommon::GetChannelId(static_cast<unsigned char>(type), static_cast<unsigned char>(path));
            // Three path slots per type make the id reversible by division and remainder: type 2,
            // path 1 is 7, and 7 / 3 = 2 with remainder 1. A path of 3 would collide with path 0
            // of the next type.
            EXPECT_EQ(id, type * 3 + path);
            EXPECT_EQ(IpmxCommon::GetIpmxTypeByChannelId(id), static_cast<int>(type));
            EXPECT_EQ(IpmxCommon::GetPathChnByChannelId(id), static_cast<int>(path));
        }
    }
    EXPECT_EQ(IpmxCommon::GetChannelId(2, 1), 7u);
    // 255 * 3 + 255 is 1020, so the id must be computed wider than the 8-bit arguments.
    EXPECT_EQ(IpmxCommon::GetChannelId(255, 255), 1020u);
    EXPECT_EQ(IpmxCommon::GetPathChnByChannelId(9), 0);

    struct Case
    {
        unsigned group;
        int type;
        unsigned channel;
    };
    // Types 1 to 3 take three channels per group, so group 1, type 2 is 3 + 1 = 4. Any nonzero
    // group counts as the second one, as 2 and 255 show. Type 4 has channel 6 in both groups, and
    // other types give 0, which is also the channel of group 0, type 1.
    const Case cases[] = {{0, 1, 0}, {0, 2, 1}, {0, 3, 2}, {1, 1, 3}, {1, 2, 4}, {2, 3, 5}, {255, 3, 5},
                          {0, 4, 6}, {1, 4, 6}, {1, 5, 0}, {0, 0, 0}, {1, 0, 0}, {1, -1, 0}};
    for (const Case& c : cases)
    {
        const auto group = static_cast<unsigned char>(c.group);
        EXPECT_EQ(IpmxCommon::GetFpgaRtpChannel(group, static_cast<IpmxType>(c.type)), c.channel)
            << c.group << "/" << c.type;
        EXPECT_EQ(IpmxCommon::GetFpgaRtcpChannel(group, static_cast<IpmxType>(c.type)), c.channel);
    }
}

TEST(IpmxCommonStreams, DefaultAddressesAndLabels)
{
    struct Case
    {
        unsigned group;
        int type, path;
        const char* address;
    };
    // The octets are 239, 192 + group, path and type, so group 1, type 3, path 2 gives
    // 239.193.2.3.
    const Case cases[] = {
        {0, 1, 1, "239.192.1.1"},
        {0, 2, 1, "239.192.1.2"},
        {0, 3, 1, "239.192.1.3"},
        {0, 1, 2, "239.192.2.1"},
        {0, 2, 2, "239.192.2.2"},
        {0, 3, 2, "239.192.2.3"},
        {1, 1, 1, "239.193.1.1"},
        {1, 2, 2, "239.193.2.2"},
        {1, 3, 2, "239.193.2.3"},
        {0, 0, 0, "239.192.1.1"},
        {0, 4, 3, "239.192.3.4"},
        // Each octet wraps on its own; nothing carries into the next one.
        {64, 1, 1, "239.0.1.1"},
        {255, 1, 1, "239.191.1.1"},
        {0, 256, 1, "239.192.1.0"},
        {0, 1, 256, "239.192.0.1"},
        {0, -1, -1, "239.192.255.255"},
    };
    for (const Case& c : cases)
    {
        const XP::CIpAddress address = IpmxCommon::GetDefaultIpAddress(
            static_cast<unsigned char>(c.group), static_cast<IpmxType>(c.type), static_cast<Path>(c.path));
        EXPECT_TRUE(address.IsValid());
        EXPECT_EQ(address.GetIp(), c.address) << c.group << "/" << c.type << "/" << c.path;
    }

    // Code 3 has the label "Unknown", while codes outside the list give an empty string; callers
    // can tell the two apart. The type labels below do the same with code 4.
    const std::pair<int, std::string> paths[] = {{1, "Path1"}, {2, "Path2"}, {3, "Unknown"},
                                                 {0, ""},      {4, ""},      {-1, ""}};
    for (const auto& [path, label] : paths)
    {
        EXPECT_EQ(IpmxCommon::GetPathChannelLabel(static_cast<Path>(path)), label) << path;
    }
    const std::pair<int, std::string> types[] = {{1, "Video"},   {2, "Audio"}, {3, "Data"},
                                                 {4, "Unknown"}, {0, ""},      {5, ""}};
    for (const auto& [type, label] : types)
    {
        EXPECT_EQ(IpmxCommon::GetIpmxTypeLabel(static_cast<IpmxType>(type)), label) << type;
    }
}

}  // namespace
