// The codec-unit encoder end to end on the codec unit's stand-in: pictures lent by RequestPicture,
// filled as the frame writer would and stamped with a capture time, come out as access units that
// ffprobe decodes with the configured codec, size and frame count, and as fragments that carry
// the same bytes after one timestamp record per picture. RestartGop makes the next picture a key
// frame; with no subscriber at all the stream buffers still go back to the codec unit.
#include "codec/VcuEncoder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "codec/VcuPictureInfo.h"
#include "codec/tests/VcuEncoderTestPeer.h"
#include "codecunit/AlPixMapBuffer.h"
#include "codecunit/CodecUnitFailures.h"
#include "codecunit/tests/CodecUnitBoard.h"
#include "codecunit/tests/MediaProbe.h"
#include "testing/Eventually.h"
#include "testing/LogCapture.h"
#include "testing/ManualClockScope.h"
#include "testing/TempFolder.h"
#include "xp/CClock.h"

namespace
{
using Cmf::PictureInfo_t;

constexpr uint32_t WIDTH = 1280;
constexpr uint32_t HEIGHT = 720;
constexpr uint32_t FRAMES = 30;
constexpr uint32_t RESTART_AT = 20;
constexpr uint64_t FRAME_27M = 450000;  // 60 pictures per second

struct Codec_t
{
    const char* name;
    Vcu::Codec_e codec;
    const char* probeName;
};

void PrintTo(const Codec_t& codec, std::ostream* os)
{
    *os << codec.name;
}

VcuEncodeConfig_t Config()
{
    VcuEncodeConfig_t config;
    config.picture.width = WIDTH;
    config.picture.height = HEIGHT;
    config.picture.frameRateNum = 60;
    config.picture.frameRateDen = 1;
    config.picture.pixelFormat = {PictureInfo_t::PIXEL_FORMAT_NV12, true};
    config.bitrate = 8000000;
    config.maxBitrate = 8000000;
    return config;
}

// What the encoder delivers, gathered on the callback thread.
class Sink
{
public:
    void OnUnit(const Cmf::VideoAccessUnit& unit)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Units.emplace_back(unit.GetData(), unit.GetData() + unit.GetSize());
        m_UnitPts.push_back(unit.GetPts());
    }
    void OnFragment(const Cmf::Fragment& fragment)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        const uint8_t* data = fragment.GetData();
        if (fragment.GetSize() == VcuEncoder::TIMESTAMP_RECORD_SIZE && data[3] == 0x0C && data[4] == 0xAB)
        {
            ++m_Records;
            return;
        }
        m_FragmentBytes.insert(m_FragmentBytes.end(), data, data + fragment.GetSize());
    }
    void OnDelay(const unsigned long&)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        ++m_Delays;
    }

    mutable std::mutex m_Mutex;
    std::vector<std::vector<uint8_t>> m_Units;
    std::vector<Cmf::Pcr> m_UnitPts;
    std::vector<uint8_t> m_FragmentBytes;
    size_t m_Records = 0;
    size_t m_Delays = 0;
};

// Lends a source buffer, draws picture `index` into it (a pattern that moves) and stamps it.
[[nodiscard]] bool PutFrame(VcuEncoder& encoder, int index)
{
    Cmf::Picture picture = encoder.RequestPicture();
    if (picture.IsEmpty())
    {
        return false;
    }
    auto& info = dynamic_cast<VcuPictureInfo_t&>(*picture.GetInfo());
    AL_TBuffer* buffer = info.vcuBuffer.get();
    uint8_t* luma = AL_PixMapBuffer_GetPlaneAddress(buffer, AL_PLANE_Y);
    uint8_t* chroma = AL_PixMapBuffer_GetPlaneAddress(buffer, AL_PLANE_UV);
    for (uint32_t y = 0; y < HEIGHT; ++y)
    {
        for (uint32_t x = 0; x < WIDTH; ++x)
        {
            luma[y * info.planePitch[0] + x] = static_cast<uint8_t>((x + y + 8 * index) & 0xFF);
        }
    }
    for (uint32_t y = 0; y < HEIGHT / 2; ++y)
    {
        std::fill_n(chroma + y * info.planePitch[1], WIDTH, static_cast<uint8_t>(96 + index));
    }
    info.captureSeconds = static_cast<uint32_t>(index / 60);
    info.captureNanoseconds = static_cast<uint32_t>(index % 60 * 16666667);
    info.capture90k = static_cast<uint32_t>(index * 1500);
    info.capture27M = static_cast<uint64_t>(index) * FRAME_27M;
    encoder.PutPicture(picture);
    return true;
}

// Drain on a frozen manual clock. Its 2000 ms are the unit's budget for the flush, and a loaded
// test machine may take longer than that to code the pictures still in the codec unit; frozen,
// the clock leaves the flush the real time it needs. After 30 s the clock moves on, so a flush
// that never comes ends the wait as it would on the unit.
void DrainOnAFrozenClock(VcuEncoder& encoder)
{
    const ManualClockScope frozen;
    std::atomic<bool> drained{false};
    std::thread drain(
        [&]
        {
            encoder.Drain();
            drained = true;
        });
    if (!Eventually([&] { return drained.load(); }, std::chrono::seconds(30)))
    {
        XP::CClock::Advance(VcuEncoder::DRAIN_WAIT_MS);
    }
    drain.join();
}

class VcuEncoderStreamTest : public ::testing::TestWithParam<Codec_t>
{
protected:
    TempFolder m_Folder;
};

TEST_P(VcuEncoderStreamTest, AccessUnitsAndFragmentsDecodeWithARestartedGop)
{
    const Codec_t& c = GetParam();
    Sink sink;
    const std::string path = m_Folder.Path() + "/out." + c.name;
    {
        CodecUnitBoard board;
        LogCapture log(c.codec == Vcu::CODEC_HEVC ? "qvl.vcuhevcencoder" : "qvl.vcuavcencoder");
        VcuEncoder encoder(c.codec);
        encoder.Subscribe(XP::MakeFunctor(&Sink::OnUnit, &sink));
        encoder.SubscribeFragment(XP::MakeFunctor(&Sink::OnFragment, &sink));
        encoder.Configure(Config());
        encoder.SubscribeDelay(XP::MakeFunctor(&Sink::OnDelay, &sink));
        encoder.Start();
        ASSERT_TRUE(Eventually([&] { return VcuEncoderTestPeer::Ready(encoder); }));
        for (uint32_t i = 0; i < FRAMES; ++i)
        {
            if (i == RESTART_AT)
            {
                // Every earlier picture has left the queue; the encode thread may still be handing
                // the last of them to the codec unit, so the restart lands on it or on this one.
                ASSERT_TRUE(Eventually([&] { return VcuEncoderTestPeer::Queued(encoder) == 0; }));
                encoder.RestartGop();
            }
            ASSERT_TRUE(PutFrame(encoder, static_cast<int>(i))) << i;
        }
        // The codec may hold a few pictures back until the flush: Drain delivers them.
        ASSERT_TRUE(Eventually([&] { return VcuEncoderTestPeer::Queued(encoder) == 0; }));
        DrainOnAFrozenClock(encoder);
        EXPECT_FALSE(log.Contains("Encode failed"));
        EXPECT_FALSE(log.Contains("flush was not confirmed"));
        EXPECT_EQ(VcuEncoderTestPeer::Frames(encoder), FRAMES);
    }

    // Per-slice output: each slice is a unit of its own, with its picture's time.
    std::vector<uint8_t> stream;
    int64_t previous = 0;
    for (size_t i = 0; i < sink.m_Units.size(); ++i)
    {
        stream.insert(stream.end(), sink.m_Units[i].begin(), sink.m_Units[i].end());
        const int64_t pts = sink.m_UnitPts[i].GetValue();
        EXPECT_TRUE(pts == previous || pts == previous + static_cast<int64_t>(FRAME_27M)) << i << ": " << pts;
        previous = pts;
    }
    EXPECT_EQ(previous, static_cast<int64_t>((FRAMES - 1) * FRAME_27M));
    EXPECT_EQ(sink.m_FragmentBytes, stream) << "fragments and access units carry the same bytes";
    EXPECT_EQ(sink.m_Records, static_cast<size_t>(FRAMES));
    EXPECT_EQ(sink.m_Delays, static_cast<size_t>(FRAMES));
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(stream.data()), static_cast<std::streamsize>(stream.size()));

    const Probe_t probe = ProbeStream(path);
    EXPECT_EQ(probe.codec, c.probeName);
    EXPECT_EQ(probe.width, static_cast<int>(WIDTH));
    EXPECT_EQ(probe.height, static_cast<int>(HEIGHT));
    ASSERT_EQ(probe.keyFrames.size(), static_cast<size_t>(FRAMES));
    std::vector<uint32_t> keys;
    for (uint32_t i = 0; i < FRAMES; ++i)
    {
        if (probe.keyFrames[i])
        {
            keys.push_back(i);
        }
    }
    ASSERT_EQ(keys.size(), 2u) << "the first picture and the restart only";
    EXPECT_EQ(keys[0], 0u);
    EXPECT_TRUE(keys[1] == RESTART_AT - 1 || keys[1] == RESTART_AT) << keys[1];
}

TEST_P(VcuEncoderStreamTest, StreamBuffersGoBackWithoutSubscribers)
{
    const Codec_t& c = GetParam();
    CodecUnitBoard board;
    LogCapture log(c.codec == Vcu::CODEC_HEVC ? "qvl.vcuhevcencoder" : "qvl.vcuavcencoder");
    VcuEncoder encoder(c.codec);
    VcuEncodeConfig_t config = Config();
    config.encodeMode = 2;  // two stream buffers, so pictures beyond them need buffers back
    encoder.Configure(config);
    encoder.Start();
    ASSERT_TRUE(Eventually([&] { return VcuEncoderTestPeer::Ready(encoder); }));
    for (int i = 0; i < 8; ++i)
    {
        ASSERT_TRUE(PutFrame(encoder, i)) << i;
    }
    DrainOnAFrozenClock(encoder);
    EXPECT_TRUE(log.Contains("End of stream. Flush done"));
    EXPECT_FALSE(log.Contains("flush was not confirmed"));
    EXPECT_EQ(VcuEncoderTestPeer::Frames(encoder), 0u) << "nothing counted without fragment subscribers";
}

TEST(VcuEncoderFailures, CodecUnitErrorsDeliverNothingAndKeepTheBuffersFlowing)
{
    CodecUnitBoard board;
    // Every coded picture reports the watchdog: nothing is delivered, the synchronisation channel
    // is reset, and the stream buffers still go back (8 pictures of 8 slices need 64 buffers of 16).
    CodecUnitFailures::Set(CodecUnitFailures::ENCODER_ERROR);
    LogCapture log("qvl.vcuavcencoder");
    Sink sink;
    {
        VcuEncoder encoder(Vcu::CODEC_AVC);
        encoder.Subscribe(XP::MakeFunctor(&Sink::OnUnit, &sink));
        encoder.SubscribeFragment(XP::MakeFunctor(&Sink::OnFragment, &sink));
        VcuEncodeConfig_t config = Config();
        config.syncIpState = true;
        encoder.Configure(config);
        encoder.Start();
        ASSERT_TRUE(Eventually([&] { return VcuEncoderTestPeer::Ready(encoder); }));
        for (int i = 0; i < 8; ++i)
        {
            ASSERT_TRUE(PutFrame(encoder, i)) << i;
        }
        ASSERT_TRUE(Eventually([&] { return VcuEncoderTestPeer::Queued(encoder) == 0; }));
        DrainOnAFrozenClock(encoder);
    }
    EXPECT_TRUE(log.Contains("Encode process callback last error: "));
    EXPECT_TRUE(log.Contains("Because vcu hw watchdog timeout, reset syncip channel to avoid syncip error"));
    EXPECT_TRUE(log.Contains("End of stream. Flush done"));
    EXPECT_FALSE(log.Contains("flush was not confirmed"));
    EXPECT_TRUE(sink.m_Units.empty());
    EXPECT_TRUE(sink.m_FragmentBytes.empty());
    EXPECT_EQ(sink.m_Records, 0u);

    // A source the codec unit refuses: the picture is dropped with a line, the next one is tried.
    CodecUnitFailures::ClearAll();
    CodecUnitFailures::Set(CodecUnitFailures::ENCODER_PROCESS);
    LogCapture refused("qvl.vcuavcencoder");
    VcuEncoder encoder(Vcu::CODEC_AVC);
    encoder.Configure(Config());
    encoder.Start();
    ASSERT_TRUE(Eventually([&] { return VcuEncoderTestPeer::Ready(encoder); }));
    ASSERT_TRUE(PutFrame(encoder, 0));
    ASSERT_TRUE(PutFrame(encoder, 1));
    EXPECT_TRUE(Eventually([&] { return refused.Count("VcuEncoder::Encode() Encode failed") == 2; }));
    CodecUnitFailures::ClearAll();  // so the flush of the destructor's Drain is taken
}

INSTANTIATE_TEST_SUITE_P(Codecs, VcuEncoderStreamTest,
                         ::testing::Values(Codec_t{"h264", Vcu::CODEC_AVC, "h264"},
                                           Codec_t{"h265", Vcu::CODEC_HEVC, "hevc"}),
                         [](const ::testing::TestParamInfo<Codec_t>& info)
                         { return std::string(info.param.name); });
}  // namespace
