// The codec-unit decoder on the codec unit's stand-in: configuration arithmetic, the settings by
// latency mode, the display pool with its memory retry, the queue's drop rule, the pacing and
// error-window tables, packet gathering, and ffmpeg-made H.264/H.265 streams fed as fragments and
// as access units decoding to as many pictures as ffprobe counts, with HDR10 metadata and a drain.
#include "codec/VcuDecoder.h"

#include <algorithm>
#include <atomic>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "cmf/tests/MediaTools.h"
#include "codec/VcuPictureInfo.h"
#include "codec/tests/VcuDecoderTestPeer.h"
#include "codecunit/CodecUnitFailures.h"
#include "codecunit/tests/CodecUnitBoard.h"
#include "codecunit/tests/MediaProbe.h"
#include "testing/Eventually.h"
#include "testing/LogCapture.h"
#include "testing/ManualClockScope.h"
#include "xp/Time.h"

namespace
{

// The tests watch the decoder through three channels: lines captured from its codec's logger,
// private state read through VcuDecoderTestPeer, and results of static functions. The queue,
// pacing and gathering tests use an unconfigured decoder and step it under a manual clock, which
// makes waits exact to the millisecond. The failure tests call Configure and let the decoder's own
// thread take the packets, so they poll with Eventually. A LogCapture must name the logger that
// matches the codec given to the constructor, or the expected lines would not reach it.
constexpr const char* AVC_LOG = "qvl.vcuavcdecoder";
constexpr const char* HEVC_LOG = "qvl.vcuhevcdecoder";

// Only the size matters to the tests that use this. The default Pcr leaves the packet without a
// valid timestamp, which the gathering test checks after packets are joined.
Cmf::Fragment Bytes(size_t size)
{
    return Cmf::Fragment(XP::CSlice<unsigned char>(size), Cmf::Pcr(), false);
}

// The rate is passed on untouched, so 0/0 reaches Configure as an unset rate and exercises its
// fallback to 60/1.
VcuDecodeConfig_t Config(uint64_t num, uint64_t den, uint32_t cachingMs)
{
    VcuDecodeConfig_t config;
    config.latencyMode = 1;
    config.splitInput = true;
    config.cachingMs = cachingMs;
    config.codecInfo.picture.frameRateNum = num;
    config.codecInfo.picture.frameRateDen = den;
    return config;
}

TEST(VcuDecoderConfigure, FramePeriodAndCachingInIntegerArithmetic)
{
    CodecUnitBoard board;
    // Both results are truncated, not rounded. The period is 1000000 * den / num, so 30000/1001
    // gives 33366 (from 33366.7) and 60/1 gives 16666. Caching is cachingMs * num / (den * 1000),
    // so 1000 ms at 30000/1001 gives 29 (from 29.97), and 0 ms gives 0 at any rate.
    struct Case_t
    {
        uint64_t num, den;
        uint32_t cachingMs;
        const char* line;
        uint32_t period, caching;
    } const cases[] = {
        {0, 0, 1000, "fps 60/1, caching 60", 16666, 60},
        {30000, 1001, 1000, "fps 30000/1001, caching 29", 33366, 29},
        {50, 1, 0, "fps 50/1, caching 0", 20000, 0},
    };
    for (const Case_t& c : cases)
    {
        SCOPED_TRACE(c.line);
        LogCapture log(AVC_LOG);
        VcuDecoder decoder(Vcu::CODEC_AVC);
        decoder.Configure(Config(c.num, c.den, c.cachingMs));
        EXPECT_TRUE(log.Contains(std::string("advanced mode config, lm 1, bf 0, split 1, ") + c.line));
        EXPECT_EQ(VcuDecoderTestPeer::Period(decoder), c.period);
        EXPECT_EQ(VcuDecoderTestPeer::Caching(decoder), c.caching);
        EXPECT_TRUE(VcuDecoderTestPeer::Split(decoder));
        // 4194304 equals VcuDecoder::SRC_BUFFER_SIZE, the largest access unit the decoder accepts;
        // the oversized-unit test goes one byte beyond it.
        EXPECT_TRUE(log.Contains("Init src buf pool: 4194304 x 2"));
    }

    // Any other record is simple mode: 60/1, no caching, byte-stream input.
    LogCapture log(AVC_LOG);
    VcuDecoder decoder(Vcu::CODEC_AVC);
    decoder.Configure(Cmf::VideoDecoder::Config_t());
    EXPECT_TRUE(log.Contains("simple mode config"));
    EXPECT_EQ(VcuDecoderTestPeer::Period(decoder), 0u);
    EXPECT_EQ(VcuDecoderTestPeer::Caching(decoder), 0u);
    EXPECT_FALSE(VcuDecoderTestPeer::Split(decoder));
}

TEST(VcuDecoderSettings, LatencyModesAndBFrames)
{
    // Modes 3 and 5 decode by slice (VCL NAL) without reordering, and only mode 5 adds the early
    // callback. B frames need reordering, so with them both modes fall back to whole access units
    // and the normal DPB. Mode 3 keeps bLowLatencyParsing even then, so that flag follows the mode
    // alone.
    struct Case_t
    {
        uint32_t mode;
        bool bFrames;
        AL_EDecUnit unit;
        AL_EDpbMode dpb;
        bool lowLat, early, lowLatencyParsing;
    } const cases[] = {
        {1, false, AL_AU_UNIT, AL_DPB_NORMAL, false, false, false},
        {2, false, AL_AU_UNIT, AL_DPB_NO_REORDERING, false, false, false},
        {3, false, AL_VCL_NAL_UNIT, AL_DPB_NO_REORDERING, true, false, true},
        {4, false, AL_AU_UNIT, AL_DPB_NORMAL, false, false, false},
        {5, false, AL_VCL_NAL_UNIT, AL_DPB_NO_REORDERING, true, true, false},
        {3, true, AL_AU_UNIT, AL_DPB_NORMAL, false, false, true},
        {5, true, AL_AU_UNIT, AL_DPB_NORMAL, false, false, false},
    };
    for (const Case_t& c : cases)
    {
        SCOPED_TRACE(::testing::Message() << "latency mode " << c.mode << " bFrames " << c.bFrames);
        VcuDecodeConfig_t config;
        config.latencyMode = c.mode;
        config.bFrames = c.bFrames;
        AL_TDecSettings settings;
        VcuDecoder::BuildSettings(Vcu::CODEC_HEVC, config, settings);
        EXPECT_EQ(settings.eCodec, AL_CODEC_HEVC);
        EXPECT_EQ(settings.eInputMode, AL_DEC_UNSPLIT_INPUT);
        // Without split input the stream settings stay unset, so a width of 0 means the dimensions
        // have to come from the stream itself.
        EXPECT_EQ(settings.tStream.tDim.iWidth, 0);
        EXPECT_EQ(settings.eDecUnit, c.unit);
        EXPECT_EQ(settings.eDpbMode, c.dpb);
        EXPECT_EQ(settings.bLowLat, c.lowLat);
        EXPECT_EQ(settings.bEarlyCallback, c.early);
        EXPECT_EQ(settings.bLowLatencyParsing, c.lowLatencyParsing);
        EXPECT_EQ(AL_DecSettings_CheckCoherency(&settings, nullptr), 0) << "the table needs no correction";
    }

    // Split input describes the stream ahead, so the codec unit can allocate before its header.
    VcuDecodeConfig_t config;
    config.splitInput = true;
    config.codecInfo.profile = Cmf::VideoCodecInfo_t::PROFILE_M4_HIGH;
    config.codecInfo.level = Cmf::VideoCodecInfo_t::LEVEL_4_1;
    config.codecInfo.picture.width = 1920;
    config.codecInfo.picture.height = 1080;
    config.codecInfo.picture.pixelFormat = {Cmf::PictureInfo_t::PIXEL_FORMAT_NV12, false};
    config.codecInfo.picture.scanType = Cmf::PictureInfo_t::SCAN_TYPE_PROGRESSIVE;
    AL_TDecSettings settings;
    VcuDecoder::BuildSettings(Vcu::CODEC_AVC, config, settings);
    EXPECT_EQ(settings.eCodec, AL_CODEC_AVC);
    EXPECT_EQ(settings.eInputMode, AL_DEC_SPLIT_INPUT);
    EXPECT_EQ(settings.tStream.tDim.iWidth, 1920);
    EXPECT_EQ(settings.tStream.tDim.iHeight, 1080);
    EXPECT_EQ(settings.tStream.eChroma, AL_CHROMA_4_2_0);
    EXPECT_EQ(settings.tStream.iBitDepth, 8);
    // The level is carried as ten times its number, so level 4.1 becomes 41.
    EXPECT_EQ(settings.tStream.iLevel, 41);
    EXPECT_EQ(settings.tStream.eSequenceMode, AL_SM_PROGRESSIVE);
    EXPECT_EQ(AL_DecSettings_CheckValidity(&settings, nullptr), 0);
}

// 4:2:0 at 8 bits takes 1.5 bytes per pixel, which fixes the buffer sizes expected in the logs:
// 1920 * 1080 * 3 / 2 = 3110400 and 3840 * 2160 * 3 / 2 = 12441600.
AL_TStreamSettings Stream(int32_t width, int32_t height)
{
    AL_TStreamSettings stream;
    stream.tDim = {width, height};
    stream.eChroma = AL_CHROMA_4_2_0;
    stream.iBitDepth = 8;
    return stream;
}

TEST(VcuDecoderResolution, DisplayBufferCountAndSecondReport)
{
    CodecUnitBoard board;
    // In the log the number in brackets is the count the codec unit reported, and the one before
    // it is the count allocated. A configured count of 16 is used as it is, while 0 derives the
    // count from the report: 5 becomes 7.
    for (const auto& [sinkBufNum, line] :
         {std::pair<uint32_t, const char*>{16, "Init sink buf pool: 3110400 x 16(5)"}, {0, "x 7(5)"}})
    {
        SCOPED_TRACE(line);
        LogCapture log(HEVC_LOG);
        VcuDecoder decoder(Vcu::CODEC_HEVC);
        VcuDecodeConfig_t config;
        config.sinkBufNum = sinkBufNum;
        decoder.Configure(config);
        const AL_TStreamSettings stream = Stream(1920, 1080);
        const AL_TCropInfo crop;
        EXPECT_EQ(VcuDecoder::DecodingCallbackResolutionFound(5, 0, &stream, &crop, &decoder), AL_SUCCESS);
        EXPECT_TRUE(log.Contains(line));
        EXPECT_TRUE(log.Contains("FourCC: NV12"));
        // Clearing here separates the two reports, so the checks below see only what the second
        // one logs.
        log.Clear();
        EXPECT_EQ(VcuDecoder::DecodingCallbackResolutionFound(5, 0, &stream, &crop, &decoder), AL_SUCCESS);
        // The text "Resolution Found2" also contains "Resolution Found", so a count of one proves
        // that the first-report line was not written again. The pool is kept, not rebuilt under
        // buffers that may be in use.
        EXPECT_EQ(log.Count("Resolution Found"), 1u);
        EXPECT_TRUE(log.Contains("VCU Decoder Resolution Found2"));
        EXPECT_FALSE(log.Contains("Init sink buf pool"));
    }
}

TEST(VcuDecoderResolution, ShortMemoryRetriesWithWhatNinetyFivePercentHolds)
{
    CodecUnitBoard board;
    // The retry is sized from CmaFree, not CmaTotal: the total of 524288 kB would hold all sixteen
    // buffers, and only the free figure is too small.
    board.Root().Write("/proc/meminfo",
                       "MemTotal:        4000000 kB\nCmaTotal:         524288 kB\n"
                       "CmaFree:          100000 kB\n");
    LogCapture log(AVC_LOG);
    VcuDecoder decoder(Vcu::CODEC_AVC);
    // Configure runs before the failure switch is set because it initialises the source buffer
    // pool as well; this way the switch affects only the display pool.
    decoder.Configure(VcuDecodeConfig_t());
    // Every DMA allocation fails from here on, so both attempts show in the log.
    CodecUnitFailures::Set(CodecUnitFailures::DMA_EXHAUSTED);
    const AL_TStreamSettings stream = Stream(3840, 2160);
    const AL_TCropInfo crop;
    EXPECT_EQ(VcuDecoder::DecodingCallbackResolutionFound(14, 0, &stream, &crop, &decoder), AL_ERR_NO_MEMORY);
    EXPECT_TRUE(log.Contains("SinkBufPool init failed 12441600 x 16(14)"));
    // The need is 12441600 * 16 / 1024 = 194400 KB.
    EXPECT_TRUE(log.Contains("Cma memory not enough, need: 194400KB, free: 100000KB"));
    // 95% of 100000 KB is 97280000 bytes, which holds 7.8 buffers of 12441600 bytes, so the retry
    // asks for 7. It is attempted although 7 is below the 14 the codec unit reported.
    EXPECT_TRUE(log.Contains("SinkBufPool init failed again 12441600 x 7(14)"));
    EXPECT_FALSE(log.Contains("Init sink buf pool"));

    // The pool stayed uninitialised: the next report tries again, and now memory is there.
    CodecUnitFailures::Clear(CodecUnitFailures::DMA_EXHAUSTED);
    EXPECT_EQ(VcuDecoder::DecodingCallbackResolutionFound(14, 0, &stream, &crop, &decoder), AL_SUCCESS);
    EXPECT_TRUE(log.Contains("Init sink buf pool: 12441600 x 16(14)"));
}

TEST(VcuDecoderCodecInfo, GatheringOnlyForFourKInLowLatency)
{
    // Gathering is switched off only when the mode is 3 or 5 and the picture is below 3840 wide
    // and below 2160 high. One dimension is enough to keep it on, as 1920x2160 shows, and mode 1
    // gathers at any size tried here.
    struct Case_t
    {
        uint32_t mode;
        uint64_t width, height;
        bool gathering;
    } const cases[] = {
        {5, 1920, 1080, false}, {3, 3839, 2159, false}, {5, 3840, 2160, true},
        {3, 1920, 2160, true},  {1, 1920, 1080, true},
    };
    for (const Case_t& c : cases)
    {
        SCOPED_TRACE(::testing::Message() << c.mode << ": " << c.width << "x" << c.height);
        VcuDecoder decoder(Vcu::CODEC_AVC);
        VcuDecoderTestPeer::SetLatencyMode(decoder, c.mode);
        Cmf::VideoCodecInfo_t info;
        info.picture.width = c.width;
        info.picture.height = c.height;
        info.picture.frameRateNum = 30000;
        info.picture.frameRateDen = 1001;
        decoder.SetCodecInfo(info);
        EXPECT_EQ(VcuDecoderTestPeer::Gathering(decoder), c.gathering);
        // SetCodecInfo derives the frame period too, so a new rate takes effect without another
        // Configure.
        EXPECT_EQ(VcuDecoderTestPeer::Period(decoder), 33366u);
    }
}

TEST(VcuDecoderQueue, FullQueueWaitsTenMillisecondsAndLogsOncePerRun)
{
    ManualClockScope clock;
    LogCapture log(AVC_LOG);
    VcuDecoder decoder(Vcu::CODEC_AVC);  // not configured: nothing takes packets
    for (uint32_t i = 0; i < VcuDecoder::MAX_QUEUE_SIZE; ++i)
    {
        decoder.PutFragment(Bytes(16));
    }
    ASSERT_EQ(VcuDecoderTestPeer::Queued(decoder), VcuDecoder::MAX_QUEUE_SIZE);
    EXPECT_FALSE(log.Contains("Failed"));

    // Runs one put on its own thread and proves that it blocks for exactly 10 ms of manual time.
    // If the put never returned, the join would hang rather than fail.
    const auto putWaiting = [&](const auto& put)
    {
        std::atomic<bool> done{false};
        std::thread producer(
            [&]
            {
                put();
                done = true;
            });
        // The producer must already be waiting before the clock moves. Otherwise its 10 ms would
        // start after the advance, and the last step of 1 ms would not release it.
        EXPECT_TRUE(WaitersAtLeast(1));
        XP::CClock::Advance(9);
        EXPECT_TRUE(WaitersAtLeast(1));
        EXPECT_FALSE(done) << "the producer gave up before 10 ms";
        XP::CClock::Advance(1);
        producer.join();
    };
    putWaiting([&] { decoder.PutFragment(Bytes(16)); });
    putWaiting([&] { decoder.PutFragment(Bytes(16)); });
    EXPECT_EQ(log.Count("Failed to queue packet"), 1u) << "one line per run of drops";
    putWaiting([&] { decoder.PutAu(Cmf::VideoAccessUnit()); });
    EXPECT_EQ(log.Count("Failed to queue au"), 1u) << "access units report on their own";
    // Three timed-out puts leave the length unchanged: a full queue discards the newcomer and
    // keeps what it already holds.
    EXPECT_EQ(VcuDecoderTestPeer::Queued(decoder), VcuDecoder::MAX_QUEUE_SIZE);

    // A queued packet ends the run: the next drop logs again.
    ASSERT_TRUE(VcuDecoderTestPeer::TakeOne(decoder));
    // This put fills the slot just freed, so it returns at once and needs no clock step; the queue
    // is full again for the next one.
    decoder.PutFragment(Bytes(16));
    putWaiting([&] { decoder.PutFragment(Bytes(16)); });
    EXPECT_EQ(log.Count("Failed to queue packet"), 2u);
}

TEST(VcuDecoderPacing, SleepTable)
{
    // With these numbers 3P/4 is 12499, 15P/16 is 15624 and 5P/4 is 20832, so the averages in the
    // table fall on known sides of the limits.
    constexpr uint32_t P = 16666;
    constexpr uint32_t C = 32;
    constexpr uint64_t NOW = 10000000;
    // The sleep is what remains of the frame period since the last push, scaled by a factor and
    // cut to whole milliseconds. In most rows P - 6666 = 10000 us remain, so 17/16 gives 10625 us,
    // or 10 ms. The factor comes from the average push interval and, when that is on pace, from
    // how full the queue is against the cushion C: a short queue lengthens the sleep and a long
    // one shortens it.
    struct Case_t
    {
        const char* what;
        uint64_t average;  // of 10 push times
        uint64_t sinceLast;
        uint64_t queue;
        uint32_t sleepMs;
    } const cases[] = {
        {"a frame period passed", P, P, C, 0},
        {"fast: 5/4 of 6666", 10000, 10000, C, 8},
        {"3P/4 <= a < 15P/16: 9/8 of 10000", 14000, 6666, C, 11},
        {"on pace, n < 3C/4: 18/16", P, 6666, 3 * C / 4 - 1, 11},
        {"on pace, 3C/4 <= n < C: 17/16", P, 6666, C - 1, 10},
        {"on pace, n = C: 15/16", P, 6666, C, 9},
        {"on pace, n >= 5C/4: 14/16", P, 6666, 5 * C / 4, 8},
        {"slow: 14/16", 18500, 6666, C, 8},
        {"very slow: 12/16", 5 * P / 4, 6666, C, 7},
    };
    for (const Case_t& c : cases)
    {
        SCOPED_TRACE(c.what);
        const uint64_t last = NOW - c.sinceLast;
        // Placing the first push ten averages back makes (now - first) / 10 give the row's average
        // again.
        const uint64_t first = NOW - c.average * 10;
        EXPECT_EQ(VcuDecoder::PacingSleepMs(P, C, c.queue, NOW, first, last, 10), c.sleepMs);
    }
}

TEST(VcuDecoderPacing, DropsAtTwiceTheCushionAndWaitsAPeriodWithoutHistory)
{
    CodecUnitBoard board;  // no Configure: no decoder instance, so taken packets are dropped
    ManualClockScope clock;
    LogCapture log(AVC_LOG);
    VcuDecoder decoder(Vcu::CODEC_AVC);
    // Pace writes the fields that Configure would derive and marks the decoder as running. A
    // cushion of 4 makes the eight packets below exactly 2C.
    VcuDecoderTestPeer::Pace(decoder, 16666, 4);
    for (int i = 0; i < 8; ++i)
    {
        decoder.PutFragment(Bytes(100));
    }
    // 2C queued: one discarded and the next taken in the same pass, without a sleep.
    EXPECT_TRUE(VcuDecoderTestPeer::Decode(decoder));
    EXPECT_EQ(VcuDecoderTestPeer::Queued(decoder), 6u);
    EXPECT_EQ(log.Count("drop for queue full, queue size 8"), 1u);
    EXPECT_EQ(log.Count("no decoder instance"), 1u);

    // Fewer than 10 push times: the pass sleeps one frame period (16 ms) before taking a packet.
    std::atomic<bool> done{false};
    std::thread pass(
        [&]
        {
            EXPECT_TRUE(VcuDecoderTestPeer::Decode(decoder));
            done = true;
        });
    // The pass must be asleep before time moves, for the same reason as in the queue test.
    EXPECT_TRUE(WaitersAtLeast(1));
    XP::CClock::Advance(15);
    EXPECT_TRUE(WaitersAtLeast(1));
    EXPECT_FALSE(done);
    EXPECT_EQ(VcuDecoderTestPeer::Queued(decoder), 6u);
    // 16666 us is cut to 16 ms, so the sixteenth millisecond is the one that wakes the pass.
    XP::CClock::Advance(1);
    pass.join();
    EXPECT_EQ(VcuDecoderTestPeer::Queued(decoder), 5u);
    EXPECT_EQ(log.Count("no decoder instance"), 1u) << "one line per run of drops";
}

TEST(VcuDecoderGathering, SmallPacketsJoinAndAnEndMarkerEndsTheStream)
{
    ManualClockScope clock;
    VcuDecoder decoder(Vcu::CODEC_HEVC);
    // Starts the gathering window at the current manual time; the 3 s limit checked at the end
    // counts from here.
    VcuDecoderTestPeer::StartGathering(decoder, 3);
    VcuPacket_t packet;

    // 300 bytes alone are below the gathering minimum, so GetPacket goes on to the next packet and
    // returns 300 + 400 = 700 bytes as one.
    decoder.PutFragment(Bytes(300));
    decoder.PutFragment(Bytes(400));
    ASSERT_TRUE(VcuDecoderTestPeer::GetPacket(decoder, packet));
    EXPECT_EQ(packet.size, 700u);
    EXPECT_FALSE(packet.pts.IsValid());

    decoder.PutFragment(Bytes(300));
    // An end marker is an empty packet, so a size of 0 from GetPacket means end of stream. Data
    // still below the minimum when the marker arrives is discarded with it.
    VcuDecoderTestPeer::QueueEnd(decoder);
    ASSERT_TRUE(VcuDecoderTestPeer::GetPacket(decoder, packet));
    EXPECT_EQ(packet.size, 0u) << "an end marker after 300 bytes ends the stream";

    // More than the minimum gathered before the end marker: the data goes first, then the end.
    decoder.PutFragment(Bytes(600));
    VcuDecoderTestPeer::QueueEnd(decoder);
    ASSERT_TRUE(VcuDecoderTestPeer::GetPacket(decoder, packet));
    EXPECT_EQ(packet.size, 600u);
    ASSERT_TRUE(VcuDecoderTestPeer::GetPacket(decoder, packet));
    EXPECT_EQ(packet.size, 0u);

    // After 3 s packets pass one by one.
    XP::CClock::Advance(3000);
    decoder.PutFragment(Bytes(300));
    decoder.PutFragment(Bytes(400));
    ASSERT_TRUE(VcuDecoderTestPeer::GetPacket(decoder, packet));
    // The 400-byte packet stays queued, since gathering turns itself off once the window has
    // passed and does not come back by itself.
    EXPECT_EQ(packet.size, 300u);
    EXPECT_FALSE(VcuDecoderTestPeer::Gathering(decoder));
}

TEST(VcuDecoderErrors, IgnoreFrameWindows)
{
    // The count is a span of time at the given frame rate, chosen by the microseconds since the
    // resolution was found. Below 300000 it is 8 s, so 60 fps gives 480. From 300000 up to and
    // including 1000000 it is 6.5 s, so 60 fps gives 390 and 30000/1001 gives 194 (from 194.8).
    // Beyond that, and at exactly 0, it is 0.
    EXPECT_EQ(VcuDecoder::IgnoreFrameCount(200000, 60, 1), 480u);
    EXPECT_EQ(VcuDecoder::IgnoreFrameCount(500000, 30000, 1001), 194u);
    EXPECT_EQ(VcuDecoder::IgnoreFrameCount(299999, 60, 1), 480u);
    EXPECT_EQ(VcuDecoder::IgnoreFrameCount(300000, 60, 1), 390u);
    EXPECT_EQ(VcuDecoder::IgnoreFrameCount(1000000, 60, 1), 390u);
    EXPECT_EQ(VcuDecoder::IgnoreFrameCount(1000001, 60, 1), 0u);
    EXPECT_EQ(VcuDecoder::IgnoreFrameCount(2000000, 60, 1), 0u);
    EXPECT_EQ(VcuDecoder::IgnoreFrameCount(0, 60, 1), 0u);

    ManualClockScope clock;
    LogCapture log(AVC_LOG);
    VcuDecoder decoder(Vcu::CODEC_AVC);
    std::vector<unsigned> ignored;
    // The decoder calls Take through a functor bound to this object, so each reported count lands
    // in the vector.
    struct Sink
    {
        std::vector<unsigned>* out;
        void Take(unsigned n) { out->push_back(n); }
    } sink{&ignored};
    VcuDecoder::DecodingError(AL_ERR_DECODE_FAILED, &decoder);
    EXPECT_TRUE(log.Contains("error code: 0xA2")) << "before any resolution: no window";

    VcuDecoderTestPeer::ResolutionNow(decoder);
    // 200 ms puts the next errors in the first window, and the unconfigured decoder counts at 60
    // fps, hence 480.
    XP::CClock::Advance(200);
    VcuDecoder::DecodingError(AL_ERR_DECODE_FAILED, &decoder);
    EXPECT_FALSE(log.Contains("Ignore frame number")) << "nobody to tell";
    decoder.SubscribeIgnoreFrame(XP::MakeFunctor(&Sink::Take, &sink));
    VcuDecoder::DecodingError(AL_ERR_DECODE_FAILED, &decoder);
    EXPECT_TRUE(log.Contains("Ignore frame number: 480"));
    // Now 2000 ms have passed since the resolution, outside both windows: the error is still
    // logged, but the subscriber is not called a second time.
    XP::CClock::Advance(1800);
    VcuDecoder::DecodingError(AL_ERR_DECODE_FAILED, &decoder);
    EXPECT_EQ(ignored, std::vector<unsigned>{480});
    EXPECT_EQ(log.Count("error code: 0xA2"), 4u);

    // Other errors are logged; warnings are not.
    VcuDecoder::DecodingError(AL_ERR_NO_MEMORY, &decoder);
    VcuDecoder::DecodingError(AL_WARN_CONCEAL_DETECT, &decoder);
    EXPECT_EQ(log.Count("error code: 0x87"), 1u);
    EXPECT_EQ(log.Count("DecodingError"), 6u);
}

}  // namespace

namespace
{

Cmf::VideoAccessUnit Unit(size_t size)
{
    return Cmf::VideoAccessUnit(Cmf::AccessUnit(XP::CSlice<unsigned char>(size), Cmf::Pcr(), Cmf::Pcr()),
                                Cmf::VideoCodecInfo_t());
}

// A cachingMs of 0 gives an empty cushion, so the decode thread can take the first unit without
// waiting for more to queue up.
VcuDecodeConfig_t AccessUnits()
{
    VcuDecodeConfig_t config;
    config.latencyMode = 1;
    config.splitInput = true;
    config.cachingMs = 0;
    config.codecInfo.picture.width = 1920;
    config.codecInfo.picture.height = 1080;
    config.codecInfo.picture.pixelFormat = {Cmf::PictureInfo_t::PIXEL_FORMAT_NV12, false};
    return config;
}

TEST(VcuDecoderFailures, RefusedSetUpDropsPacketsAndRetriesForEach)
{
    CodecUnitBoard board;
    const struct
    {
        CodecUnitFailures::Switch_e which;
        const char* line;
    } cases[] = {
        {CodecUnitFailures::DEC_SETTINGS_VALIDITY, "Invalid settings"},
        {CodecUnitFailures::DEC_SETTINGS_COHERENCY, "Fatal coherency error in settings"},
        {CodecUnitFailures::DECODER_CREATE, "error code: 0x8E"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.line);
        // The switch is set before Configure so that the first attempt to create the decoder
        // already fails.
        CodecUnitFailures::Set(c.which);
        LogCapture log(AVC_LOG);
        VcuDecoder decoder(Vcu::CODEC_AVC);
        decoder.Configure(AccessUnits());
        decoder.PutAu(Unit(100));
        decoder.PutAu(Unit(100));
        // The packets are handled on the decoder's thread, so the lines appear some time after
        // PutAu returns. Two lines for two units show that a failed set-up is not remembered.
        EXPECT_TRUE(Eventually([&] { return log.Count(c.line) == 2; })) << "tried again for the next packet";
        EXPECT_EQ(log.Count("no decoder instance, 100 bytes dropped"), 1u) << "one line per run";
        decoder.Drain();
        // Drain has to return even though no codec unit exists to report the end of stream;
        // waiting for one would end in the "did not finish" line.
        EXPECT_TRUE(log.Contains("End of stream without a decoder instance"));
        EXPECT_FALSE(log.Contains("did not finish"));
        // Switches stay set across decoders, so without this the next case would fail for this
        // case's reason.
        CodecUnitFailures::Clear(c.which);
    }
}

TEST(VcuDecoderFailures, OversizedUnitDroppedAndStopAcknowledged)
{
    CodecUnitBoard board;
    LogCapture log(AVC_LOG);
    VcuDecoder decoder(Vcu::CODEC_AVC);
    decoder.Configure(AccessUnits());
    decoder.PutAu(Unit(VcuDecoder::SRC_BUFFER_SIZE + 1));
    EXPECT_TRUE(Eventually(
        [&] { return log.Contains("AU size 4194305 is more than the decoder input buffer size 4194304"); }));

    decoder.Stop();
    EXPECT_FALSE(log.Contains("did not acknowledge"));
    // Stopped: the thread still takes packets, and a drain still ends the stream.
    decoder.PutAu(Unit(100));
    // An empty queue is the proof that the thread is still running after Stop.
    EXPECT_TRUE(Eventually([&] { return VcuDecoderTestPeer::Queued(decoder) == 0; }));
    decoder.Drain();
    // This ending differs from the refused set-up above: a decoder instance exists here, so the
    // drain goes through a flush.
    EXPECT_TRUE(log.Contains("End of stream. Flush done"));
    EXPECT_FALSE(log.Contains("did not finish"));
}

}  // namespace
