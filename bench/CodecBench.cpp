// The costs of the H.264/H.265 coding rules and of the MPEG-TS output: GetAvcLevel and
// GetHevcLevelAndTier (each under 1 us), and ReceiveAccessUnit of a 1080p access unit at
// 25 Mbit/s (under 50 us besides the socket writes).
//
// The output sends to a loopback UDP port nobody reads. At a mux rate of 27 Mbit/s and 25
// frames/s one access unit leaves as about 103 datagrams of 1316 bytes, each after a poll for
// room: the socket writes are the kernel's time, so the muxing is the thread's user time per
// unit (the user_us counter). UdpSendBaseline sends as many datagrams on their own, for scale.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "codec/AvcHevcRules.h"
#include "codec/MpegIpOutput.h"
#include "testing/FreeLoopbackPort.h"

namespace
{

using Codec = Cmf::VideoCodecInfo_t;

constexpr uint64_t BITRATE = 25000000;
constexpr uint64_t FPS = 25;
constexpr size_t DATAGRAM = 1316;
// Mux rate / 8 / frame rate / datagram size, rounded up.
constexpr size_t DATAGRAMS_PER_UNIT = ((BITRATE + 2000000) / 8 / FPS + DATAGRAM - 1) / DATAGRAM;

const DisplayType_e TYPES[] = {static_cast<DisplayType_e>(20), static_cast<DisplayType_e>(42),
                               static_cast<DisplayType_e>(60)};

void GetAvcLevelBench(benchmark::State& state)
{
    size_t i = 0;
    for (auto _ : state)
    {
        benchmark::DoNotOptimize(GetAvcLevel(Codec::PROFILE_M4_HIGH, TYPES[i++ % 3], BITRATE, 0));
    }
}
BENCHMARK(GetAvcLevelBench);

void GetHevcLevelAndTierBench(benchmark::State& state)
{
    size_t i = 0;
    for (auto _ : state)
    {
        bool highTier = false;
        benchmark::DoNotOptimize(
            GetHevcLevelAndTier(highTier, Codec::PROFILE_MH_MAIN, TYPES[i++ % 3], BITRATE, 8, 0, 0, 0));
        benchmark::DoNotOptimize(highTier);
    }
}
BENCHMARK(GetHevcLevelAndTierBench);

// CPU time this thread spent in user space, in µs.
double UserMicroseconds()
{
    rusage usage{};
    ::getrusage(RUSAGE_THREAD, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec) * 1e6 + static_cast<double>(usage.ru_utime.tv_usec);
}

// One access unit of a 1080p25 stream at 25 Mbit/s: an access unit delimiter, then an IDR slice
// whose payload holds no start code.
std::vector<unsigned char> AccessUnit1080p()
{
    std::vector<unsigned char> bytes = {0, 0, 0, 1, 0x09, 0xF0, 0, 0, 0, 1, 0x65};
    std::mt19937 random(1);
    std::uniform_int_distribution<int> nonZero(1, 255);
    bytes.resize(BITRATE / 8 / FPS);
    for (size_t i = 11; i < bytes.size(); ++i)
    {
        bytes[i] = static_cast<unsigned char>(nonZero(random));
    }
    return bytes;
}

void ReceiveAccessUnit1080p(benchmark::State& state)
{
    Cmf::VideoEncoder::VideoEncoderConfig_t config;
    config.bitrate = BITRATE;
    config.profile = Codec::PROFILE_M4_HIGH;
    config.level = Codec::LEVEL_4;
    config.picture.width = 1920;
    config.picture.height = 1080;
    config.picture.frameRateNum = FPS;
    config.picture.frameRateDen = 1;
    config.picture.pixelFormat.format = Cmf::PictureInfo_t::PIXEL_FORMAT_NV12;
    MpegIpOutput output;
    output.Configure(config, AV_CODEC_ID_H264);
    if (output.OpenOutput("udp://127.0.0.1:" + std::to_string(FreeLoopbackPort(SOCK_DGRAM))) != 0)
    {
        state.SkipWithError("the output did not open");
        return;
    }
    const std::vector<unsigned char> bytes = AccessUnit1080p();
    const XP::CSlice<unsigned char> data(bytes.data(), bytes.size());
    uint64_t pts = 90000;
    const double userStart = UserMicroseconds();
    for (auto _ : state)
    {
        const Cmf::Pcr stamp(pts, 0);
        output.ReceiveAccessUnit(Cmf::VideoAccessUnit(Cmf::AccessUnit(data, stamp, stamp), {}));
        pts += 90000 / FPS;
    }
    const double userTime = UserMicroseconds() - userStart;
    (void)output.CloseOutput();
    state.counters["user_us"] = userTime / static_cast<double>(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
    state.counters["datagrams_per_unit"] = static_cast<double>(DATAGRAMS_PER_UNIT);
}
BENCHMARK(ReceiveAccessUnit1080p)->Unit(benchmark::kMicrosecond);

void UdpSendBaseline(benchmark::State& state)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(FreeLoopbackPort(SOCK_DGRAM));
    const std::vector<unsigned char> datagram(DATAGRAM, 0x47);
    for (auto _ : state)
    {
        for (size_t i = 0; i < DATAGRAMS_PER_UNIT; ++i)
        {
            benchmark::DoNotOptimize(::sendto(fd, datagram.data(), datagram.size(), 0,
                                              reinterpret_cast<sockaddr*>(&address), sizeof(address)));
        }
    }
    ::close(fd);
    state.counters["datagrams_per_unit"] = static_cast<double>(DATAGRAMS_PER_UNIT);
}
BENCHMARK(UdpSendBaseline)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
