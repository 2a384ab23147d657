// The stream parser fed with ffmpeg-made H.264/H.265 streams, one NAL unit per fragment as the
// receive ring hands them over, on the manual clock (1 ms per unit) so the probe's windows are
// exact: what the stream-info subscribers learn and when, access-unit forwarding, and the codec
// and end-of-stream notices.
#include "codec/VideoStreamParser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "cmf/tests/MediaTools.h"
#include "codec/tests/StartCodedUnits.h"
#include "testing/LogCapture.h"
#include "testing/ManualClockScope.h"
#include "testing/TempFolder.h"
#include "xp/CClock.h"
#include "xp/CFunctor.h"

namespace
{
struct Clip_t
{
    const char* name;
    bool hevc;
    int bFrames;
    int gop;
};

// NAL units with their start codes, as the ring delivers them.
std::vector<std::vector<uint8_t>> Units(const Clip_t& clip)
{
    const std::vector<std::string> encoder =
        clip.hevc ? std::vector<std::string>{"-c:v",
                                             "libx265",
                                             "-preset",
                                             "ultrafast",
                                             "-x265-params",
                                             "log-level=error:bframes=" + std::to_string(clip.bFrames) +
                                                 ":keyint=" + std::to_string(clip.gop) +
                                                 ":min-keyint=" + std::to_string(clip.gop) + ":scenecut=0",
                                             "-f",
                                             "hevc"}
                  : std::vector<std::string>{"-c:v",
                                             "libx264",
                                             "-preset",
                                             "veryfast",
                                             "-bf",
                                             std::to_string(clip.bFrames),
                                             "-g",
                                             std::to_string(clip.gop),
                                             "-sc_threshold",
                                             "0",
                                             "-f",
                                             "h264"};
    std::vector<std::string> args = {"-f",        "lavfi", "-i",       "testsrc2=size=320x180:rate=25",
                                     "-frames:v", "30",    "-pix_fmt", "yuv420p"};
    args.insert(args.end(), encoder.begin(), encoder.end());
    const std::vector<uint8_t> stream = Cmf::Test::ReadBytes(Cmf::Test::MakeClip(clip.name, args));
    return StartCodedUnits(stream);
}

const Clip_t AVC_BF0 = {"parser-avc-bf0-g10.264", false, 0, 10};
const Clip_t AVC_BF2 = {"parser-avc-bf2-g10.264", false, 2, 10};
const Clip_t AVC_ONE_I = {"parser-avc-bf0-g250.264", false, 0, 250};
const Clip_t HEVC_BF0 = {"parser-hevc-bf0-g10.265", true, 0, 10};

class VideoStreamParserTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_Parser.SubscribeStreamInfo(XP::MakeFunctor(&VideoStreamParserTest::OnInfo, this));
        m_Parser.SubscribeAccessUnit(XP::MakeFunctor(&VideoStreamParserTest::OnAccessUnit, this));
    }

    void Feed(const std::vector<std::vector<uint8_t>>& units, size_t from = 0, size_t count = SIZE_MAX)
    {
        for (size_t i = from; i < units.size() && i - from < count; ++i)
        {
            XP::CClock::Advance(1);
            std::vector<uint8_t> bytes = units[i];
            m_Parser.ReceiveFragment(Cmf::Fragment(
                XP::CSlice<unsigned char>::View(bytes.data(), bytes.size()), Cmf::Pcr(), false));
        }
    }

    void OnInfo(const VideoStreamInfo_t& info)
    {
        m_Infos.push_back(info);
        // What the decoder does in decode modes 2 and 3, whose codec needs the picture size.
        if (m_RefuseUnsized && info.codecInfo.picture.width == 0)
        {
            m_Parser.RefuseStreamInfo();
        }
    }
    void OnAccessUnit(const Cmf::VideoAccessUnit& au)
    {
        m_AccessUnits.push_back(au.GetFrameType());
        m_Forwarded.insert(m_Forwarded.end(), au.GetData(), au.GetData() + au.GetSize());
    }

    ManualClockScope m_Clock;
    LogCapture m_Log{"qvl.vcustreamparser"};
    VideoStreamParser m_Parser;
    std::vector<VideoStreamInfo_t> m_Infos;
    std::vector<Cmf::VideoAccessUnit::FrameType_e> m_AccessUnits;
    std::vector<uint8_t> m_Forwarded;  // the bytes of the access units handed on
    bool m_RefuseUnsized = false;
};

TEST_F(VideoStreamParserTest, ProbesBFramesThenFinishesOnTheNextIFrame)
{
    struct Case_t
    {
        Clip_t clip;
        uint32_t windowUs;
        bool bFrames;
        const char* bProbeEnd;
    };
    for (const Case_t& c : {Case_t{AVC_BF0, 0, false, "probe b frames timeout"},
                            Case_t{AVC_BF2, 1500000, true, "probe b frames finished"},
                            Case_t{HEVC_BF0, 0, false, "probe b frames timeout"}})
    {
        SCOPED_TRACE(c.clip.name);
        m_Infos.clear();
        m_Log.Clear();
        m_Parser.Configure({c.windowUs, false});
        m_Parser.ReceiveStreamGopMode(HC_STREAM_GOP_MODE_1);
        const HcCodec_e codec = c.clip.hevc ? HC_CODEC_H265 : HC_CODEC_H264;
        m_Parser.ReceiveStreamCodec(codec);
        EXPECT_EQ(m_Parser.GetState(), VideoStreamParser::STATE_PROBING);
        Feed(Units(c.clip));
        EXPECT_TRUE(m_Log.Contains(c.bProbeEnd));
        ASSERT_EQ(m_Infos.size(), 2u);
        for (const VideoStreamInfo_t& info : m_Infos)
        {
            EXPECT_EQ(info.codec, codec);
            EXPECT_EQ(info.gopMode, HC_STREAM_GOP_MODE_1);
            EXPECT_EQ(info.bFrames, c.bFrames);
        }
        EXPECT_FALSE(m_Infos[0].iFrameProbeFinished);
        EXPECT_TRUE(m_Infos[1].iFrameProbeFinished);
        EXPECT_EQ(m_Infos[1].codecInfo.picture.width, 320u);
        EXPECT_EQ(m_Infos[1].codecInfo.picture.height, 180u);
        EXPECT_EQ(m_Infos[1].codecInfo.picture.frameRateNum / m_Infos[1].codecInfo.picture.frameRateDen, 25u);
        // The I-frame that finished the probe went on; the stream is left to the codec unit.
        EXPECT_EQ(m_AccessUnits,
                  std::vector<Cmf::VideoAccessUnit::FrameType_e>{Cmf::VideoAccessUnit::FRAME_TYPE_I});
        EXPECT_EQ(m_Parser.GetState(), VideoStreamParser::STATE_IDLE);
        m_AccessUnits.clear();
        m_Parser.ReceiveEndOfStream();
    }
}

TEST_F(VideoStreamParserTest, ForwardsEveryAccessUnitAfterTheProbe)
{
    const auto units = Units(AVC_BF0);
    m_Parser.Configure({0, true});
    m_Parser.ReceiveStreamCodec(HC_CODEC_H264);
    Feed(units);
    ASSERT_EQ(m_Infos.size(), 2u);
    EXPECT_EQ(m_Parser.GetState(), VideoStreamParser::STATE_FORWARDING);
    // The first I-frame ended the B-frame probe, the second (picture 11) finished it; from there
    // on every unit is forwarded but the last, which the defragmenter holds until the next...
    EXPECT_EQ(m_AccessUnits.size(), 30u - 10u - 1u);
    EXPECT_EQ(m_AccessUnits.front(), Cmf::VideoAccessUnit::FRAME_TYPE_I);
    // ...or the end of the stream.
    m_Parser.ReceiveEndOfStream();
    EXPECT_EQ(m_AccessUnits.size(), 30u - 10u);
    EXPECT_EQ(m_Parser.GetState(), VideoStreamParser::STATE_IDLE);

    // Forwarding forgot the codec: the same notice probes again, also while forwarding.
    m_Parser.ReceiveStreamCodec(HC_CODEC_H264);
    Feed(units);
    ASSERT_EQ(m_Parser.GetState(), VideoStreamParser::STATE_FORWARDING);
    m_Log.Clear();
    m_Parser.ReceiveStreamCodec(HC_CODEC_H264);
    EXPECT_TRUE(m_Log.Contains("turn off au forwarding"));
    EXPECT_TRUE(m_Log.Contains("set up codec h264"));
    EXPECT_EQ(m_Parser.GetState(), VideoStreamParser::STATE_PROBING);
}

// A sender that sends its parameter sets only with the stream's first I-frame: the I-frame that
// finishes the probe (the second) comes without them, yet it is the decoder's first access unit.
// The parser puts the sets the probe saw in front of it: ffprobe, as the decoder, decodes every
// picture handed on; what the parser leaves out is one of its own sets in front of the slices.
TEST_F(VideoStreamParserTest, TheFirstAccessUnitHandedOnCarriesTheParameterSets)
{
    struct Case_t
    {
        Clip_t clip;
        const char* format;
        std::vector<uint8_t> setTypes;  // NAL unit types of the parameter sets
    };
    for (const Case_t& c : {Case_t{AVC_BF0, "h264", {7, 8}}, Case_t{HEVC_BF0, "hevc", {32, 33, 34}}})
    {
        SCOPED_TRACE(c.clip.name);
        const auto typeOf = [&c](const std::vector<uint8_t>& unit)
        { return static_cast<uint8_t>(c.clip.hevc ? (unit[4] >> 1) & 0x3F : unit[4] & 0x1F); };
        const auto isSet = [&c](uint8_t type)
        { return std::find(c.setTypes.begin(), c.setTypes.end(), type) != c.setTypes.end(); };
        std::vector<std::vector<uint8_t>> units;
        bool sliceSeen = false;
        for (const std::vector<uint8_t>& unit : Units(c.clip))
        {
            const uint8_t type = typeOf(unit);
            sliceSeen = sliceSeen || type < (c.clip.hevc ? 32 : 6);
            if (!(sliceSeen && isSet(type)))
            {
                units.push_back(unit);
            }
        }
        m_Forwarded.clear();
        m_AccessUnits.clear();
        m_Parser.Configure({0, true});
        m_Parser.ReceiveStreamCodec(c.clip.hevc ? HC_CODEC_H265 : HC_CODEC_H264);
        Feed(units);
        m_Parser.ReceiveEndOfStream();
        ASSERT_EQ(m_AccessUnits.size(), 20u);
        ASSERT_EQ(m_AccessUnits.front(), Cmf::VideoAccessUnit::FRAME_TYPE_I);
        // The first access unit: parameter sets of every kind before its first slice.
        std::vector<uint8_t> setsBeforeSlice;
        for (const std::vector<uint8_t>& unit : StartCodedUnits(m_Forwarded))
        {
            const uint8_t type = typeOf(unit);
            if (!isSet(type))
            {
                break;
            }
            setsBeforeSlice.push_back(type);
        }
        EXPECT_EQ(setsBeforeSlice, c.setTypes);
        const TempFolder folder("qvl-parser");
        const std::string path = folder.Path() + "/forwarded." + c.format;
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(m_Forwarded.data()),
                   static_cast<std::streamsize>(m_Forwarded.size()));
        const std::optional<std::string> frames =
            Cmf::Test::RunTool({"ffprobe", "-v", "error", "-f", c.format, "-count_frames", "-select_streams",
                                "v:0", "-show_entries", "stream=nb_read_frames", "-of", "csv=p=0", path});
        ASSERT_TRUE(frames.has_value()) << "ffprobe read nothing of the access units handed on";
        EXPECT_EQ(frames->substr(0, frames->find_first_of("\r\n")), "20");
        std::remove(path.c_str());
    }
}

TEST_F(VideoStreamParserTest, GivesUpAfterFiveSecondsWithoutASecondIFrame)
{
    const auto units = Units(AVC_ONE_I);
    m_Parser.Configure({0, false});
    m_Parser.ReceiveStreamCodec(HC_CODEC_H264);
    Feed(units, 0, units.size() / 2);
    ASSERT_EQ(m_Infos.size(), 1u);
    XP::CClock::Advance(VideoStreamParser::PROBE_TIMEOUT_US / 1000);
    Feed(units, units.size() / 2);
    EXPECT_TRUE(m_Log.Contains("probe timeout"));
    ASSERT_EQ(m_Infos.size(), 2u);
    EXPECT_FALSE(m_Infos[1].iFrameProbeFinished);
    EXPECT_TRUE(m_AccessUnits.empty());
}

// A sender's first IDR, with its parameter sets, comes 7 s after the join; until then only
// P-frames arrive, which describe no picture. The subscriber refuses every description without a
// size, as the decoder does in decode modes 2 and 3: the parser keeps probing, describes the
// stream once the IDR came and forwards its access units from there on.
TEST_F(VideoStreamParserTest, ARefusedDescriptionStartsANewProbe)
{
    const auto units = Units(AVC_BF0);
    std::vector<std::vector<uint8_t>> pFrames;
    for (const std::vector<uint8_t>& unit : units)
    {
        // The first GOP's non-IDR slices (NAL type 1); the second IDR ends them.
        if ((unit[4] & 0x1F) == 5 && !pFrames.empty())
        {
            break;
        }
        if ((unit[4] & 0x1F) == 1)
        {
            pFrames.push_back(unit);
        }
    }
    ASSERT_FALSE(pFrames.empty());
    m_RefuseUnsized = true;
    m_Parser.Configure({1500000, true});
    m_Parser.ReceiveStreamCodec(HC_CODEC_H264);
    // 7 s of P-frames at 25 Hz, the probe's time-out among them.
    for (int frame = 0; frame < 175; ++frame)
    {
        XP::CClock::Advance(39);
        Feed(pFrames, static_cast<size_t>(frame) % pFrames.size(), 1);
    }
    ASSERT_FALSE(m_Infos.empty());
    EXPECT_EQ(m_Infos.back().codecInfo.picture.width, 0u);
    EXPECT_TRUE(m_Log.Contains("probe timeout"));
    EXPECT_TRUE(m_AccessUnits.empty());
    EXPECT_EQ(m_Parser.GetState(), VideoStreamParser::STATE_PROBING) << "nobody takes access units yet";

    m_Infos.clear();
    Feed(units);
    ASSERT_FALSE(m_Infos.empty());
    EXPECT_EQ(m_Infos.back().codec, HC_CODEC_H264);
    EXPECT_EQ(m_Infos.back().codecInfo.picture.width, 320u);
    EXPECT_EQ(m_Infos.back().codecInfo.picture.height, 180u);
    EXPECT_TRUE(m_Infos.back().iFrameProbeFinished);
    EXPECT_EQ(m_Parser.GetState(), VideoStreamParser::STATE_FORWARDING);
    ASSERT_FALSE(m_AccessUnits.empty());
    EXPECT_EQ(m_AccessUnits.front(), Cmf::VideoAccessUnit::FRAME_TYPE_I);
}

TEST_F(VideoStreamParserTest, CodecAndEndOfStreamNotices)
{
    m_Log.Clear();
    m_Parser.ReceiveEndOfStream();
    EXPECT_EQ(m_Log.Lines().size(), 1u);
    EXPECT_TRUE(m_Log.Contains("receive EOB"));

    for (const HcCodec_e codec : {HC_CODEC_NONE, static_cast<HcCodec_e>(3)})
    {
        m_Log.Clear();
        m_Parser.ReceiveStreamCodec(HC_CODEC_H264);
        m_Parser.ReceiveStreamCodec(codec);
        EXPECT_TRUE(m_Log.Contains("Ignore Set Up unsupported codec " + std::to_string(codec)));
        EXPECT_EQ(m_Parser.GetState(), VideoStreamParser::STATE_IDLE);
        // Nothing set up: fragments go nowhere.
        Feed(Units(AVC_BF0), 0, 20);
        EXPECT_TRUE(m_Infos.empty());
    }

    m_Log.Clear();
    m_Parser.ReceiveStreamCodec(HC_CODEC_H265);
    m_Parser.ReceiveStreamCodec(HC_CODEC_H265);
    EXPECT_EQ(m_Log.Count("codec unchanged"), 1u);
    EXPECT_EQ(m_Log.Count("set up codec"), 1u);
    m_Parser.ReceiveEndOfStream();
    EXPECT_TRUE(m_Log.Contains("tear down codec"));
    EXPECT_EQ(m_Parser.GetState(), VideoStreamParser::STATE_IDLE);
}
}  // namespace
