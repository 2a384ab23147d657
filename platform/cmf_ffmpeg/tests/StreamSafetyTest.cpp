// The recognisers on input a receiver cannot trust: random bytes, a stream joined in the middle,
// slices before any parameter set, access units over the size cap and endless garbage. Nothing
// crashes, the documented default results come out, and the stream is picked up again where it
// becomes sound.
#include "cmf_ffmpeg/VideoDefragmenter.h"

#include <gtest/gtest.h>
#include <log4cpp/Category.hh>
#include <log4cpp/StringQueueAppender.hh>

#include <random>

#include "cmf/AvcNal.h"
#include "cmf/HevcNal.h"
#include "cmf_ffmpeg/tests/StreamClips.h"

namespace Cmf
{
namespace Test
{
namespace
{

// Counts the warnings of one log category while it lives.
class WarningCount
{
public:
    explicit WarningCount(const char* category)
        : m_Category(log4cpp::Category::getInstance(category)),
          m_Appender(new log4cpp::StringQueueAppender("capture"))
    {
        m_Appender->setThreshold(log4cpp::Priority::WARN);
        m_Category.addAppender(m_Appender);
    }
    ~WarningCount() { m_Category.removeAppender(m_Appender); }
    size_t Count() const { return m_Appender->queueSize(); }

private:
    log4cpp::Category& m_Category;
    log4cpp::StringQueueAppender* m_Appender;  // owned by the category
};

// The NAL units of an access unit: its bytes from its first start code on. Where a stream is
// picked up again, the parser may cut the zero byte of a four-byte start code to either side.
std::vector<uint8_t> NalBytes(const AccessUnit& au)
{
    const uint8_t* begin = au.GetData();
    const uint8_t* end = begin + au.GetSize();
    return std::vector<uint8_t>(AnnexBReader::FindStartCode(begin, end), end);
}

std::vector<uint8_t> ClipBytes(const char* name)
{
    const std::string path = ClipPath(FindClip(name));
    return path.empty() ? std::vector<uint8_t>() : ReadBytes(path);
}

void FeedInRingPieces(Recogniser& r, const std::vector<uint8_t>& stream)
{
    FeedPieces(r, stream, EveryNBytes(stream.size(), 1008), [](size_t) { return Pcr(); });
}

// The access units of a sound clip, as the chain gives them.
std::vector<VideoAccessUnit> Reference(const char* name, bool hevc)
{
    Recogniser r(hevc);
    FeedInRingPieces(r, ClipBytes(name));
    return r.AccessUnits();
}

// The clip with its parameter sets taken out.
std::vector<uint8_t> WithoutParameterSets(const std::vector<uint8_t>& clip, bool hevc)
{
    std::vector<uint8_t> stream;
    std::vector<size_t> starts = NalStarts(clip);
    starts.push_back(clip.size());
    for (size_t k = 0; k + 1 < starts.size(); ++k)
    {
        const uint8_t* nal =
            AnnexBReader::FindStartCode(clip.data() + starts[k], clip.data() + clip.size()) + 3;
        const uint8_t type = hevc ? HevcNal(nal[0], nal[1]).GetType() : AvcNal(nal[0]).GetType();
        const bool parameterSet = hevc ? type >= HevcNal::TYPE_VPS && type <= HevcNal::TYPE_PPS
                                       : type == AvcNal::TYPE_SPS || type == AvcNal::TYPE_PPS;
        if (!parameterSet)
        {
            stream.insert(stream.end(), clip.begin() + static_cast<ptrdiff_t>(starts[k]),
                          clip.begin() + static_cast<ptrdiff_t>(starts[k + 1]));
        }
    }
    return stream;
}

struct Case_t
{
    const char* clip;
    bool hevc;
};

class StreamSafetyTest : public ::testing::TestWithParam<Case_t>
{
};

TEST_P(StreamSafetyTest, RandomBytesGiveNothingUsable)
{
    std::mt19937 random(15);
    std::vector<uint8_t> noise(1 << 20);
    for (uint8_t& b : noise)
    {
        b = static_cast<uint8_t>(random());
    }
    Recogniser r(GetParam().hevc);
    FeedInRingPieces(r, noise);
    EXPECT_EQ(r.CodecInfoCount(), 0u);
    for (const VideoAccessUnit& au : r.AccessUnits())
    {
        ASSERT_GE(au.GetSize(), 3u);
        EXPECT_LE(au.GetSize(), VideoDefragmenter::MAX_ACCESS_UNIT_SIZE);
        EXPECT_EQ(au.GetFrameType(), VideoAccessUnit::FRAME_TYPE_UNKNOWN);
        EXPECT_EQ(au.GetCodecInfo(), VideoCodecInfo_t());
    }
}

// Joined in the middle of the first (and only) IDR picture, the stream never shows its
// parameter sets: the access units after the broken one come out whole, with the default
// description and no frame type.
TEST_P(StreamSafetyTest, StreamJoinedMidNal)
{
    const std::vector<VideoAccessUnit> reference = Reference(GetParam().clip, GetParam().hevc);
    ASSERT_EQ(reference.size(), 30u);
    const std::vector<uint8_t> stream = ClipBytes(GetParam().clip);
    const size_t joinAt = reference[0].GetSize() / 2;
    Recogniser r(GetParam().hevc);
    FeedInRingPieces(r, std::vector<uint8_t>(stream.begin() + static_cast<ptrdiff_t>(joinAt), stream.end()));

    const std::vector<VideoAccessUnit> units = r.AccessUnits();
    ASSERT_EQ(units.size(), 29u);
    for (size_t i = 0; i < units.size(); ++i)
    {
        EXPECT_EQ(NalBytes(units[i]), NalBytes(reference[i + 1])) << "access unit " << i;
        EXPECT_EQ(units[i].GetFrameType(), VideoAccessUnit::FRAME_TYPE_UNKNOWN);
        EXPECT_EQ(units[i].GetCodecInfo(), VideoCodecInfo_t());
    }
    EXPECT_EQ(r.CodecInfoCount(), 0u);
}

// Slices before any parameter set: nothing is known of them; once the parameter sets arrive the
// description is announced and the frame types follow.
TEST_P(StreamSafetyTest, NoParameterSetBeforeTheFirstSlice)
{
    const bool hevc = GetParam().hevc;
    const std::vector<uint8_t> clip = ClipBytes(GetParam().clip);
    const std::vector<VideoAccessUnit> reference = Reference(GetParam().clip, hevc);
    ASSERT_EQ(reference.size(), 30u);
    std::vector<uint8_t> stream = WithoutParameterSets(clip, hevc);
    stream.insert(stream.end(), clip.begin(), clip.end());

    Recogniser r(hevc);
    FeedInRingPieces(r, stream);
    const std::vector<Event_t>& events = r.Events();
    ASSERT_EQ(events.size(), 61u);
    for (size_t i = 0; i < 30; ++i)
    {
        ASSERT_FALSE(events[i].codecInfo);
        EXPECT_EQ(events[i].au.GetFrameType(), VideoAccessUnit::FRAME_TYPE_UNKNOWN) << "access unit " << i;
        EXPECT_EQ(events[i].au.GetCodecInfo(), VideoCodecInfo_t());
    }
    ASSERT_TRUE(events[30].codecInfo);
    EXPECT_EQ(events[30].info, reference[0].GetCodecInfo());
    for (size_t i = 0; i < 30; ++i)
    {
        EXPECT_EQ(NalBytes(events[31 + i].au), NalBytes(reference[i])) << "access unit " << i;
        EXPECT_EQ(events[31 + i].au.GetFrameType(), reference[i].GetFrameType());
    }
}

// An access unit of exactly the cap passes; one byte more is dropped with one warning, and the
// stream after it comes out whole from its first access unit.
TEST_P(StreamSafetyTest, AccessUnitsAreCappedAtFourMebibytes)
{
    const bool hevc = GetParam().hevc;
    const std::vector<uint8_t> clip = ClipBytes(GetParam().clip);
    const std::vector<VideoAccessUnit> reference = Reference(GetParam().clip, hevc);
    ASSERT_EQ(reference.size(), 30u);
    // A slice header of a first slice, then filler bytes without a zero.
    const std::vector<uint8_t> slice = hevc ? std::vector<uint8_t>{0, 0, 0, 1, 0x26, 0x01, 0xAF}
                                            : std::vector<uint8_t>{0, 0, 0, 1, 0x65, 0x88};
    for (size_t size : {VideoDefragmenter::MAX_ACCESS_UNIT_SIZE, VideoDefragmenter::MAX_ACCESS_UNIT_SIZE + 1})
    {
        SCOPED_TRACE(size);
        std::vector<uint8_t> stream = slice;
        stream.resize(size, 0xAB);
        // The clip from its three-byte start code: both parsers then cut exactly there.
        stream.insert(stream.end(), clip.begin() + 1, clip.end());
        WarningCount warnings(hevc ? "qvl.cmf_ffmpeg.HevcDefragmenter" : "qvl.cmf_ffmpeg.AvcDefragmenter");
        Recogniser r(hevc);
        FeedInRingPieces(r, stream);
        std::vector<VideoAccessUnit> units = r.AccessUnits();
        const bool kept = size == VideoDefragmenter::MAX_ACCESS_UNIT_SIZE;
        ASSERT_EQ(units.size(), kept ? 31u : 30u);
        EXPECT_EQ(warnings.Count(), kept ? 0u : 1u);
        if (kept)
        {
            EXPECT_EQ(units.front().GetSize(), size);
            units.erase(units.begin());
        }
        for (size_t i = 0; i < units.size(); ++i)
        {
            EXPECT_EQ(NalBytes(units[i]), NalBytes(reference[i])) << "access unit " << i;
        }
    }
}

// Endless bytes without a start code: nothing comes out, one warning, and the stream after them
// is recognised (the parser never held more than the cap).
TEST_P(StreamSafetyTest, GarbageIsSkippedWithOneWarning)
{
    const bool hevc = GetParam().hevc;
    std::vector<uint8_t> stream(3 * VideoDefragmenter::MAX_ACCESS_UNIT_SIZE, 0xFF);
    const std::vector<uint8_t> clip = ClipBytes(GetParam().clip);
    stream.insert(stream.end(), clip.begin(), clip.end());
    WarningCount warnings(hevc ? "qvl.cmf_ffmpeg.HevcDefragmenter" : "qvl.cmf_ffmpeg.AvcDefragmenter");
    Recogniser r(hevc);
    FeedInRingPieces(r, stream);
    EXPECT_EQ(warnings.Count(), 1u);
    const std::vector<VideoAccessUnit> units = r.AccessUnits();
    const std::vector<VideoAccessUnit> reference = Reference(GetParam().clip, hevc);
    ASSERT_EQ(units.size(), reference.size());
    EXPECT_EQ(NalBytes(units.back()), NalBytes(reference.back()));
    EXPECT_EQ(r.CodecInfoCount(), 1u);
}

// FFmpeg's complaints about a stream (here: slices whose parameter sets never came) go to the
// log category at debug level, not to the process's standard error: a bad sender cannot flood
// the log.
TEST_P(StreamSafetyTest, FfmpegMessagesGoToTheLogAtDebugLevel)
{
    log4cpp::Category& category = log4cpp::Category::getInstance("qvl.cmf_ffmpeg.FfmpegLog");
    auto* appender = new log4cpp::StringQueueAppender("ffmpeg");  // owned by the category
    category.addAppender(appender);
    const log4cpp::Priority::Value priority = category.getPriority();
    category.setPriority(log4cpp::Priority::DEBUG);
    Recogniser r(GetParam().hevc);
    FeedInRingPieces(r, WithoutParameterSets(ClipBytes(GetParam().clip), GetParam().hevc));
    category.setPriority(priority);
    std::vector<std::string> lines;
    while (!appender->getQueue().empty())
    {
        lines.push_back(appender->getQueue().front());
        appender->getQueue().pop();
    }
    category.removeAppender(appender);
    ASSERT_FALSE(lines.empty());
    for (const std::string& line : lines)
    {
        EXPECT_NE(line.find("DEBUG"), std::string::npos) << line;
    }
}

// The last access unit waits for the next one to begin, or for the end of the stream.
TEST_P(StreamSafetyTest, FlushDeliversTheLastAccessUnit)
{
    const std::vector<uint8_t> clip = ClipBytes(GetParam().clip);
    Recogniser r(GetParam().hevc);
    r.Put(clip.data(), clip.size());
    EXPECT_EQ(r.AccessUnits().size(), 29u);
    r.Flush();
    EXPECT_EQ(r.AccessUnits().size(), 30u);
    r.Flush();
    EXPECT_EQ(r.AccessUnits().size(), 30u);
}

// The extractor takes an access unit of exactly the cap and drops a larger one with one warning.
TEST_P(StreamSafetyTest, ExtractorCapsAccessUnits)
{
    const bool hevc = GetParam().hevc;
    WarningCount warnings(hevc ? "qvl.cmf_ffmpeg.HevcDataExtractor" : "qvl.cmf_ffmpeg.AvcDataExtractor");
    Recogniser r(hevc);
    for (size_t size :
         {VideoDataExtractor::MAX_ACCESS_UNIT_SIZE, VideoDataExtractor::MAX_ACCESS_UNIT_SIZE + 1})
    {
        XP::CSlice<unsigned char> bytes(size);
        bytes[3] = 1;
        r.Extractor().PutAu(VideoAccessUnit(AccessUnit(bytes, Pcr(), Pcr()), VideoCodecInfo_t()));
    }
    ASSERT_EQ(r.AccessUnits().size(), 1u);
    EXPECT_EQ(r.AccessUnits()[0].GetSize(), VideoDataExtractor::MAX_ACCESS_UNIT_SIZE);
    EXPECT_EQ(warnings.Count(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Codecs, StreamSafetyTest,
                         ::testing::Values(Case_t{"avc-420-bf2-720p.264", false},
                                           Case_t{"hevc-422p10-bf2.265", true}),
                         [](const ::testing::TestParamInfo<Case_t>& info)
                         { return std::string(info.param.hevc ? "Hevc" : "Avc"); });

}  // namespace
}  // namespace Test
}  // namespace Cmf
