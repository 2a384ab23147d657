// A restart-GOP request as the NMOS node makes it, through the composition root, on a
// transmitter whose H.264 encoder runs on the simulated board (1280x720p60, the stream written
// to a file): ffprobe reads the file back, and the first frame after the request is a key frame
// while the frames between the first and it are not.
#include "server/SoftwareController.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cmf/tests/MediaClips.h"
#include "codecunit/CodecUnitPolicy.h"
#include "sim/SimRunPolicy.h"
#include "testing/Eventually.h"
#include "testing/system/BenchDrivers.h"
#include "testing/system/ControllerTestBench.h"
#include "testing/system/SimHdmiSource.h"

namespace
{

// Frames the file may gain between ffprobe's count and the request (the encoder runs on while
// ffprobe reads) plus the pictures already in the encoder when the request comes.
constexpr int LATE_FRAMES = 30;
// The periodic key frame of the default GOP (vcuencodeGopSize, vcuencodeFreqIDR).
constexpr int GOP_LENGTH = 120;

// Whether each frame of the stream in the file is a key frame, in stream order; empty when
// ffprobe read nothing.
std::vector<bool> KeyFrames(const std::string& path)
{
    const std::optional<std::string> out = Cmf::Test::RunTool(
        {"ffprobe", "-v", "error", "-f", "h264", "-show_entries", "frame=key_frame", "-of", "json", path},
        false, 30000);
    std::vector<bool> keys;
    const nlohmann::json probe = out ? nlohmann::json::parse(*out, nullptr, false) : nlohmann::json();
    if (probe.is_object() && probe.contains("frames"))
    {
        for (const nlohmann::json& frame : probe["frames"])
        {
            keys.push_back(frame.value("key_frame", 0) == 1);
        }
    }
    return keys;
}

TEST(EncoderGopRestartTest, ARequestThroughTheCompositionRootMakesTheNextFrameAKeyFrame)
{
    ControllerTestBench bench({UNIT_MODE_TRANSMITTER, ""});
    // The codec unit's stand-in carves its buffers out of the board's codec memory, as in the
    // daemon on this board.
    CodecUnitPolicy::Install(SimRunPolicy().codecUnit);
    // ffprobe runs as the board's programs do, from the board's program folders: a board program
    // that hands on to the host's.
    const std::string probe = bench.Root() + "/usr/bin/ffprobe";
    std::filesystem::create_directories(bench.Root() + "/usr/bin");
    std::ofstream(probe) << "#!/bin/sh\nexec /usr/bin/ffprobe \"$@\"\n";
    std::filesystem::permissions(probe, std::filesystem::perms::owner_all);
    BoardDrivers& drivers = BenchDrivers();
    // A 720p30 source on the HDMI input: the frame writer stores frames only while one sends, and
    // 30 a second keep a sanitizer build's encoder within a loaded machine's reach.
    ASSERT_TRUE(SimHdmiSource(bench.Board(), SIM_HDMI_720P30));
    // The schedule is driven from this thread on the real clock: the encoder's threads and the
    // frame writer run in real time.
    auto root = std::make_unique<SoftwareController>(
        bench.Server(), bench.Schedule(), drivers.IpmxFpga(), drivers.IpFpga(), drivers.St20227Fpga(),
        drivers.ClockRecovery(), drivers.Lt8668sx(), drivers.Mipi(), drivers.Lt9611uxc(), drivers.Lt86121ex(),
        drivers.DigitalAudio(), drivers.AnalogAudio(), drivers.DanteAudio(), drivers.VideoInputFpga());

    const std::string path = "/tmp/gop-restart.h264";
    const std::string host = bench.Root() + path;
    ASSERT_TRUE(bench
                    .ClientSet({{"videoencodeFormatMode", ".2", "2"},
                                {"videoencodeManualResolution", ".2", "1"},
                                {"videoencodeManualFrameRate", ".2", "8"},
                                {"vcuencodeOutputFilePath", ".1", path},
                                {"vcuencodeOutputFileState", ".1", "1"}})
                    .Success());
    // The commit and the status runs as the main schedule runs them, until the file shows the
    // stream under way.
    size_t before = 0;
    ASSERT_TRUE(Eventually(
        [&]
        {
            (void)bench.Schedule().RunDueEvents();
            before = KeyFrames(host).size();
            return before >= 10;
        },
        std::chrono::seconds(60), std::chrono::milliseconds(50)))
        << "the file holds " << before << " frames";
    ASSERT_LT(before + LATE_FRAMES, static_cast<size_t>(GOP_LENGTH)) << "a periodic key frame would blur it";

    root->RestartEncoderStreamGop();

    ASSERT_TRUE(Eventually([&] { return KeyFrames(host).size() >= before + 2 * LATE_FRAMES; },
                           std::chrono::seconds(60), std::chrono::milliseconds(50)));
    root.reset();
    const std::vector<bool> keys = KeyFrames(host);
    ASSERT_GT(keys.size(), before + LATE_FRAMES);
    EXPECT_TRUE(keys[0]) << "the stream starts with a key frame";
    size_t next = 1;
    while (next < keys.size() && !keys[next])
    {
        ++next;
    }
    EXPECT_GE(next, before) << "a key frame came before the request";
    EXPECT_LE(next, before + LATE_FRAMES) << "no key frame soon after the request";
    CodecUnitPolicy::Install(CodecUnitPolicy());
    // The bench's board outlives the test.
    EXPECT_TRUE(SimHdmiSource(bench.Board(), SIM_HDMI_NO_PICTURE));
}

}  // namespace
