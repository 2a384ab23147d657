// The media-info block's translations on their own: text packing, the value tables, the
// channel-order text, the receiver's reading of the words a sender chose (channel-order count,
// codec word) and the round trip of every block kind.
#include "transport/RtcpController.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{
using Block = RtcpController;
constexpr auto VIDEO = IpmxCommon::IPMX_TYPE_VIDEO;
constexpr auto AUDIO = IpmxCommon::IPMX_TYPE_AUDIO;

uint32_t Pack(const char (&c)[5])
{
    return (static_cast<uint32_t>(static_cast<uint8_t>(c[0])) << 24) |
           (static_cast<uint32_t>(static_cast<uint8_t>(c[1])) << 16) |
           (static_cast<uint32_t>(static_cast<uint8_t>(c[2])) << 8) | static_cast<uint8_t>(c[3]);
}

struct TextCase
{
    std::string text;
    size_t fieldWords;
    std::vector<uint32_t> words;  // the field after packing
    std::string read;             // the field read back
};

TEST(RtcpBlockText, PacksFourCharactersAWordAndStopsAtTheFieldsEnd)
{
    const std::string clock64(64, 'c');
    const std::vector<TextCase> cases = {
        // Two words used, the third keeps 0.
        {"sender", 3, {Pack("send"), Pack("er\0\0"), 0}, "sender"},
        // A multiple of four characters with words left over: the zero word ends it.
        {"SDR!", 2, {Pack("SDR!"), 0}, "SDR!"},
        // Exactly the field: no zero byte anywhere, read up to the field's end.
        {clock64, 16, std::vector<uint32_t>(16, Pack("cccc")), clock64},
        // Longer than the field: cut at its end.
        {clock64 + "overflow", 16, std::vector<uint32_t>(16, Pack("cccc")), clock64},
        // Empty: nothing written.
        {"", 2, {0, 0}, ""},
    };
    for (const TextCase& c : cases)
    {
        SCOPED_TRACE(c.text);
        std::vector<uint32_t> field(c.fieldWords, 0);
        Block::GetTranslateStringToHexBuffer(c.text, field.data(), field.size());
        EXPECT_EQ(field, c.words);
        EXPECT_EQ(Block::GetTranslateHexBufferToString(field.data(), field.size()), c.read);
    }
    EXPECT_EQ(Block::GetTranslateHexBufferToString(nullptr, 4), "");
    Block::GetTranslateStringToHexBuffer("text", nullptr, 4);  // no write, no crash
}

TEST(RtcpBlockTables, NamesBothWaysWithTheirDefaults)
{
    EXPECT_EQ(Block::GetTranslateChromaFormatToString(VIDEO_CHROMA_FORMAT_NONE), "YCbCr-4:2:2");
    EXPECT_EQ(Block::GetTranslateChromaFormatToString(VIDEO_CHROMA_FORMAT_RGB), "RGB");
    EXPECT_EQ(Block::GetTranslateChromaFormatToString(VIDEO_CHROMA_FORMAT_420), "YCbCr-4:2:0");
    EXPECT_EQ(Block::GetTranslateChromaFormatToString(static_cast<VideoChromaFormat_e>(9)), "YCbCr-4:2:2");
    EXPECT_EQ(Block::GetTranslateStringToChromaFormat("RGB-4:4:4"), VIDEO_CHROMA_FORMAT_RGB);
    EXPECT_EQ(Block::GetTranslateStringToChromaFormat("YCbCr-4:4:4"), VIDEO_CHROMA_FORMAT_444);
    EXPECT_EQ(Block::GetTranslateStringToChromaFormat("ycbcr-4:2:2"), VIDEO_CHROMA_FORMAT_NONE);

    EXPECT_EQ(Block::GetTranslateColorimetryToString(Block::SMPTE_COLORIMETRY_NONE), "BT709");
    EXPECT_EQ(Block::GetTranslateColorimetryToString(Block::SMPTE_COLORIMETRY_BT2100), "BT2100");
    EXPECT_EQ(Block::GetTranslateStringToColorimetry("ST2065-1"), Block::SMPTE_COLORIMETRY_ST2065_1);
    EXPECT_EQ(Block::GetTranslateStringToColorimetry("BT2100"), Block::SMPTE_COLORIMETRY_BT2100);
    EXPECT_EQ(Block::GetTranslateStringToColorimetry("BT.709"), Block::SMPTE_COLORIMETRY_UNSPECIFIED);

    // The unit's colorimetry as a sender names it and a receiver reads the name back.
    const std::vector<std::pair<int32_t, int32_t>> sentAndRead = {{1, 3},  {2, 2},  {3, 3},  {4, 1}, {5, 1},
                                                                  {6, 1},  {7, 1},  {8, 1},  {9, 1}, {10, 10},
                                                                  {11, 1}, {12, 1}, {13, 13}};
    for (const auto& [sent, read] : sentAndRead)
    {
        const auto smpte = Block::m_CeaColorimetryToSmpteColorimetryMap.at(static_cast<Colorimetry_e>(sent));
        EXPECT_EQ(Block::m_SmpteColorimetryToCeaColorimetryMap.at(
                      Block::GetTranslateStringToColorimetry(Block::GetTranslateColorimetryToString(smpte))),
                  read)
            << "colorimetry " << sent;
    }
}

TEST(RtcpBlockTables, ChannelOrderTextIsHexadecimal)
{
    const std::vector<std::pair<unsigned, std::string>> cases = {
        {2, "SMPTE2110.(U02)"}, {8, "SMPTE2110.(U08)"}, {10, "SMPTE2110.(U0a)"}, {16, "SMPTE2110.(U10)"}};
    for (const auto& [channels, text] : cases)
    {
        EXPECT_EQ(Block::GetAudioChannelOrderDataString(channels), text);
    }
    EXPECT_EQ(Block::GetAudioChnLayoutToChnlOrderDataString(static_cast<AudioChannelLayout_e>(19)),
              "SMPTE2110.(U13)");
    // 15 characters: the four words end with one zero byte.
    std::vector<uint32_t> words(4, 0xFFFFFFFF);
    Block::GetTranslateStringToHexBuffer(Block::GetAudioChannelOrderDataString(8), words.data(),
                                         words.size());
    EXPECT_EQ(words.back() & 0xFF, 0U);
    EXPECT_EQ(Block::GetTranslateHexBufferToString(words.data(), words.size()), "SMPTE2110.(U08)");
}

// An audio block of IP group 2 whose sender chose the channel-order count in w32.
XP::CSlice<unsigned> AudioGroup2Words(uint32_t orderCount, size_t codecAt, uint32_t codecWord)
{
    XP::CSlice<unsigned> words(Block::AUDIO_CODEC_BLOCK_WORDS);
    words[0] = 0x80C80025;
    words[32] = orderCount;
    for (size_t w = 33; w < 37; ++w)
    {
        words[w] = 0xA0A0A000 + static_cast<uint32_t>(w);
    }
    words[codecAt] = codecWord;
    return words;
}

TEST(RtcpBlockRead, ChannelOrderCountPlacesTheCodecWord)
{
    // A count above 4 reads 4 words and the codec word after them.
    Block::RtcpParam_t p = Block::GetTranslateBufferToParam(1, AUDIO, AudioGroup2Words(7, 37, 0x53));
    EXPECT_EQ(p.audio.orderWordCount, 7U);
    ASSERT_EQ(p.audio.orderWords.GetLength(), 4U);
    EXPECT_EQ(p.audio.orderWords[3], 0xA0A0A000U + 36);
    EXPECT_EQ(p.codecWord, 0x53U);

    // A count of 0: the codec word is w33.
    p = Block::GetTranslateBufferToParam(1, AUDIO, AudioGroup2Words(0, 33, 0x21));
    EXPECT_TRUE(p.audio.orderWords.IsEmpty());
    EXPECT_EQ(p.codecWord, 0x21U);

    // IP group 1 has no codec word.
    p = Block::GetTranslateBufferToParam(0, AUDIO, AudioGroup2Words(4, 37, 0x21));
    EXPECT_EQ(p.codecWord, 0U);
}

TEST(RtcpBlockRead, ShortWordsKeepTheFreshValues)
{
    // Ten words of a video block: what is missing keeps the fresh value, nothing is read past.
    XP::CSlice<unsigned> words(10);
    words[0] = 0x80C80032;
    words[9] = Pack("abcd");
    const Block::RtcpParam_t p = Block::GetTranslateBufferToParam(0, VIDEO, words);
    EXPECT_EQ(p.header, 0x80C80032U);
    EXPECT_EQ(p.refClock[0], Pack("abcd"));
    EXPECT_EQ(p.refClock[1], 0U);
    EXPECT_EQ(p.video, Block::MediaVideoBlock_t{});
    EXPECT_EQ(Block::GetTranslateBufferToParam(1, AUDIO, XP::CSlice<unsigned>()), Block::RtcpParam_t{});
    EXPECT_TRUE(
        Block::GetTranslateParamToBuffer(0, IpmxCommon::IPMX_TYPE_DATA, Block::RtcpParam_t{}).IsEmpty());
}

// A value with every carried field set to something other than its fresh value.
Block::RtcpParam_t Filled(IpmxCommon::IpmxType_e type, uint8_t group)
{
    Block::RtcpParam_t p;
    uint32_t next = 0x01020304;
    auto n = [&next] { return next += 0x01010101; };
    p.header = n();
    p.ssrc = n();
    p.ntpTimestamp = (static_cast<uint64_t>(n()) << 32) | n();
    p.rtpTimestamp = n();
    p.packetCount = n();
    p.octetCount = n();
    p.infoHeader = n();
    p.change = n();
    for (uint32_t& w : p.refClock)
    {
        w = n();
    }
    for (uint32_t& w : p.role)
    {
        w = n();
    }
    if (type == VIDEO)
    {
        Block::MediaVideoBlock_t& v = p.video;
        v.header = n();
        for (auto* field : {v.sampling.data(), v.transfer.data()})
        {
            for (size_t i = 0; i < 4; ++i)
            {
                field[i] = n();
            }
        }
        for (uint32_t& w : v.range)
        {
            w = n();
        }
        for (uint32_t& w : v.colorimetry)
        {
            w = n();
        }
        v.format = n();
        v.size = n();
        v.rate = n();
        v.measuredClock = (static_cast<uint64_t>(n()) << 32) | n();
        v.totals = n();
        return p;
    }
    Block::MediaAudioBlock_t& a = p.audio;
    a.header = n();
    a.sampleRate = n();
    a.format = n();
    a.measuredSampleRate = n();
    a.orderWordCount = 4;
    a.orderWords = XP::CSlice<unsigned>(4);
    for (unsigned& w : a.orderWords)
    {
        w = n();
    }
    if (group == 1)
    {
        p.codecWord = n();
    }
    return p;
}

TEST(RtcpBlockRoundTrip, EveryBlockKindComesBackUnchanged)
{
    const std::vector<std::tuple<IpmxCommon::IpmxType_e, uint8_t, size_t>> kinds = {
        {VIDEO, 0, 51}, {VIDEO, 1, 51}, {AUDIO, 0, 37}, {AUDIO, 1, 38}};
    for (const auto& [type, group, length] : kinds)
    {
        SCOPED_TRACE(testing::Message() << "type " << type << " group " << +group);
        const Block::RtcpParam_t sent = Filled(type, group);
        const XP::CSlice<unsigned> words = Block::GetTranslateParamToBuffer(group, type, sent);
        ASSERT_EQ(words.GetLength(), length);
        EXPECT_EQ(Block::GetTranslateBufferToParam(group, type, words), sent);
        // And words -> value -> words.
        EXPECT_EQ(Block::GetTranslateParamToBuffer(group, type,
                                                   Block::GetTranslateBufferToParam(group, type, words)),
                  words);
    }
}
}  // namespace
