// The media framework's costs: recognising a 1080p60 H.265 stream of about 60 Mbit/s (cut into
// access units and described, as a receiver does; the target is at least 10x real time on one
// core), and rendering and parsing an SDP text of about 4096 bytes (each under 100 us).
//
// The stream is made by ffmpeg (libx265, lavfi testsrc2 with noise so the encoder spends the
// bits; the average rate lands near 60 Mbit/s, the stream_Mbps counter says where) into the
// build tree's clip cache the first time the benchmark runs; that takes a few seconds.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cmf/Sdp.h"
#include "cmf/tests/MediaClips.h"
#include "cmf_ffmpeg/HevcDataExtractor.h"
#include "cmf_ffmpeg/HevcDefragmenter.h"

namespace
{

constexpr int FRAMES = 60;
constexpr int FRAME_RATE = 60;
constexpr size_t RING_PAYLOAD = 1008;

const std::vector<uint8_t>& Stream1080p60()
{
    static const std::vector<uint8_t> stream = []
    {
        std::string error;
        const std::string path = Cmf::Test::MakeCachedClip(
            "bench-hevc-1080p60-noise.265",
            {"-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=" + std::to_string(FRAME_RATE), "-frames:v",
             std::to_string(FRAMES), "-vf", "noise=alls=25:allf=t", "-c:v", "libx265", "-preset", "ultrafast",
             "-x265-params", "log-level=error:bitrate=51000:vbv-maxrate=60000:vbv-bufsize=30000", "-f",
             "hevc"},
            error);
        return path.empty() ? std::vector<uint8_t>() : Cmf::Test::ReadBytes(path);
    }();
    return stream;
}

void BM_RecogniseHevc1080p60(benchmark::State& state)
{
    const std::vector<uint8_t>& stream = Stream1080p60();
    if (stream.empty())
    {
        state.SkipWithError("ffmpeg could not make the stream (tools/install-deps installs it)");
        return;
    }
    size_t units = 0;
    for (auto _ : state)
    {
        Cmf::HevcDefragmenter defragmenter;
        Cmf::HevcDataExtractor extractor;
        defragmenter.Subscribe(XP::MakeFunctor(&Cmf::VideoDataExtractor::PutAu, &extractor));
        extractor.Subscribe([&units](const Cmf::VideoAccessUnit& au) { units += au.GetSize() > 0 ? 1 : 0; });
        for (size_t at = 0; at < stream.size(); at += RING_PAYLOAD)
        {
            const size_t length = std::min(RING_PAYLOAD, stream.size() - at);
            defragmenter.PutFragment(Cmf::Fragment(
                XP::CSlice<unsigned char>::View(const_cast<uint8_t*>(stream.data() + at), length), Cmf::Pcr(),
                false));
        }
        defragmenter.Flush();
    }
    if (units != FRAMES * static_cast<size_t>(state.iterations()))
    {
        state.SkipWithError("not every access unit was recognised");
        return;
    }
    state.SetBytesProcessed(static_cast<int64_t>(stream.size()) * state.iterations());
    state.SetItemsProcessed(static_cast<int64_t>(FRAMES) * state.iterations());
    // Seconds of video recognised per second: the real-time factor.
    state.counters["realtime"] =
        benchmark::Counter(static_cast<double>(FRAMES) / FRAME_RATE * static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate);
    state.counters["stream_Mbps"] = static_cast<double>(stream.size()) * 8 * FRAME_RATE / FRAMES / 1e6;
}
BENCHMARK(BM_RecogniseHevc1080p60)->Unit(benchmark::kMillisecond);

// A sender's description of about 4096 bytes: two video paths and twelve audio streams.
Cmf::Sdp LargeDescription()
{
    Cmf::Sdp::SessionInfo_t session;
    session.originUserName = "enc-7";
    session.sessionId = "1804289383";
    session.sessionVersion = "1";
    session.originAddress = "192.168.1.10";
    session.sessionName = "username";
    Cmf::Sdp sdp(session);
    for (int32_t path = 0; path < 2; ++path)
    {
        Cmf::Sdp::VideoInfo_t v;
        v.port = "5004";
        v.payloadType = "112";
        v.address = "239.10." + std::to_string(path + 1) + ".1";
        v.ttl = "32";
        v.sourceAddress = "192.168.1.10";
        v.sampling = Cmf::Sdp::SAMPLING_YCBCR_422;
        v.depth = "10";
        v.width = "1920";
        v.height = "1080";
        v.exactFrameRate = "60000/1001";
        v.colorimetry = Cmf::Sdp::COLORIMETRY_BT709;
        v.tcs = Cmf::Sdp::TCS_SDR;
        v.range = Cmf::Sdp::RANGE_NARROW;
        v.refClockKind = Cmf::Sdp::REF_CLOCK_LOCAL_MAC;
        v.refClock = "CA-FE-01-02-03-04";
        v.pathIndex = path;
        v.keyword = "IPMX";
        v.measuredPixClock = "148351648";
        v.vTotal = "1125";
        v.hTotal = "2200";
        v.attributes = {0, 1, 2, 3, 4};
        v.packingMode = Cmf::Sdp::PACKING_MODE_GPM;
        sdp.AddVideoInfo(v);
    }
    for (int i = 0; i < 12; ++i)
    {
        Cmf::Sdp::AudioInfo_t a;
        a.port = std::to_string(5006 + 2 * i);
        a.payloadType = "97";
        a.address = "239.10.2." + std::to_string(i + 1);
        a.ttl = "32";
        a.sourceAddress = "192.168.1.10";
        a.bitDepth = Cmf::Sdp::AUDIO_BIT_DEPTH_24;
        a.sampleRate = Cmf::Sdp::AUDIO_SAMPLE_RATE_48000;
        a.channelCount = Cmf::Sdp::AUDIO_CHANNEL_COUNT_2;
        a.channelOrder = {Cmf::Sdp::CHANNEL_GROUP_ST};
        a.mediaClockOffset = "0";
        a.packetTime = Cmf::Sdp::AUDIO_PACKET_TIME_125US;
        a.refClockKind = Cmf::Sdp::REF_CLOCK_LOCAL_MAC;
        a.refClock = "CA-FE-01-02-03-04";
        a.pathIndex = i % 2;
        a.attributes = {1, 2, 5, 3, 4, 0};
        sdp.AddAudioInfo(a);
    }
    return sdp;
}

void BM_SdpRender4096(benchmark::State& state)
{
    const Cmf::Sdp sdp = LargeDescription();
    size_t bytes = 0;
    for (auto _ : state)
    {
        const std::string text = sdp.GetMessage();
        bytes = text.size();
        benchmark::DoNotOptimize(text.data());
    }
    state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_SdpRender4096)->Unit(benchmark::kMicrosecond);

void BM_SdpParse4096(benchmark::State& state)
{
    const std::string text = LargeDescription().GetMessage();
    for (auto _ : state)
    {
        Cmf::Sdp sdp;
        const bool ok = sdp.SetMessage(text);
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(sdp.GetAudioInfo().data());
    }
    state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_SdpParse4096)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
