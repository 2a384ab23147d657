// The codec unit's decoder stand-in driven as the system drives it, fed with ffmpeg-made streams
// cut in ring-sized pieces and in access units: every picture ffprobe counts is shown, in order, with
// the planes ffmpeg decodes (framemd5 in NV12), after the resolution is known, each with the time
// of the access unit it came from; garbage gives errors, not pictures.
#include "codecunit/AlDecoder.h"

#include <algorithm>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

#include "cmf/tests/MediaTools.h"
#include "codecunit/tests/CodecUnitBoard.h"
#include "codecunit/tests/DecoderRig.h"
#include "codecunit/tests/MediaProbe.h"

namespace
{

constexpr size_t RING_PIECE = 1008;

struct Clip_t
{
    const char* name;
    bool hevc;
    std::vector<std::string> encoder;
};

const Clip_t CLIPS[] = {
    {"avc-720p60-b3.264", false, {"-c:v", "libx264", "-preset", "veryfast", "-bf", "3", "-f", "h264"}},
    {"hevc-720p60-b3.265",
     true,
     {"-c:v", "libx265", "-preset", "ultrafast", "-x265-params", "log-level=error:bframes=3", "-f", "hevc"}},
};

// What the oracles say of a clip, read before a board root hides the tools.
struct Oracle_t
{
    std::string path;
    std::vector<uint8_t> bytes;
    std::vector<std::pair<size_t, size_t>> units;  // ffprobe's packets: offset and size
    int frames = 0;
    std::vector<std::string> md5s;
};

Oracle_t MakeOracle(const Clip_t& clip)
{
    Oracle_t oracle;
    std::vector<std::string> args = {"-f",        "lavfi", "-i",       "testsrc2=size=1280x720:rate=60",
                                     "-frames:v", "60",    "-pix_fmt", "yuv420p"};
    args.insert(args.end(), clip.encoder.begin(), clip.encoder.end());
    oracle.path = Cmf::Test::MakeClip(clip.name, args);
    if (oracle.path.empty())
    {
        return oracle;
    }
    oracle.bytes = Cmf::Test::ReadBytes(oracle.path);
    const auto packets =
        Cmf::Test::RunTool({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                            "packet=pos,size", "-of", "csv=p=0", oracle.path});
    std::istringstream lines(packets.value_or(""));
    std::string line;
    while (std::getline(lines, line))
    {
        const size_t comma = line.find(',');
        if (comma != std::string::npos)
        {
            // csv prints the fields in the order ffprobe keeps them: size, then pos.
            oracle.units.emplace_back(std::stoull(line.substr(comma + 1)),
                                      std::stoull(line.substr(0, comma)));
        }
    }
    oracle.frames = CountFrames(oracle.path);
    oracle.md5s = FrameMd5s(oracle.path, "nv12");
    return oracle;
}

class CodecUnitDecoderTest : public ::testing::TestWithParam<Clip_t>
{
};

TEST_P(CodecUnitDecoderTest, ShowsWhatFfmpegDecodesFromPiecesAndFromAccessUnits)
{
    const Clip_t& clip = GetParam();
    const Oracle_t oracle = MakeOracle(clip);
    ASSERT_FALSE(oracle.bytes.empty());
    ASSERT_EQ(oracle.frames, 60);
    ASSERT_EQ(oracle.md5s.size(), 60u);
    ASSERT_EQ(oracle.units.size(), 60u);

    CodecUnitBoard board;
    for (const bool accessUnits : {false, true})
    {
        SCOPED_TRACE(accessUnits ? "access units" : "pieces of 1008 bytes");
        DecodeSetup_t setup;
        setup.hevc = clip.hevc;
        setup.splitInput = accessUnits;
        setup.latencyMode = accessUnits ? 1 : 3;
        DecoderRig rig(setup);
        ASSERT_TRUE(rig.Ok()) << rig.Error();
        if (accessUnits)
        {
            for (size_t i = 0; i < oracle.units.size(); ++i)
            {
                const auto [offset, size] = oracle.units[i];
                ASSERT_LE(offset + size, oracle.bytes.size());
                ASSERT_TRUE(
                    rig.Push(oracle.bytes.data() + offset, size, static_cast<uint32_t>(i * 1500), true));
            }
        }
        else
        {
            // Each piece carries the time of the access unit its first byte belongs to.
            size_t unit = 0;
            for (size_t at = 0; at < oracle.bytes.size(); at += RING_PIECE)
            {
                while (unit + 1 < oracle.units.size() && oracle.units[unit + 1].first <= at)
                {
                    ++unit;
                }
                const size_t size = std::min(RING_PIECE, oracle.bytes.size() - at);
                ASSERT_TRUE(
                    rig.Push(oracle.bytes.data() + at, size, static_cast<uint32_t>(unit * 1500), false));
            }
        }
        ASSERT_TRUE(rig.Flush()) << "a flush ends with a display call without a frame";

        EXPECT_TRUE(rig.ResolutionFirst());
        EXPECT_EQ(rig.Stream().tDim.iWidth, 1280);
        EXPECT_EQ(rig.Stream().tDim.iHeight, 720);
        EXPECT_TRUE(rig.Errors().empty());
        const std::vector<Shown_t> shown = rig.Shown();
        ASSERT_EQ(shown.size(), static_cast<size_t>(oracle.frames));
        std::vector<uint32_t> times;
        for (size_t i = 0; i < shown.size(); ++i)
        {
            EXPECT_EQ(shown[i].md5, oracle.md5s[i]) << "picture " << i;
            EXPECT_EQ(shown[i].error, AL_SUCCESS) << "picture " << i;
            EXPECT_EQ(shown[i].outputId, 1u);
            EXPECT_TRUE(shown[i].hasHdr);
            if (accessUnits)
            {
                EXPECT_TRUE(shown[i].hasPts) << "picture " << i;
                times.push_back(shown[i].pts90k);
            }
        }
        if (accessUnits)
        {
            // Shown in display order, each with the time of the access unit it was decoded from.
            std::sort(times.begin(), times.end());
            for (size_t i = 0; i < times.size(); ++i)
            {
                EXPECT_EQ(times[i], i * 1500);
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Clips, CodecUnitDecoderTest, ::testing::ValuesIn(CLIPS),
                         [](const ::testing::TestParamInfo<Clip_t>& info)
                         { return info.param.hevc ? std::string("Hevc") : std::string("Avc"); });

TEST(CodecUnitDecoderGarbageTest, GarbageGivesErrorsNotPictures)
{
    // Start codes among random bytes: units of every type, none decodable.
    std::mt19937 random(7);
    std::vector<uint8_t> garbage(64 * 1024);
    for (size_t i = 0; i < garbage.size(); ++i)
    {
        garbage[i] = i % 512 < 3 ? (i % 512 == 2 ? 1 : 0) : static_cast<uint8_t>(random());
    }
    CodecUnitBoard board;
    for (const bool hevc : {false, true})
    {
        for (const bool accessUnits : {false, true})
        {
            DecodeSetup_t setup;
            setup.hevc = hevc;
            setup.splitInput = accessUnits;
            DecoderRig rig(setup);
            ASSERT_TRUE(rig.Ok()) << rig.Error();
            for (size_t at = 0; at < garbage.size(); at += 4096)
            {
                ASSERT_TRUE(rig.Push(garbage.data() + at, 4096, 0, accessUnits));
            }
            ASSERT_TRUE(rig.Flush());
            EXPECT_TRUE(rig.Shown().empty());
            const std::vector<AL_ERR> errors = rig.Errors();
            EXPECT_FALSE(errors.empty());
            EXPECT_TRUE(std::all_of(errors.begin(), errors.end(),
                                    [](AL_ERR e) { return e == AL_ERR_DECODE_FAILED; }));
        }
    }
}

}  // namespace
