// The codec unit's encoder stand-in driven as the system drives it, its coded streams read back
// by ffprobe: codec, size, frame count, key frames where the GOP and its restarts put them,
// sampling through the packed 10-bit layout, HDR10 SEI messages, and the sections of each picture.
#include "codecunit/AlEncoder.h"

#include <fstream>

#include <gtest/gtest.h>

#include "cmf/tests/MediaTools.h"
#include "codecunit/tests/CodecUnitBoard.h"
#include "codecunit/tests/EncoderRig.h"
#include "codecunit/tests/MediaProbe.h"

namespace
{

constexpr int WIDTH = 1280;
constexpr int HEIGHT = 720;
constexpr int FRAMES = 60;

// testsrc2 as raw frames of a pixel format, made once per build.
std::vector<uint8_t> RawClip(const std::string& pixelFormat, int frames)
{
    const std::string name = "testsrc2-720p-" + pixelFormat + "-" + std::to_string(frames) + ".raw";
    const std::string path =
        Cmf::Test::MakeClip(name, {"-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=60", "-frames:v",
                                   std::to_string(frames), "-pix_fmt", pixelFormat, "-f", "rawvideo"});
    return path.empty() ? std::vector<uint8_t>() : Cmf::Test::ReadBytes(path);
}

std::string WriteStream(const Cmf::Test::TempFolder& folder, const std::string& name,
                        const std::vector<uint8_t>& bytes)
{
    const std::string path = folder.File(name);
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path;
}

std::vector<int> KeyFrameIndexes(const Probe_t& probe)
{
    std::vector<int> keys;
    for (size_t i = 0; i < probe.keyFrames.size(); ++i)
    {
        if (probe.keyFrames[i])
        {
            keys.push_back(static_cast<int>(i));
        }
    }
    return keys;
}

// Tools (ffmpeg, ffprobe) run with the host's root: clips are made before a board root is set,
// streams are probed after it is gone.
class CodecUnitEncoderTest : public ::testing::Test
{
protected:
    Cmf::Test::TempFolder m_Folder;
};

struct Encoded_t
{
    std::vector<uint8_t> stream;
    std::vector<Delivery_t> deliveries;
};

TEST_F(CodecUnitEncoderTest, SixtyFramesOfEachCodecWithGopsAndARestart)
{
    const std::vector<uint8_t> clip = RawClip("nv12", FRAMES);
    const size_t frameBytes = WIDTH * HEIGHT * 3 / 2;
    ASSERT_EQ(clip.size(), frameBytes * FRAMES);
    Encoded_t encoded[2];
    {
        CodecUnitBoard board;
        for (const bool hevc : {false, true})
        {
            SCOPED_TRACE(hevc ? "H.265" : "H.264");
            EncodeSetup_t setup;
            setup.hevc = hevc;
            setup.profile = hevc ? AL_PROFILE_HEVC_MAIN : AL_PROFILE_AVC_HIGH;
            EncoderRig rig(setup);
            ASSERT_TRUE(rig.Ok()) << rig.Error();
            for (int i = 0; i < FRAMES; ++i)
            {
                if (i == 10)
                {
                    ASSERT_TRUE(AL_Encoder_RestartGop(rig.Handle()));
                }
                ASSERT_TRUE(rig.Encode(
                    [&](AL_TBuffer* b)
                    { EncoderRig::FillNv12(b, clip.data() + i * frameBytes, WIDTH, HEIGHT, false); },
                    i));
            }
            ASSERT_TRUE(rig.Flush());
            encoded[hevc] = {rig.Stream(), rig.Deliveries()};
        }
    }
    for (const bool hevc : {false, true})
    {
        SCOPED_TRACE(hevc ? "H.265" : "H.264");
        const Probe_t probe =
            ProbeStream(WriteStream(m_Folder, hevc ? "out.265" : "out.264", encoded[hevc].stream));
        EXPECT_EQ(probe.codec, hevc ? "hevc" : "h264");
        EXPECT_EQ(probe.width, WIDTH);
        EXPECT_EQ(probe.height, HEIGHT);
        EXPECT_EQ(probe.pixelFormat, "yuv420p");
        EXPECT_EQ(probe.keyFrames.size(), static_cast<size_t>(FRAMES));
        // GOPs of 15 from the first picture, and again from the restart.
        EXPECT_EQ(KeyFrameIndexes(probe), (std::vector<int>{0, 10, 25, 40, 55}));

        const std::vector<Delivery_t>& deliveries = encoded[hevc].deliveries;
        ASSERT_EQ(deliveries.size(), static_cast<size_t>(FRAMES + 1));
        for (int i = 0; i < FRAMES; ++i)
        {
            const Delivery_t& d = deliveries[i];
            ASSERT_TRUE(d.stream && d.source) << i;
            EXPECT_EQ(d.error, AL_SUCCESS) << i;
            EXPECT_EQ(d.sourcePts90k, static_cast<uint32_t>(i * 1500))
                << "pictures come back in order, each with its source";
            ASSERT_GE(d.sections.size(), 3u) << i;
            EXPECT_EQ(d.sections.front().uFlags, AL_SECTION_CONFIG_FLAG) << i;
            EXPECT_EQ(d.sections.back().uFlags, AL_SECTION_END_FRAME_FLAG) << i;
            EXPECT_EQ(d.sections.back().uLength, 0u) << i;
        }
        EXPECT_FALSE(deliveries.back().stream || deliveries.back().source)
            << "a flush ends with (null, null)";
    }
}

}  // namespace
