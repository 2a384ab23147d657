// Capture into codec-unit buffers over the simulated frame writer, on the manual clock: the
// frame duration and low-latency time-out, the writer's set-up per format, stamped pictures
// handed on in normal latency, the line threshold of low latency, Stop while the capture
// thread polls, and the front end's tear-down while the thread waits for one of the encoder's
// source buffers.
#include "codec/VcuEncoderInput.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "codec/FrmBufWrapper.h"
#include "codec/VcuEncoder.h"
#include "codec/tests/CodecFpgaBoard.h"
#include "codec/tests/VcuEncoderTestPeer.h"
#include "sim/SimBoard.h"
#include "sim/SimRegisterSpace.h"
#include "sim/models/SimFrameBufferWriter.h"
#include "testing/Eventually.h"
#include "testing/LogCapture.h"
#include "testing/ManualClockScope.h"
#include "xp/CClock.h"
#include "xp/CHostPolicy.h"
#include "xp/CThread.h"

namespace
{
using Cmf::PictureInfo_t;

constexpr uint64_t WRITER_COMPANION = 0x98100;
constexpr uint64_t COMPANION_CONVERT = 0x14;
constexpr uint32_t WRITER_CONVERT_BIT = 1U << 4;
constexpr uint64_t COMPANION_LINE_COUNT = 0xA0;
constexpr uint64_t CORE_WIDTH = 0x98010;
constexpr uint64_t CORE_FORMAT = 0x98028;
constexpr uint64_t BUFFER_SPACING = 0x800000;
constexpr size_t BUFFERS = 4;
// The manual clock jumps this far between a frame and the thread noticing it, so a capture
// stamp taken at "now" instead of at the frame's begin shows.
constexpr uint64_t LATE_NOTICE_MS = 500;

PictureInfo_t Picture(uint64_t width, uint64_t height, PictureInfo_t::PixelFormat_e format)
{
    PictureInfo_t info;
    info.width = width;
    info.height = height;
    info.frameRateNum = 60000;
    info.frameRateDen = 1001;
    info.pixelFormat = {format, true};
    return info;
}

struct Captured_t
{
    uint32_t luma = 0;
    uint32_t seconds = 0;
    uint32_t nanoseconds = 0;
    uint32_t stamp90k = 0;
    uint64_t capture27M = 0;
    Cmf::Pcr pts;
};

// The encoder's side: hands out hardware pictures in codec-unit memory, round robin, while
// `allowed` lasts, and records what comes back.
class TestEncoder
{
public:
    explicit TestEncoder(const PictureInfo_t& info) : m_Info(info) {}

    Cmf::Picture RequestPicture()
    {
        if (allowed.load() == 0)
        {
            return {};
        }
        --allowed;
        auto buffer = std::make_shared<VcuPictureInfo_t>();
        static_cast<PictureInfo_t&>(*buffer) = m_Info;
        buffer->planeAddress[0] = Luma(m_Next++ % BUFFERS);
        buffer->planeAddress[1] =
            static_cast<uint32_t>(buffer->planeAddress[0] + m_Info.width * m_Info.height * 2);
        return Cmf::Picture(buffer, Cmf::Pcr(), false);
    }

    void PutPicture(const Cmf::Picture& picture)
    {
        const auto& info = dynamic_cast<const VcuPictureInfo_t&>(*picture.GetInfo());
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Pictures.push_back({info.planeAddress[0], info.captureSeconds, info.captureNanoseconds,
                              info.capture90k, info.capture27M, picture.GetPts()});
    }

    std::vector<Captured_t> Pictures() const
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Pictures;
    }

    static uint32_t Luma(size_t index)
    {
        return static_cast<uint32_t>(CodecFpgaBoard::CMA_BASE + index * BUFFER_SPACING);
    }

    std::atomic<uint32_t> allowed{UINT32_MAX};

private:
    PictureInfo_t m_Info;
    size_t m_Next = 0;
    mutable std::mutex m_Mutex;
    std::vector<Captured_t> m_Pictures;
};

class VcuEncoderInputTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The capture thread asks for the highest real-time priority; the tests run it as an
        // ordinary thread, as a simulated board does.
        XP::CHostPolicy policy;
        policy.realTimeThreads = false;
        XP::CHostPolicy::Install(policy);
        m_BaseWaiters = XP::CClock::GetWaitingCount();
    }

    void TearDown() override
    {
        m_Input.reset();
        XP::CHostPolicy::Install(XP::CHostPolicy());
    }

    // buffers: how many free buffers the encoder hands out.
    void Run(const VcuEncodeInputConfig_t& config, uint32_t buffers = UINT32_MAX)
    {
        m_Encoder = std::make_unique<TestEncoder>(config.pictureInfo);
        m_Encoder->allowed = buffers;
        m_Input = std::make_unique<VcuEncoderInput>();
        m_Input->SubscribeRequestPicture(XP::MakeFunctor(&TestEncoder::RequestPicture, m_Encoder.get()));
        m_Input->Subscribe(XP::MakeFunctor(&TestEncoder::PutPicture, m_Encoder.get()));
        m_Input->Configure(config);
        m_Input->Start();
    }

    // Waits until the capture thread sleeps on the clock, so that what the test does next
    // happens while the thread is between two polls.
    void WaitForThreadAsleep() { ASSERT_TRUE(WaitersAtLeast(m_BaseWaiters + 1)); }

    // The writer ends a frame and begins the next while the thread sleeps; the clock then jumps,
    // and the test waits until the thread has taken the frame (frame done cleared). A frame lasts
    // long enough for the capture to give the writer the next buffer, as a real one does: the
    // end waits for that.
    void Frame()
    {
        ASSERT_TRUE(AdvanceUntil([&] { return CodecFpgaBoard::Writer().HasPendingAddresses(); }))
            << "the capture never gave the writer its next buffer";
        WaitForThreadAsleep();
        std::string error;
        // The writer's set-up pulses its reset on the clock: run the clock until it takes frames.
        ASSERT_TRUE(AdvanceUntil([&] { return CodecFpgaBoard::Writer().WriteFrame(error); })) << error;
        m_FrameStamps.push_back({0,
                                 m_Probe.GetFrameTimeStampSec(),
                                 m_Probe.GetFrameTimeStampNsec(),
                                 m_Probe.GetFrameTimeStamp90k(),
                                 0,
                                 {}});
        XP::CClock::Advance(LATE_NOTICE_MS);
        ASSERT_TRUE(Eventually([&] { return !m_Probe.IsReadDone(); }));
    }

    // Moves the clock 1 ms at a time until pred holds (bounded in real time).
    template <class Pred>
    static bool AdvanceUntil(Pred pred)
    {
        return Eventually(
            [&]
            {
                if (pred())
                {
                    return true;
                }
                XP::CClock::Advance(1);
                return false;
            });
    }

    // Capture at 1280x720 running, its first frame taken, its thread polling for the next one,
    // which never comes.
    void RunPollingForAFrame()
    {
        VcuEncodeInputConfig_t config;
        config.pictureInfo = Picture(1280, 720, PictureInfo_t::PIXEL_FORMAT_NV16);
        Run(config);
        Frame();
        WaitForThreadAsleep();
    }

    // Stop (by default on the owner's thread) while the clock moves in small steps.
    void StopWhileTheClockRuns(const std::function<void()>& stop = {})
    {
        auto stopped = std::async(std::launch::async, [&] { stop ? stop() : m_Input->Stop(); });
        for (int i = 0;
             i < 1000 && stopped.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready; ++i)
        {
            XP::CClock::AdvanceNs(100000);
        }
        ASSERT_EQ(stopped.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    }

    // Runs step on another thread with the clock standing still. When it has not returned
    // within `limit` of real time, the clock jumps `timeoutMs` ahead so the XP wait it is stuck
    // in runs out: a step that never returns by itself fails the test instead of hanging it.
    // True when it returned by itself.
    [[nodiscard]] static bool ReturnsWithoutTheClock(const std::function<void()>& step,
                                                     std::chrono::seconds limit, uint32_t timeoutMs)
    {
        auto done = std::async(std::launch::async, step);
        const bool returned = done.wait_for(limit) == std::future_status::ready;
        if (!returned)
        {
            XP::CClock::Advance(timeoutMs + 1);
        }
        done.get();
        return returned;
    }

    ManualClockScope m_Clock;
    size_t m_BaseWaiters = 0;
    FrmBufWrapper m_Probe{false};  // reads the writer's registers as the test sees them
    std::unique_ptr<TestEncoder> m_Encoder;
    std::unique_ptr<VcuEncoderInput> m_Input;
    std::vector<Captured_t> m_FrameStamps;
};

TEST(VcuEncoderInputTiming, FrameDurationAndLowLatencyTimeOut)
{
    struct Case_t
    {
        uint64_t num;
        uint64_t den;
        uint32_t durationUs;
        uint32_t timeoutMs;
    };
    const Case_t cases[] = {
        {60000, 1001, 16683, 4}, {0, 1, 0, 5}, {25, 1, 40000, 10}, {50, 1, 20000, 5}, {30000, 1001, 33366, 8},
    };
    for (const Case_t& c : cases)
    {
        PictureInfo_t info;
        info.frameRateNum = c.num;
        info.frameRateDen = c.den;
        EXPECT_EQ(VcuEncoderInput::FrameDurationUs(info), c.durationUs) << c.num << "/" << c.den;
        EXPECT_EQ(VcuEncoderInput::LowLatencyTimeoutMs(c.durationUs), c.timeoutMs) << c.num << "/" << c.den;
    }
}

TEST_F(VcuEncoderInputTest, WriterSetUpFollowsTheFormatAndIgnoresARefusedConfiguration)
{
    struct Case_t
    {
        PictureInfo_t::PixelFormat_e format;
        uint32_t writerFormat;
        bool convert;
    };
    const Case_t cases[] = {
        {PictureInfo_t::PIXEL_FORMAT_P210, 22, false},
        {PictureInfo_t::PIXEL_FORMAT_P010, 23, true},
        {PictureInfo_t::PIXEL_FORMAT_NV16, 18, false},
        {PictureInfo_t::PIXEL_FORMAT_NV12, 19, true},
    };
    for (const Case_t& c : cases)
    {
        SCOPED_TRACE(c.writerFormat);
        LogCapture log("qvl.vcuencin");
        VcuEncodeInputConfig_t config;
        config.pictureInfo = Picture(1280, 720, c.format);
        // A refused configuration (pixel format -1) leaves the good one in place.
        VcuEncodeInputConfig_t refused = config;
        refused.pictureInfo = Picture(640, 480, PictureInfo_t::PIXEL_FORMAT_NONE);
        Run(config);
        m_Input->Configure(refused);
        EXPECT_EQ(log.Count("VcuEncoderInput:: Invalid frame info! This should never happen"), 1u);
        ASSERT_TRUE(
            AdvanceUntil([&] { return CodecFpgaBoard::Fpga().Read32(CORE_FORMAT) == c.writerFormat; }));
        EXPECT_EQ(CodecFpgaBoard::Fpga().Read32(CORE_WIDTH), 1280u);
        EXPECT_EQ(
            (CodecFpgaBoard::Fpga().Read32(WRITER_COMPANION + COMPANION_CONVERT) & WRITER_CONVERT_BIT) != 0,
            c.convert);
        StopWhileTheClockRuns();
        m_Input.reset();
    }
}

// The writer's frames one after another: the capture hands each one on, in the order the buffers
// were lent, without a warning, in both latency modes; stamped with the begin of a frame.
TEST_F(VcuEncoderInputTest, EveryFrameIsHandedOnStampedAtAFrameBegin)
{
    for (const uint32_t latencyMode : {0u, VcuEncoderInput::LOW_LATENCY_MODE})
    {
        SCOPED_TRACE(latencyMode == 0 ? "normal latency" : "low latency");
        LogCapture log("qvl.vcuencin");
        m_FrameStamps.clear();
        VcuEncodeInputConfig_t config;
        config.pictureInfo = Picture(1280, 720, PictureInfo_t::PIXEL_FORMAT_NV16);
        config.latencyMode = latencyMode;
        Run(config);
        // The first frame sets the writer up; each later one hands the buffer filled before on.
        constexpr size_t FRAMES = 9;
        for (size_t i = 0; i < FRAMES; ++i)
        {
            Frame();
        }
        ASSERT_TRUE(Eventually([&] { return m_Encoder->Pictures().size() >= FRAMES - 1; }))
            << m_Encoder->Pictures().size() << " pictures of " << FRAMES - 1;
        const std::vector<Captured_t> pictures = m_Encoder->Pictures();
        EXPECT_EQ(log.Count("err ready frame"), 0u);
        EXPECT_EQ(log.Count("wait current frame address timeout"), 0u);
        constexpr uint64_t PCR_WRAP = Cmf::Pcr::BASE_WRAP * Cmf::Pcr::EXTENSION_RANGE;
        for (size_t i = 0; i < pictures.size(); ++i)
        {
            SCOPED_TRACE(i);
            const Captured_t& p = pictures[i];
            EXPECT_EQ(p.luma, TestEncoder::Luma(i % BUFFERS)) << "pictures come back in the order lent";
            const auto frame =
                std::find_if(m_FrameStamps.begin(), m_FrameStamps.end(),
                             [&](const Captured_t& f)
                             { return f.seconds == p.seconds && f.nanoseconds == p.nanoseconds; });
            ASSERT_NE(frame, m_FrameStamps.end()) << "a stamp no frame had";
            EXPECT_EQ(p.stamp90k, frame->stamp90k);
            if (i > 0)
            {
                EXPECT_NE(p.seconds * 1000000000ull + p.nanoseconds,
                          pictures[i - 1].seconds * 1000000000ull + pictures[i - 1].nanoseconds);
            }
            // The local time of the frame's begin, although the thread saw the frame 500 ms later.
            const uint64_t beginUs = (p.seconds * 1000000000ull + p.nanoseconds) / 1000;
            EXPECT_NEAR(static_cast<double>(p.capture27M), static_cast<double>(beginUs * 27), 54.0);
            EXPECT_EQ(p.pts.GetValue(), static_cast<int64_t>(p.capture27M % PCR_WRAP));
        }
        StopWhileTheClockRuns();
        m_Input.reset();
    }
}

TEST_F(VcuEncoderInputTest, LowLatencyHandsOnOnceTheLineCountPassesTheRatio)
{
    // 1080 lines at 35 %: the picture goes on when the writer has written more than 378 lines.
    VcuEncodeInputConfig_t config;
    config.pictureInfo = Picture(1920, 1080, PictureInfo_t::PIXEL_FORMAT_NV16);
    config.latencyMode = VcuEncoderInput::LOW_LATENCY_MODE;
    config.inputDelayRatio = 35;
    Run(config);
    m_Encoder->allowed = 1;
    Frame();  // the first frame sets the writer up; the next buffer is held back
    SimRegisterSpace& fpga = CodecFpgaBoard::Fpga();
    fpga.Poke(WRITER_COMPANION + COMPANION_LINE_COUNT, 378);
    m_Encoder->allowed = 1;
    for (int i = 0; i < 20; ++i)
    {
        WaitForThreadAsleep();
        XP::CClock::AdvanceNs(VcuEncoderInput::LINE_POLL_US * 1000);
    }
    EXPECT_TRUE(m_Encoder->Pictures().empty()) << "handed on at 378 lines";
    fpga.Poke(WRITER_COMPANION + COMPANION_LINE_COUNT, 379);
    ASSERT_TRUE(Eventually(
        [&]
        {
            XP::CClock::AdvanceNs(VcuEncoderInput::LINE_POLL_US * 1000);
            return !m_Encoder->Pictures().empty();
        }));
    EXPECT_EQ(m_Encoder->Pictures()[0].luma, TestEncoder::Luma(0));
    StopWhileTheClockRuns();
}

TEST_F(VcuEncoderInputTest, StopDuringAFramePollReleasesTheWriter)
{
    LogCapture log("qvl.vcuencin");
    RunPollingForAFrame();
    StopWhileTheClockRuns();
    EXPECT_EQ(log.Count("stop reading"), 1u);
    EXPECT_EQ(log.Count("did not acknowledge"), 0u);

    // The buffers went back to the encoder: a frame now must not land in any of them.
    uint8_t* memory = CodecFpgaBoard::Board().Memory(TestEncoder::Luma(0), BUFFERS * BUFFER_SPACING);
    std::memset(memory, 0x5A, BUFFERS * BUFFER_SPACING);
    std::string error;
    (void)CodecFpgaBoard::Writer().WriteFrame(error);
    for (size_t i = 0; i < BUFFERS * BUFFER_SPACING; i += 4096)
    {
        ASSERT_EQ(memory[i], 0x5A) << "the writer wrote into a released buffer at offset " << i;
    }
}

// Shutdown cancels the schedule thread while a commit on it may be tearing the encoder down.
// Every XP wait on a cancelled thread returns at once, so a Stop there used to return before
// the capture thread let go, which then went on feeding the encoder its caller freed next.
TEST_F(VcuEncoderInputTest, StopOnACancelledThreadStillWaitsForTheCaptureThread)
{
    LogCapture log("qvl.vcuencin");
    RunPollingForAFrame();
    std::atomic<bool> started{false};
    std::atomic<bool> stopped{false};
    XP::CThread commit(XP::CThread::Body_t(
                           [&]
                           {
                               started = true;
                               while (!XP::CThread::IsCancelled())
                               {
                                   std::this_thread::yield();
                               }
                               m_Input->Stop();
                               stopped = true;
                               return false;
                           }),
                       "QVL-TestCommit");
    ASSERT_TRUE(commit.Run());
    ASSERT_TRUE(Eventually([&] { return started.load(); }));
    StopWhileTheClockRuns([&] { commit.Cancel(); });
    EXPECT_TRUE(stopped);
    EXPECT_EQ(log.Count("stop reading"), 1u);
    EXPECT_EQ(log.Count("did not acknowledge"), 0u);
}

// Under load the codec unit may hold all 16 source buffers (a slow coder's backlog), and the
// capture thread then waits in the encoder's RequestPicture for one to come back. A commit tears
// the pipeline down in the front end's order: the closed requests must end that wait, so Stop
// is acknowledged and the encoder is not drained and freed under the thread. The buffers lent
// before are still coded and the flush confirmed; a normal tear-down logs no failure.
TEST_F(VcuEncoderInputTest, TearDownEndsTheCaptureThreadsWaitForASourceBuffer)
{
    LogCapture inputLog("qvl.vcuencin");
    LogCapture encoderLog("qvl.vcuavcencoder");
    VcuEncoder encoder(Vcu::CODEC_AVC);
    // Coded pictures are counted from the fragments' end-of-picture marks.
    encoder.SubscribeFragment(XP::CFunctor<void(const Cmf::Fragment&)>([](const Cmf::Fragment&) {}));
    VcuEncodeConfig_t config;
    config.picture = Picture(640, 360, PictureInfo_t::PIXEL_FORMAT_NV12);
    config.bitrate = 2000000;
    config.maxBitrate = 2000000;
    encoder.Configure(config);
    encoder.Start();
    ASSERT_TRUE(Eventually([&] { return VcuEncoderTestPeer::Ready(encoder); }));
    std::vector<Cmf::Picture> held;
    for (uint32_t i = 0; i < VcuEncoder::SRC_BUFFER_NUM; ++i)
    {
        held.push_back(encoder.RequestPicture());
        ASSERT_FALSE(held.back().IsEmpty()) << i;
    }

    std::atomic<int> asked{0};
    std::atomic<int> emptyAnswers{0};
    const VcuEncoderInput::RequestPicture_t request(
        [&]
        {
            ++asked;
            Cmf::Picture picture = encoder.RequestPicture();
            emptyAnswers += picture.IsEmpty() ? 1 : 0;
            return picture;
        });
    const VcuEncoderInput::ReceivePicture_t receive = XP::MakeFunctor(&VcuEncoder::PutPicture, &encoder);
    m_Input = std::make_unique<VcuEncoderInput>();
    m_Input->SubscribeRequestPicture(request);
    m_Input->Subscribe(receive);
    m_Input->Start();  // not configured: the thread only asks for a buffer, and none is free
    // No ASSERT from here on: the capture thread must be gone before the encoder it asks.
    EXPECT_TRUE(AdvanceUntil([&] { return asked.load() == 1; })) << "the idle thread never asked";

    const bool acknowledged = ReturnsWithoutTheClock(
        [&]
        {
            m_Input->UnsubscribeRequestPicture(request);
            m_Input->Unsubscribe(receive);
            encoder.CloseRequests();
            m_Input->Stop();
        },
        std::chrono::seconds(10), VcuEncoderInput::MAX_DRAIN_WAIT_MS);
    EXPECT_TRUE(acknowledged) << "Stop sat out its wait for the capture thread";
    EXPECT_EQ(emptyAnswers.load(), 1) << "the waiting request did not come back empty";
    EXPECT_EQ(inputLog.Count("did not acknowledge"), 0u);
    EXPECT_FALSE(encoderLog.Contains("bufpool_decommited_error"));

    // The encoder still runs: what was lent before the close is queued and coded as usual.
    for (const Cmf::Picture& picture : held)
    {
        encoder.PutPicture(picture);
    }
    held.clear();
    EXPECT_TRUE(ReturnsWithoutTheClock([&] { encoder.Drain(); }, std::chrono::seconds(30),
                                       VcuEncoder::DRAIN_WAIT_MS));
    EXPECT_FALSE(encoderLog.Contains("flush was not confirmed"));
    EXPECT_FALSE(encoderLog.Contains("Encode failed"));
    EXPECT_EQ(VcuEncoderTestPeer::Frames(encoder), VcuEncoder::SRC_BUFFER_NUM);
    EXPECT_TRUE(encoder.RequestPicture().IsEmpty());
    EXPECT_FALSE(encoderLog.Contains("RequestPicture: "))
        << "a closing encoder answers without an error line";
    m_Input.reset();
}

// A commit stops and restarts the capture back to back, often while its thread sits in an idle
// wait (stopped, or running without a free buffer). Stop must end that wait rather than sit it
// out: here the manual clock never moves, so a Stop that waited for the idle period to pass
// would never return.
TEST_F(VcuEncoderInputTest, StopEndsAnIdleWaitWithoutWaitingItOut)
{
    LogCapture log("qvl.vcuencin");
    VcuEncodeInputConfig_t config;
    config.pictureInfo = Picture(1280, 720, PictureInfo_t::PIXEL_FORMAT_NV16);
    Run(config, 0);  // running without a free buffer: the short idle wait
    for (const char* state : {"running without a buffer", "stopped, then started again"})
    {
        SCOPED_TRACE(state);
        WaitForThreadAsleep();
        const int64_t before = XP::CClock::NowNs();
        auto stopped = std::async(std::launch::async, [&] { m_Input->Stop(); });
        ASSERT_EQ(stopped.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        EXPECT_EQ(XP::CClock::NowNs(), before);
        m_Input->Start();  // the thread stays in its long idle wait until the next Stop
    }
    EXPECT_EQ(log.Count("stop reading"), 2u);
    EXPECT_EQ(log.Count("did not acknowledge"), 0u);
}

}  // namespace
