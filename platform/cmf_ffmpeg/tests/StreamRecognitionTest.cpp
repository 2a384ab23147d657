// Recognition of coded clips checked against ffprobe: access-unit boundaries (ffprobe's packet
// positions and sizes), frame types in decoding order (its frames sorted by packet position),
// picture size, pixel format, frame rate, scan, profile and level; the H.265 tier against the
// general_tier_flag that ffmpeg's trace_headers prints. And the same stream cut three ways.
#include "cmf_ffmpeg/VideoDataExtractor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>

#include "cmf_ffmpeg/FfmpegBinding.h"
#include "cmf_ffmpeg/tests/StreamClips.h"

namespace Cmf
{
namespace Test
{
namespace
{

using Codec = VideoCodecInfo_t;
using Info = PictureInfo_t;

// What ffprobe says of a clip.
struct Probe_t
{
    std::vector<std::pair<uint64_t, uint64_t>> packets;    // position, size, in decoding order
    std::vector<VideoAccessUnit::FrameType_e> frameTypes;  // in decoding order
    uint64_t width = 0, height = 0;
    std::string pixFmt, profile, fieldOrder;
    int level = 0;
    uint64_t rateNum = 0, rateDen = 0;
    // Stays -1 for H.264, where the trace is not run, and when the trace gives no value.
    int tierFlag = -1;  // H.265 only
};

// ffprobe's compact lines: "section|key=value|key=value".
std::vector<std::pair<std::string, std::map<std::string, std::string>>> Sections(const std::string& text)
{
    // A list rather than a map, because section names such as "packet" repeat and their order
    // matters. A line "packet|pos=0|size=900" becomes the name "packet" with pos and size in its
    // map.
    std::vector<std::pair<std::string, std::map<std::string, std::string>>> sections;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line))
    {
        std::istringstream fields(line);
        std::string field;
        std::getline(fields, field, '|');
        sections.emplace_back(field, std::map<std::string, std::string>());
        while (std::getline(fields, field, '|'))
        {
            // Splits at the first equals sign, so a value may contain another one. Fields without
            // any are skipped.
            const size_t eq = field.find('=');
            if (eq != std::string::npos)
            {
                sections.back().second[field.substr(0, eq)] = field.substr(eq + 1);
            }
        }
    }
    return sections;
}

Probe_t ProbeClip(const std::string& path, bool hevc)
{
    Probe_t p;
    // The writer options p=1 and nk=0 make ffprobe print the section name and the keys, which
    // Sections relies on to tell the lines and fields apart.
    const auto text =
        RunTool({"ffprobe", "-v", "error", "-of", "compact=p=1:nk=0", "-show_entries",
                 "packet=pos,size:frame=pkt_pos,pict_type:stream=width,height,pix_fmt,profile,level,"
                 "field_order,r_frame_rate",
                 "-select_streams", "v:0", path});
    if (!text)
    {
        // The empty result makes the caller's check for 30 packets stop the test, so nothing is
        // compared with missing data.
        ADD_FAILURE() << "ffprobe failed on " << path << " (tools/install-deps installs it)";
        return p;
    }
    const std::map<std::string, VideoAccessUnit::FrameType_e> types = {{"I", VideoAccessUnit::FRAME_TYPE_I},
                                                                       {"P", VideoAccessUnit::FRAME_TYPE_P},
                                                                       {"B", VideoAccessUnit::FRAME_TYPE_B}};
    // The position comes first in the pair, so the default ordering of pairs sorts the frames by
    // packet.
    std::vector<std::pair<uint64_t, VideoAccessUnit::FrameType_e>> frames;
    for (auto& [section, v] : Sections(*text))
    {
        if (section == "packet")
        {
            // A missing key reads as an empty string, on which stoull throws, so incomplete
            // ffprobe output fails the test instead of passing as zero.
            p.packets.emplace_back(std::stoull(v["pos"]), std::stoull(v["size"]));
        }
        else if (section == "frame")
        {
            const auto type = types.find(v["pict_type"]);
            frames.emplace_back(std::stoull(v["pkt_pos"]),
                                type == types.end() ? VideoAccessUnit::FRAME_TYPE_UNKNOWN : type->second);
        }
        else if (section == "stream")
        {
            p.width = std::stoull(v["width"]);
            p.height = std::stoull(v["height"]);
            p.pixFmt = v["pix_fmt"];
            p.profile = v["profile"];
            p.level = std::stoi(v["level"]);
            // The field may be absent. "unknown" is then treated like "progressive" by the
            // comparison.
            p.fieldOrder = v.count("field_order") != 0 ? v["field_order"] : "unknown";
            // The rate comes as a fraction: "60000/1001" gives 60000 and 1001.
            const std::string rate = v["r_frame_rate"];
            p.rateNum = std::stoull(rate.substr(0, rate.find('/')));
            p.rateDen = std::stoull(rate.substr(rate.find('/') + 1));
        }
    }
    // ffprobe lists frames in presentation order; decoding order is the order of their packets.
    std::sort(frames.begin(), frames.end());
    for (const auto& frame : frames)
    {
        p.frameTypes.push_back(frame.second);
    }
    // The tier is not among the ffprobe fields requested above, so it is read from a second tool's
    // output.
    if (hevc)
    {
        // ffmpeg's trace of the headers prints "general_tier_flag   <bits> = <value>".
        const auto trace = RunTool({"ffmpeg", "-hide_banner", "-i", path, "-c", "copy", "-bsf:v",
                                    "trace_headers", "-f", "null", "-"},
                                   true);
        const size_t at = trace ? trace->find("general_tier_flag") : std::string::npos;
        // A failed run, a missing flag and a missing equals sign all end as npos in eq, so the
        // single check below covers the three cases.
        const size_t eq = at == std::string::npos ? at : trace->find('=', at);
        if (eq == std::string::npos)
        {
            ADD_FAILURE() << "ffmpeg trace_headers gave no tier for " << path;
            return p;
        }
        // Takes the text between the equals sign and the end of the line. For "= 1" that is " 1",
        // and stoi skips the leading space.
        p.tierFlag = std::stoi(trace->substr(eq + 1, trace->find('\n', eq) - eq - 1));
    }
    return p;
}

// ffprobe's profile names; a range-extension stream's profile follows from its sampling.
Codec::Profile_e ExpectedProfile(const Probe_t& p, bool hevc)
{
    static const std::map<std::string, Codec::Profile_e> avc = {
        {"Baseline", Codec::PROFILE_M4_BASELINE},
        {"Constrained Baseline", Codec::PROFILE_M4_CONSTRAINED_BASELINE},
        {"Main", Codec::PROFILE_M4_MAIN},
        {"Extended", Codec::PROFILE_M4_EXTENDED},
        {"High", Codec::PROFILE_M4_HIGH},
        {"High 10", Codec::PROFILE_M4_HIGH10},
        {"High 4:2:2", Codec::PROFILE_M4_HIGH422}};
    static const std::map<std::string, Codec::Profile_e> hevcNames = {{"Main", Codec::PROFILE_MH_MAIN},
                                                                      {"Main 10", Codec::PROFILE_MH_MAIN10}};
    // ffprobe uses one name for the range-extension profiles, so the pixel format has to decide.
    // Anything but yuv422p counts as 10-bit 4:2:2, which fits the one such clip in the table,
    // yuv422p10le. A clip with another sampling would need its own case here.
    if (hevc && p.profile == "Rext")
    {
        return p.pixFmt == "yuv422p" ? Codec::PROFILE_MH_MAIN422 : Codec::PROFILE_MH_MAIN422_10;
    }
    const auto& names = hevc ? hevcNames : avc;
    const auto it = names.find(p.profile);
    // A name outside the tables gives PROFILE_NONE, so a clip with a new profile needs an entry
    // before its comparison means anything.
    return it == names.end() ? Codec::PROFILE_NONE : it->second;
}

std::pair<Info::ChromaFormat_e, uint32_t> SamplingOf(const std::string& pixFmt)
{
    static const std::map<std::string, std::pair<Info::ChromaFormat_e, uint32_t>> formats = {
        {"yuv420p", {Info::CHROMA_FORMAT_420, 8}},
        {"yuv422p", {Info::CHROMA_FORMAT_422, 8}},
        {"yuv420p10le", {Info::CHROMA_FORMAT_420, 10}},
        {"yuv422p10le", {Info::CHROMA_FORMAT_422, 10}}};
    const auto it = formats.find(pixFmt);
    // The unsigned zero gives both branches the same pair type. An unlisted pixel format yields
    // unknown chroma and depth 0.
    return it == formats.end() ? std::make_pair(Info::CHROMA_FORMAT_UNKNOWN, 0u) : it->second;
}

// Carries the clip as the test parameter, so a failure is reported under the clip it belongs to.
class StreamRecognitionTest : public ::testing::TestWithParam<Clip_t>
{
};

TEST_P(StreamRecognitionTest, AgreesWithFfprobe)
{
    const Clip_t& clip = GetParam();
    const std::string path = ClipPath(clip);
    ASSERT_FALSE(path.empty());
    const std::vector<uint8_t> stream = ReadBytes(path);
    const Probe_t probe = ProbeClip(path, clip.hevc);
    // ClipPath asks for 30 frames, and the test expects one packet and one frame entry for each,
    // also in the interlaced clip.
    ASSERT_EQ(probe.packets.size(), 30u);
    ASSERT_EQ(probe.frameTypes.size(), 30u);

    Recogniser r(clip.hevc);
    // The pieces carry invalid time stamps, as this test looks at boundaries and descriptions.
    // Time stamps are checked in the cutting test below.
    FeedPieces(r, stream, EveryNBytes(stream.size(), 1008), [](size_t) { return Pcr(); });
    const std::vector<VideoAccessUnit> units = r.AccessUnits();

    // Fatal, because the loop indexes the packets by access unit.
    ASSERT_EQ(units.size(), probe.packets.size());
    uint64_t offset = 0;
    std::vector<VideoAccessUnit::FrameType_e> types;
    for (size_t i = 0; i < units.size(); ++i)
    {
        // The offset is the sum of the sizes before this unit, so the units must cover the file
        // with no gap or overlap. After units of 900 and 300 bytes, the third packet must lie at
        // 1200.
        EXPECT_EQ(offset, probe.packets[i].first) << "access unit " << i;
        EXPECT_EQ(units[i].GetSize(), probe.packets[i].second) << "access unit " << i;
        offset += units[i].GetSize();
        types.push_back(units[i].GetFrameType());
    }
    EXPECT_EQ(types, probe.frameTypes);

    // One description, announced before the first access unit, and carried by every unit.
    ASSERT_EQ(r.CodecInfoCount(), 1u);
    // The first event overall must be the description, so a subscriber knows the stream before it
    // gets any access unit.
    ASSERT_TRUE(r.Events().front().codecInfo);
    const VideoCodecInfo_t& info = r.Events().front().info;
    for (const VideoAccessUnit& au : units)
    {
        EXPECT_EQ(au.GetCodecInfo(), info);
    }
    EXPECT_EQ(info, r.Extractor().GetCodecInfo());

    // Both codecs share one kind, so this check does not tell H.264 from H.265.
    EXPECT_EQ(info.kind, Codec::KIND_AVC_HEVC);
    EXPECT_EQ(info.picture.width, probe.width);
    // H.264 codes whole rows of 16 lines, so 360 lines take at least 23 rows, or 368 lines, and
    // the surplus must be gone from the reported height.
    EXPECT_EQ(info.picture.height, probe.height);
    const auto [chroma, depth] = SamplingOf(probe.pixFmt);
    EXPECT_EQ(GetPictureChroma(info.picture.pixelFormat), chroma) << probe.pixFmt;
    EXPECT_EQ(GetPictureBitDepth(info.picture.pixelFormat), depth) << probe.pixFmt;
    EXPECT_FALSE(info.picture.pixelFormat.packed);
    // Numerator and denominator are compared separately, so the rate must be in the same terms as
    // ffprobe's: 50/2 would fail against 25/1.
    EXPECT_EQ(info.picture.frameRateNum, probe.rateNum);
    EXPECT_EQ(info.picture.frameRateDen, probe.rateDen);
    // ffprobe names several field orders for interlaced video, so whatever is neither progressive
    // nor unknown counts as interlaced.
    const bool interlaced = probe.fieldOrder != "progressive" && probe.fieldOrder != "unknown";
    EXPECT_EQ(info.picture.scanType, interlaced ? Info::SCAN_TYPE_INTERLACED : Info::SCAN_TYPE_PROGRESSIVE)
        << probe.fieldOrder;
    EXPECT_EQ(info.profile, ExpectedProfile(probe, clip.hevc)) << probe.profile;
    // ffprobe reports the number coded in the stream, whose scale depends on the codec: level 3 is
    // 30 in H.264 and 90 in H.265. The recognised level is therefore converted with the matching
    // function first.
    EXPECT_EQ(
        clip.hevc ? ConvertVideoLevelToAvHevcLevel(info.level) : ConvertVideoLevelToAvAvcLevel(info.level),
        probe.level);
    if (clip.hevc)
    {
        EXPECT_EQ(info.tier, probe.tierFlag == 1 ? Codec::TIER_HIGH : Codec::TIER_MAIN);
    }
    else
    {
        // H.264 has no tiers, so a value here would be invented.
        EXPECT_EQ(info.tier, Codec::TIER_NONE);
    }
}

INSTANTIATE_TEST_SUITE_P(Clips, StreamRecognitionTest, ::testing::ValuesIn(Clips()),
                         [](const ::testing::TestParamInfo<Clip_t>& info)
                         {
                             std::string name = info.param.name;
                             // GoogleTest accepts only letters, digits and underscores in these
                             // names, so "avc-420-bf0.264" becomes "avc_420_bf0_264". Clip names
                             // that differ only in punctuation would collide. The cast is there
                             // because isalnum is undefined for negative char values.
                             std::replace_if(
                                 name.begin(), name.end(),
                                 [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '_');
                             return name;
                         });

// The same stream in single bytes, in the 1008-byte payloads of the receive ring and in whole
// NAL units gives the same access units, each with the time stamp of the piece that held its
// first byte. As a receiver's pieces do, each piece carries the time stamp of the access unit it
// ends in (ffprobe's packet positions tell which).
TEST(StreamCuttingTest, AnyCutGivesTheSameAccessUnits)
{
    // One clip of each codec, both encoded with two B-frames.
    for (const char* name : {"avc-420-bf2-720p.264", "hevc-422p10-bf2.265"})
    {
        SCOPED_TRACE(name);
        const Clip_t& clip = FindClip(name);
        const std::string path = ClipPath(clip);
        ASSERT_FALSE(path.empty());
        const std::vector<uint8_t> stream = ReadBytes(path);
        const Probe_t probe = ProbeClip(path, clip.hevc);
        ASSERT_EQ(probe.packets.size(), 30u);
        // Finds the last packet that begins at or before the offset. With packets at 0, 900 and
        // 1200, offset 1199 belongs to index 1. The bound on the index keeps bytes after the last
        // start in the last unit.
        auto unitAt = [&probe](size_t offset)
        {
            size_t index = 0;
            while (index + 1 < probe.packets.size() && probe.packets[index + 1].first <= offset)
            {
                ++index;
            }
            return static_cast<uint64_t>(index);
        };

        // Holds the units of the first cutting, the single bytes, as the reference for the two
        // others.
        std::vector<VideoAccessUnit> first;
        for (const std::vector<size_t>& cuts :
             {EveryNBytes(stream.size(), 1), EveryNBytes(stream.size(), 1008), NalStarts(stream)})
        {
            // The number of cuts plus one tells in a failure message which of the three cuttings
            // was running.
            SCOPED_TRACE(cuts.size() + 1);
            // Mirrors the cuts that FeedPieces uses, including the end of the stream that it adds
            // itself, so that stamps and pieces agree.
            std::vector<size_t> ends(cuts.begin(), cuts.end());
            ends.push_back(stream.size());
            // The time stamp of the piece that holds a byte: the unit of the piece's last byte.
            auto stampAt = [&](size_t offset)
            {
                // The search must be for an end strictly greater than the offset, because a byte
                // at a cut belongs to the next piece: with 1008-byte pieces, offset 1008 gives end
                // 2016. An offset inside the stream always finds one, as the stream size is the
                // last entry.
                const size_t end = *std::upper_bound(ends.begin(), ends.end(), offset);
                // The unit index itself serves as the time stamp, and the last byte of the piece
                // is at end - 1.
                return Pcr(unitAt(end - 1), 0);
            };
            Recogniser r(clip.hevc);
            FeedPieces(r, stream, cuts, stampAt);
            const std::vector<VideoAccessUnit> units = r.AccessUnits();
            ASSERT_EQ(units.size(), 30u);
            for (size_t i = 0; i < units.size(); ++i)
            {
                // Adds one unit per pass during the first cutting, so first[i] exists when it is
                // compared. Once it holds 30 units it no longer changes, and the later cuttings
                // are measured against it.
                if (first.size() < units.size())
                {
                    first.push_back(units[i]);
                }
                EXPECT_EQ(units[i].GetSlice(), first[i].GetSlice()) << "access unit " << i;
                EXPECT_EQ(units[i].GetFrameType(), first[i].GetFrameType()) << "access unit " << i;
                // The expected stamp depends on the cutting. With single bytes it is the unit's
                // own index. If units 1 and 2 begin at 900 and 1000, a piece of bytes 0 to 1007
                // ends in unit 2, and both units must carry stamp 2.
                EXPECT_EQ(units[i].GetPts(), stampAt(probe.packets[i].first)) << "access unit " << i;
                // The pieces are fed with a presentation time alone, so no decoding time may be
                // made up.
                EXPECT_FALSE(units[i].GetDts().IsValid());
            }
        }
    }
}

}  // namespace
}  // namespace Test
}  // namespace Cmf
