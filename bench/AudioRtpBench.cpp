// The cost of the simulated board's ST 2110-30 packetiser: one second of 8-channel 48 kHz L24
// audio cut into 1 ms packets (1000 packets of 48 frames, RTP header and payload each), as the
// transmitter's audio model does it on every tick. The figure is the time per second of audio.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "cmf/RtpPacketWriter.h"
#include "sim/models/SimAudioPacketiser.h"

namespace
{

void BM_PacketiseOneSecondOfL24(benchmark::State& state)
{
    const SimAudioPacketiser::Format_t format = SimAudioPacketiser::FormatOf(48000, 1, 1, 4);
    std::vector<int32_t> second(size_t{format.sampleRate} * format.channels);
    for (size_t i = 0; i < second.size(); ++i)
    {
        second[i] = static_cast<int32_t>(i * 2654435761U);
    }
    Cmf::RtpPacketWriter writer;
    std::vector<uint8_t> packet;
    size_t bytes = 0;
    for (auto _ : state)
    {
        for (uint32_t frame = 0; frame < format.sampleRate; frame += format.packetFrames)
        {
            SimAudioPacketiser::BuildPacket(writer, format, 0x12345678, frame,
                                            second.data() + size_t{frame} * format.channels, packet);
            bytes += packet.size();
            benchmark::DoNotOptimize(packet.data());
        }
    }
    state.counters["packets_per_second_of_audio"] = static_cast<double>(format.sampleRate / format.packetFrames);
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_PacketiseOneSecondOfL24)->Unit(benchmark::kMicrosecond);

}  // namespace
BENCHMARK_MAIN();
