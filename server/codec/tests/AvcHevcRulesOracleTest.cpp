// The typed level limits against encoders that apply the same Annex A rules on their own tables:
// x264 and x265 asked for an automatic level (one reference frame, no B-frames, no bit-rate
// limit) signal the level that GetAvcLevel and GetHevcLevelAndTier give at a low bit rate, read
// back with ffprobe. A missing tool fails the test (tools/install-deps installs them). Both hold
// the luma sample rate against the level too: 720p60 and 1080p60 need a level above the one their
// size alone needs.
#include "codec/AvcHevcRules.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "cmf/tests/MediaTools.h"
#include "cmf_ffmpeg/FfmpegBinding.h"

namespace
{

using Codec = Cmf::VideoCodecInfo_t;

constexpr unsigned long LOW_BITRATE = 1000000;

struct Format_t
{
    DisplayType_e type;
    const char* size;
    unsigned fps;
};

const Format_t FORMATS[] = {
    {static_cast<DisplayType_e>(20), "1280x720", 30},
    {static_cast<DisplayType_e>(23), "1280x720", 60},
    {static_cast<DisplayType_e>(42), "1920x1080", 60},
    {static_cast<DisplayType_e>(57), "3840x2160", 30},
    {static_cast<DisplayType_e>(58), "3840x2160", 50},
    {static_cast<DisplayType_e>(60), "3840x2160", 60},
};

void PrintTo(const Format_t& format, std::ostream* os)
{
    *os << format.size << "p" << format.fps;
}

// The level_idc (general_level_idc for H.265) that ffprobe reads from a clip's parameter sets;
// -1 when it could not.
int ProbeLevel(const std::string& path)
{
    const auto text = Cmf::Test::RunTool({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                          "stream=level", "-of", "csv=p=0", path});
    if (!text)
    {
        ADD_FAILURE() << "ffprobe failed on " << path << " (tools/install-deps installs it)";
        return -1;
    }
    int level = -1;
    std::istringstream(*text) >> level;
    return level;
}

// Two frames of the format from the encoder with an automatic level.
std::string EncodedClip(const Format_t& format, bool hevc)
{
    const std::string name = std::string("level-") + (hevc ? "x265-" : "x264-") + format.size + "p" +
                             std::to_string(format.fps) + (hevc ? ".265" : ".264");
    const std::string source =
        std::string("color=size=") + format.size + ":rate=" + std::to_string(format.fps);
    std::vector<std::string> args = {"-f", "lavfi", "-i", source, "-frames:v", "2", "-pix_fmt", "yuv420p"};
    if (hevc)
    {
        args.insert(args.end(), {"-c:v", "libx265", "-preset", "ultrafast", "-x265-params",
                                 "log-level=error:ref=1:bframes=0", "-f", "hevc"});
    }
    else
    {
        args.insert(args.end(),
                    {"-c:v", "libx264", "-preset", "ultrafast", "-refs", "1", "-bf", "0", "-f", "h264"});
    }
    return Cmf::Test::MakeClip(name, args);
}

class LevelOracle : public ::testing::TestWithParam<Format_t>
{
};

TEST_P(LevelOracle, X264SignalsTheAvcLevel)
{
    const Format_t& format = GetParam();
    const std::string clip = EncodedClip(format, false);
    ASSERT_FALSE(clip.empty());

    const Codec::Profile_e profile =
        GetAvcProfile(VIDEO_CHROMA_FORMAT_420, VIDEO_COLOR_DEPTH_8, format.type, LOW_BITRATE, 0);
    const Codec::Level_e level = GetAvcLevel(profile, format.type, LOW_BITRATE, 1);
    ASSERT_NE(level, Codec::LEVEL_NONE);
    EXPECT_EQ(ProbeLevel(clip), Cmf::ConvertVideoLevelToAvAvcLevel(level));
}

TEST_P(LevelOracle, X265SignalsTheHevcLevelAndTier)
{
    const Format_t& format = GetParam();
    const std::string clip = EncodedClip(format, true);
    ASSERT_FALSE(clip.empty());

    bool highTier = false;
    const Codec::Level_e level =
        GetHevcLevelAndTier(highTier, Codec::PROFILE_MH_MAIN, format.type, LOW_BITRATE, 1, 0, 0, 2);
    ASSERT_NE(level, Codec::LEVEL_NONE);
    EXPECT_FALSE(highTier);
    EXPECT_EQ(ProbeLevel(clip), Cmf::ConvertVideoLevelToAvHevcLevel(level)) << GetVideoLevelName(level);
}

INSTANTIATE_TEST_SUITE_P(Formats, LevelOracle, ::testing::ValuesIn(FORMATS));

}  // namespace
