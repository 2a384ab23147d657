// The SDP parser on descriptions written by others: what it reads of another sender's text, the
// SDP files ffmpeg writes for an RTP stream, and a table of malformed or unusual texts that give
// the documented empty or default results.
#include "cmf/Sdp.h"

#include <gtest/gtest.h>

#include <functional>

#include "cmf/tests/MediaTools.h"
#include "cmf/tests/Printers.h"
#include "testing/TempFolder.h"

namespace Cmf
{
namespace Test
{
namespace
{

// A sender's description in another hand: LF line ends, session-level connection, its own
// stream tags in DUP groups, parameters in another order and spelling.
constexpr const char* OTHER_SENDER =
    "v=0\n"
    "o=- 1443716955 1443716955 IN IP4 192.168.100.2\n"
    "s=Camera 1\n"
    "t=0 0\n"
    "c=IN IP4 239.100.9.10/64\n"
    "a=group:DUP VIDEO-A VIDEO-B\n"
    "a=group:DUP AUDIO-A AUDIO-B\n"
    "m=video 50000 RTP/AVP 96\n"
    "a=mid:VIDEO-B\n"
    "a=rtpmap:96 raw/90000\n"
    "a=fmtp:96 exactframerate=30000/1001;sampling=YCbCr-4:2:2;width=1920;height=1080;depth=10;"
    "colorimetry=BT709;interlace;PM=2110GPM;SSN=ST2110-20:2017;TP=2110TPN;vtotal=1125;htotal=2200\n"
    "a=ts-refclk:ptp=IEEE1588-2008:08-00-11-FF-FE-21-E1-B0:0\n"
    "a=mediaclk:direct=0\n"
    "m=video 50002 RTP/AVP 96\n"
    "c=IN IP4 239.100.9.11/64\n"
    "a=mid:VIDEO-A\n"
    "a=rtpmap:96 raw/90000\n"
    "a=fmtp:96 sampling=YCbCr-4:2:2; width=1920; height=1080; exactframerate=30000/1001; depth=10\n"
    "m=audio 50020 RTP/AVP 100\n"
    "a=mid:AUDIO-A\n"
    "a=rtpmap:100 AM824/48000/16\n"
    "a=ptime:1.000\n"
    "a=mediaclk:direct=123456 rate=48000\n";

// The text ends its lines with LF alone and states a connection once at session level, so this
// shows that the parser needs no CRLF and that a media part without a c= line takes the session's.
// The ASSERTs on the list sizes must stay ahead of the indexing below, as an index past the end of
// a vector is undefined behaviour.
TEST(SdpParserTest, ReadsAnotherSendersDescription)
{
    Sdp sdp;
    ASSERT_TRUE(sdp.SetMessage(OTHER_SENDER));
    EXPECT_EQ(sdp.GetSessionInfo().sessionName, "Camera 1");
    EXPECT_EQ(sdp.GetSessionInfo().originAddress, "192.168.100.2");
    // The DUP groups mark the text as redundant. AUDIO-B is named in a group but has no media
    // part, which neither adds an audio entry nor makes the text fail.
    EXPECT_TRUE(sdp.GetRedundancy());
    ASSERT_EQ(sdp.GetVideoInfo().size(), 2u);
    ASSERT_EQ(sdp.GetAudioInfo().size(), 1u);

    // Entries keep the order of the text, not of the group. VIDEO-B is written first and is entry
    // 0, while its path index 1 comes from its place in "DUP VIDEO-A VIDEO-B".
    const Sdp::VideoInfo_t& v = sdp.GetVideoInfo()[0];
    EXPECT_EQ(v.port, "50000");
    EXPECT_EQ(v.payloadType, "96");
    EXPECT_EQ(v.address, "239.100.9.10");  // the session's connection
    EXPECT_EQ(v.ttl, "64");
    EXPECT_EQ(v.pathIndex, 1);  // second in its DUP group
    // Listed names become integer codes, while numbers such as width and depth stay as text, so
    // those are compared with strings.
    EXPECT_EQ(v.sampling, Sdp::SAMPLING_YCBCR_422);
    EXPECT_EQ(v.width, "1920");
    EXPECT_EQ(v.height, "1080");
    EXPECT_EQ(v.exactFrameRate, "30000/1001");
    EXPECT_EQ(v.depth, "10");
    EXPECT_EQ(v.colorimetry, Sdp::COLORIMETRY_BT709);
    // A parameter without a value is stored as its own name, so an empty string means it was
    // absent.
    EXPECT_EQ(v.interlace, "interlace");
    EXPECT_EQ(v.segmented, "");
    EXPECT_EQ(v.tcs, -1);  // not stated
    EXPECT_EQ(v.vTotal, "1125");
    EXPECT_EQ(v.hTotal, "2200");
    EXPECT_EQ(v.refClockKind, Sdp::REF_CLOCK_PTP);
    // Only the part after the clock identity is split off as the domain; the colon behind
    // IEEE1588-2008 stays in the clock text.
    EXPECT_EQ(v.refClock, "IEEE1588-2008:08-00-11-FF-FE-21-E1-B0");
    EXPECT_EQ(v.refClockDomain, "0");
    EXPECT_EQ(v.sourceAddress, "");

    // This part's own c= line takes the place of the session's, and the interlace flag of the part
    // before does not carry over.
    const Sdp::VideoInfo_t& v2 = sdp.GetVideoInfo()[1];
    EXPECT_EQ(v2.address, "239.100.9.11");
    EXPECT_EQ(v2.port, "50002");
    EXPECT_EQ(v2.pathIndex, 0);
    EXPECT_EQ(v2.interlace, "");

    const Sdp::AudioInfo_t& a = sdp.GetAudioInfo()[0];
    EXPECT_EQ(a.port, "50020");
    EXPECT_EQ(a.bitDepth, Sdp::AUDIO_BIT_DEPTH_AM824);
    EXPECT_EQ(a.sampleRate, Sdp::AUDIO_SAMPLE_RATE_48000);
    EXPECT_EQ(a.channelCount, Sdp::AUDIO_CHANNEL_COUNT_16);
    // The spelling 1.000 gives the same code as a plain 1.
    EXPECT_EQ(a.packetTime, Sdp::AUDIO_PACKET_TIME_1MS);
    // Only the number behind direct= is kept; the rate=48000 after it on the line is left out.
    EXPECT_EQ(a.mediaClockOffset, "123456");
    EXPECT_EQ(a.pathIndex, 0);
}

// ffmpeg's RTP muxer writes an SDP file of its own for what it sends (to loopback here).
TEST(SdpParserTest, ReadsTheSdpFilesFfmpegWrites)
{
    TempFolder folder;
    struct Stream_t
    {
        // Names the file and also picks the branch of checks at the end of the loop, so a new or
        // renamed row needs that comparison changed too.
        const char* name;
        std::vector<std::string> input;
        std::vector<std::string> codec;
        const char* port;
    };
    // The streams are kept short: two H.264 pictures, and 0.02 s of tone, which at 48000 Hz is 960
    // samples. The option -ac 2 spreads the tone over two channels, which the channel count below
    // relies on.
    const Stream_t streams[] = {
        {"h264.sdp",
         {"-f", "lavfi", "-i", "testsrc2=size=320x180:rate=25", "-frames:v", "2"},
         {"-c:v", "libx264", "-preset", "ultrafast"},
         "15004"},
        {"l24.sdp",
         {"-f", "lavfi", "-i", "sine=frequency=1000:sample_rate=48000", "-t", "0.02", "-ac", "2"},
         {"-c:a", "pcm_s24be"},
         "15006"},
    };
    for (const Stream_t& s : streams)
    {
        SCOPED_TRACE(s.name);
        // Order matters to ffmpeg, as options apply to the next file named: input first, then
        // codec, then output options and the output address last. With -y it overwrites without
        // asking.
        std::vector<std::string> command = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-y"};
        command.insert(command.end(), s.input.begin(), s.input.end());
        command.insert(command.end(), s.codec.begin(), s.codec.end());
        const std::string file = folder.Path() + "/" + s.name;
        // Each element is spelled out as std::string because a braced list in a range-based for
        // needs one common element type.
        for (const std::string& arg : {std::string("-f"), std::string("rtp"), std::string("-sdp_file"), file,
                                       std::string("rtp://127.0.0.1:") + s.port})
        {
            command.push_back(arg);
        }
        // A missing or failing ffmpeg fails the test, and the ASSERT leaves the whole test, so
        // later streams are not tried.
        ASSERT_TRUE(RunTool(command)) << "ffmpeg failed (tools/install-deps installs it)";
        const std::vector<uint8_t> bytes = ReadBytes(file);
        Sdp sdp;
        ASSERT_TRUE(sdp.SetMessage(std::string(bytes.begin(), bytes.end())));
        if (std::string(s.name) == "h264.sdp")
        {
            ASSERT_EQ(sdp.GetVideoInfo().size(), 1u);
            EXPECT_TRUE(sdp.GetAudioInfo().empty());
            const Sdp::VideoInfo_t& v = sdp.GetVideoInfo()[0];
            EXPECT_EQ(v.address, "127.0.0.1");
            EXPECT_EQ(v.port, s.port);
            // 96 is the first dynamic payload type number; H.264 has no fixed one.
            EXPECT_EQ(v.payloadType, "96");
            EXPECT_EQ(v.pathIndex, 0);
            EXPECT_EQ(v.sampling, -1);  // an H.264 fmtp has none of the raw-video parameters
        }
        else
        {
            ASSERT_EQ(sdp.GetAudioInfo().size(), 1u);
            EXPECT_TRUE(sdp.GetVideoInfo().empty());
            const Sdp::AudioInfo_t& a = sdp.GetAudioInfo()[0];
            EXPECT_EQ(a.address, "127.0.0.1");
            EXPECT_EQ(a.port, s.port);
            // pcm_s24be is big-endian 24-bit PCM, the sample layout that RTP calls L24.
            EXPECT_EQ(a.bitDepth, Sdp::AUDIO_BIT_DEPTH_24);
            EXPECT_EQ(a.sampleRate, Sdp::AUDIO_SAMPLE_RATE_48000);
            EXPECT_EQ(a.channelCount, Sdp::AUDIO_CHANNEL_COUNT_2);
        }
    }
}

// The session part that most rows build on. It has no c= line, so an address in a result can only
// come from the row's own media part.
constexpr const char* SESSION = "v=0\r\no=- 1 1 IN IP4 10.0.0.1\r\ns=-\r\nt=0 0\r\n";

// One row of the table: a text, what SetMessage must return for it, how many entries of each kind
// it must give, and closer checks.
struct ParserCase_t
{
    const char* name;
    std::string text;
    bool isSdp;
    size_t videos;
    size_t audios;
    // May be null when the return value and the counts say it all. It may index entries up to
    // those counts, since the test asserts them before calling it.
    std::function<void(const Sdp&)> check;
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter; without it the
// struct would be shown as raw bytes.
void PrintTo(const ParserCase_t& c, std::ostream* os)
{
    *os << c.name;
}

std::vector<ParserCase_t> ParserCases()
{
    // Held as a std::string so that + can join it to the literals below; two character pointers
    // cannot be added.
    const std::string s = SESSION;
    // The BinaryNoise row passes its length because the text starts with a NUL, where a plain C
    // string would end. Its 12 bytes stop before the literal's last line feed, so the text ends in
    // two bare carriage returns.
    return {
        {"NotSdp", "hello\nworld\n", false, 0, 0, nullptr},
        {"Empty", "", false, 0, 0, nullptr},
        {"BinaryNoise", std::string("\0\xff=\x01\nm=\n=\n\r\r\n", 12), false, 0, 0, nullptr},
        {"NoMediaLines", s, true, 0, 0,
         [](const Sdp& sdp) { EXPECT_EQ(sdp.GetSessionInfo().originAddress, "10.0.0.1"); }},
        {"PortsOutOfRange",
         s + "m=video 65536 RTP/AVP 96\r\nm=video 99999999999999999999 RTP/AVP 96\r\nm=video -1 RTP/AVP "
             "96\r\n"
             "m=video 50x RTP/AVP 96\r\nm=audio 65535 RTP/AVP 97\r\nm=video 0 RTP/AVP 96\r\n",
         true, 1, 1,
         [](const Sdp& sdp)
         {
             // Of six media lines two survive. 65536 is one too high, the 20-digit number would
             // not even fit in 64 bits, and -1 and 50x are not plain numbers. 65535 and 0 are the
             // ends of the accepted range.
             EXPECT_EQ(sdp.GetAudioInfo()[0].port, "65535");
             EXPECT_EQ(sdp.GetVideoInfo()[0].port, "0");
         }},
        {"PortCountForm", s + "m=video 5004/2 RTP/AVP 96\r\n", true, 1, 0,
         [](const Sdp& sdp) { EXPECT_EQ(sdp.GetVideoInfo()[0].port, "5004"); }},
        {"MediaLineWithoutFormat",
         s + "m=video 5004 RTP/AVP\r\nm=application 9 TCP x\r\na=fmtp:96 width=1\r\n", true, 0, 0, nullptr},
        {"UnknownRtpmap",
         s + "m=video 5004 RTP/AVP 96\r\nc=IN IP4 239.1.1.1/16\r\na=rtpmap:96 H264/90000\r\n"
             "a=fmtp:96 packetization-mode=1; profile-level-id=42e01f\r\n"
             "m=audio 5006 RTP/AVP 111\r\na=rtpmap:111 opus/48000/2\r\n",
         true, 1, 1,
         [](const Sdp& sdp)
         {
             // An encoding the parser has no raw-video reading for still gives an entry with its
             // transport fields; the format fields stay at their defaults.
             const Sdp::VideoInfo_t& v = sdp.GetVideoInfo()[0];
             EXPECT_EQ(v.address, "239.1.1.1");
             EXPECT_EQ(v.ttl, "16");
             EXPECT_EQ(v.sampling, -1);
             EXPECT_EQ(v.width, "");
             const Sdp::AudioInfo_t& a = sdp.GetAudioInfo()[0];
             // The unlisted name opus costs only the bit depth; rate and channels from the same
             // rtpmap are still read. The address is empty because the c= line belongs to the
             // video part and is not shared.
             EXPECT_EQ(a.bitDepth, -1);
             EXPECT_EQ(a.sampleRate, Sdp::AUDIO_SAMPLE_RATE_48000);
             EXPECT_EQ(a.channelCount, Sdp::AUDIO_CHANNEL_COUNT_2);
             EXPECT_EQ(a.address, "");
         }},
        {"NoFmtp", s + "m=video 5004 RTP/AVP 96\r\nc=IN IP4 10.1.1.1\r\na=rtpmap:96 raw/90000\r\n", true, 1,
         0,
         [](const Sdp& sdp)
         {
             // Comparing with a whole record also proves that each field not set here keeps its
             // default value.
             Sdp::VideoInfo_t expected;
             expected.port = "5004";
             expected.payloadType = "96";
             expected.address = "10.1.1.1";
             expected.attributes = {Sdp::ATTRIBUTE_RTPMAP};
             EXPECT_EQ(sdp.GetVideoInfo()[0], expected);
         }},
        {"FmtpOfAnotherPayloadType", s + "m=video 5004 RTP/AVP 96\r\na=fmtp:97 width=1920\r\n", true, 1, 0,
         [](const Sdp& sdp) { EXPECT_EQ(sdp.GetVideoInfo()[0].width, ""); }},
        {"RepeatedAttributes",
         s + "m=video 5004 RTP/AVP 96\r\nc=IN IP4 239.1.1.1/32\r\nc=IN IP4 239.9.9.9/32\r\n"
             "a=source-filter: incl IN IP4 239.1.1.1 10.0.0.1\r\na=source-filter: incl IN IP4 239.1.1.1 "
             "10.0.0.9\r\n"
             "a=fmtp:96 width=1920; height=1080\r\na=fmtp:96 width=640; height=480\r\n"
             "a=ts-refclk:localmac=AA-BB-CC-DD-EE-FF\r\na=ts-refclk:ptp=IEEE1588-2008:traceable\r\n"
             "a=mid:secondary\r\na=mid:primary\r\n",
         true, 1, 0,
         [](const Sdp& sdp)
         {
             // For each repeated line the first one counts, so the localmac clock stays although a
             // PTP clock follows, and mid "secondary" gives path 1 although "primary" follows.
             const Sdp::VideoInfo_t& v = sdp.GetVideoInfo()[0];
             EXPECT_EQ(v.address, "239.1.1.1");
             EXPECT_EQ(v.sourceAddress, "10.0.0.1");
             EXPECT_EQ(v.width, "1920");
             EXPECT_EQ(v.height, "1080");
             EXPECT_EQ(v.refClockKind, Sdp::REF_CLOCK_LOCAL_MAC);
             EXPECT_EQ(v.refClock, "AA-BB-CC-DD-EE-FF");
             EXPECT_EQ(v.pathIndex, 1);
             // Each kind of attribute is listed once, in the order of its first appearance. The c=
             // and mid lines leave no entry in this list.
             EXPECT_EQ(v.attributes, (std::vector<int32_t>{Sdp::ATTRIBUTE_SOURCE_FILTER, Sdp::ATTRIBUTE_FMTP,
                                                           Sdp::ATTRIBUTE_TS_REFCLK}));
         }},
        {"PathsByOrderWithoutTags",
         s + "m=video 1 RTP/AVP 96\r\nm=audio 2 RTP/AVP 97\r\nm=video 3 RTP/AVP 96\r\n"
             "m=video 4 RTP/AVP 96\r\nm=audio 5 RTP/AVP 97\r\n",
         true, 3, 2,
         [](const Sdp& sdp)
         {
             // Without mid tags, paths are counted separately for video and audio: the last audio
             // part is the fifth media line but only the second audio, so its path is 1.
             EXPECT_EQ(sdp.GetVideoInfo()[0].pathIndex, 0);
             EXPECT_EQ(sdp.GetVideoInfo()[1].pathIndex, 1);
             EXPECT_EQ(sdp.GetVideoInfo()[2].pathIndex, 2);
             EXPECT_EQ(sdp.GetAudioInfo()[1].pathIndex, 1);
         }},
        {"AudioSpellings",
         s + "m=audio 1 RTP/AVP 97\r\na=rtpmap:97 l24/48000\r\na=ptime:0.25\r\n"
             "a=fmtp:97 channel-order=SMPTE2110.(ST,U02,M)\r\n"
             "m=audio 2 RTP/AVP 97\r\na=rtpmap:97 L16/96000/3\r\na=ptime:0.33\r\n"
             "m=audio 3 RTP/AVP 97\r\na=rtpmap:97 L24/32000/64\r\na=ptime:2\r\n"
             "m=audio 4 RTP/AVP 97\r\na=rtpmap:97 L24\r\na=ptime:abc\r\n",
         true, 0, 4,
         [](const Sdp& sdp)
         {
             const auto& a = sdp.GetAudioInfo();
             EXPECT_EQ(a[0].bitDepth, Sdp::AUDIO_BIT_DEPTH_24);
             EXPECT_EQ(a[0].channelCount, Sdp::AUDIO_CHANNEL_COUNT_1);  // none given: one channel
             EXPECT_EQ(a[0].packetTime, Sdp::AUDIO_PACKET_TIME_250US);
             // The unlisted group U02 becomes -1 and keeps its place, so the groups after it do
             // not shift.
             EXPECT_EQ(a[0].channelOrder,
                       (std::vector<int32_t>{Sdp::CHANNEL_GROUP_ST, -1, Sdp::CHANNEL_GROUP_M}));
             EXPECT_EQ(a[1].sampleRate, Sdp::AUDIO_SAMPLE_RATE_96000);
             // An unlisted channel count such as 3 gives the UNKNOWN code, while an unlisted rate
             // such as 32000 gives -1.
             EXPECT_EQ(a[1].channelCount, Sdp::AUDIO_CHANNEL_COUNT_UNKNOWN);
             EXPECT_EQ(a[1].packetTime, Sdp::AUDIO_PACKET_TIME_333US);
             EXPECT_EQ(a[2].sampleRate, -1);
             EXPECT_EQ(a[2].channelCount, Sdp::AUDIO_CHANNEL_COUNT_64);
             EXPECT_EQ(a[2].packetTime, -1);
             // An rtpmap with no rate is dropped as a whole, even though L24 is a listed name.
             EXPECT_EQ(a[3].bitDepth, -1);
             EXPECT_EQ(a[3].packetTime, -1);
         }},
        {"TruncatedLines",
         s + "m=video 5004 RTP/AVP 96\r\nc=IN IP4\r\na=source-filter: incl IN\r\na=fmtp:96\r\n"
             "a=ts-refclk:\r\na=rtpmap:96\r\nb=AS:x\r\n",
         true, 1, 0,
         [](const Sdp& sdp)
         {
             // A line that breaks off before its value leaves the field at its default, and the
             // media entry itself remains.
             EXPECT_EQ(sdp.GetVideoInfo()[0].address, "");
             EXPECT_EQ(sdp.GetVideoInfo()[0].sourceAddress, "");
             EXPECT_EQ(sdp.GetVideoInfo()[0].refClockKind, -1);
         }},
        // Encoding names in any case, an rtpmap after its fmtp, one not listed; a media bandwidth
        // line (the first counts, a broken one is none); DID_SDID with and without braces.
        {"VideoEncodings",
         s + "m=video 1 RTP/AVP 112\r\nb=AS:x\r\nb=AS:200000\r\nb=AS:1\r\n"
             "a=fmtp:112 packetmode=1; profile=Main422.10; level=1k-1; sublevel=Full\r\n"
             "a=rtpmap:112 JXSV/90000\r\n"
             "m=video 2 RTP/AVP 96\r\na=rtpmap:96 h264/90000\r\n"
             "a=fmtp:96 packetization-mode=0;profile-level-id=640028;sprop-parameter-sets=Z2Q=,aO4=\r\n"
             "m=video 3 RTP/AVP 100\r\na=rtpmap:100 smpte291/90000\r\n"
             "a=fmtp:100 DID_SDID={0x61,0x02};DID_SDID=0x60,0x60;VPID_Code=133\r\n"
             "m=video 4 RTP/AVP 101\r\na=rtpmap:101 VP8/90000\r\n",
         true, 4, 0,
         [](const Sdp& sdp)
         {
             const auto& v = sdp.GetVideoInfo();
             // The fmtp stands before the rtpmap here, so its parameters must be kept although the
             // encoding is not yet known.
             EXPECT_EQ(v[0].encoding, Sdp::VIDEO_ENCODING_JXSV);
             // AS:x is skipped, 200000 is the first valid value and is kept, and the later 1 is
             // ignored.
             EXPECT_EQ(v[0].bandwidthKbps, 200000);
             EXPECT_EQ(v[0].packetMode, "1");
             EXPECT_EQ(v[0].profile, "Main422.10");
             EXPECT_EQ(v[0].level, "1k-1");
             EXPECT_EQ(v[0].sublevel, "Full");
             EXPECT_EQ(v[1].encoding, Sdp::VIDEO_ENCODING_H264);
             EXPECT_EQ(v[1].bandwidthKbps, -1);
             EXPECT_EQ(v[1].packetizationMode, "0");
             EXPECT_EQ(v[1].profileLevelId, "640028");
             // The value is cut off at the first '=' only, so the padding '=' and the comma inside
             // base64 text survive.
             EXPECT_EQ(v[1].spropParameterSets, "Z2Q=,aO4=");
             EXPECT_EQ(v[2].encoding, Sdp::VIDEO_ENCODING_SMPTE291);
             // Braces are removed, so both spellings end up in the same form, and a repeated key
             // adds an entry instead of replacing one.
             EXPECT_EQ(v[2].didSdid, (std::vector<std::string>{"0x61,0x02", "0x60,0x60"}));
             EXPECT_EQ(v[2].vpidCode, "133");
             EXPECT_EQ(v[3].encoding, -1);
         }},
        {"SessionBandwidthOutOfRange", "v=0\r\nb=AS:99999999999\r\nb=AS:\r\n", true, 0, 0,
         [](const Sdp& sdp) { EXPECT_EQ(sdp.GetSessionInfo().bandwidthKbps, -1); }},
    };
}

class SdpParserTableTest : public ::testing::TestWithParam<ParserCase_t>
{
};

TEST_P(SdpParserTableTest, GivesTheDocumentedResult)
{
    const ParserCase_t& c = GetParam();
    Sdp sdp;
    // Whatever came before is replaced.
    sdp.AddVideoInfo(Sdp::VideoInfo_t());
    // The entry added above must be gone even when the text is rejected; the rows that expect
    // false also expect zero videos.
    EXPECT_EQ(sdp.SetMessage(c.text), c.isSdp);
    ASSERT_EQ(sdp.GetVideoInfo().size(), c.videos);
    ASSERT_EQ(sdp.GetAudioInfo().size(), c.audios);
    if (!c.isSdp)
    {
        EXPECT_EQ(sdp.GetSessionInfo(), Sdp::SessionInfo_t());
    }
    // Calling an empty std::function would throw std::bad_function_call.
    if (c.check)
    {
        c.check(sdp);
    }
}

// The row names become parts of test names, so they must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Texts, SdpParserTableTest, ::testing::ValuesIn(ParserCases()),
                         [](const ::testing::TestParamInfo<ParserCase_t>& info)
                         { return std::string(info.param.name); });

}  // namespace
}  // namespace Test
}  // namespace Cmf
