// The codec-unit encoder's output per coded picture, the codec excluded: a 1080p picture at
// 20 Mbit/s and 60 pictures per second (about 42 kB) in 8 slices with per-slice output, so 8
// callbacks each cut into fragments (PutFragment, timestamp record on the first) and copied into
// an access unit (PutAccessUnit). The target is under 20 us per picture.

#include <benchmark/benchmark.h>

#include <vector>

#include "codec/VcuEncoder.h"
#include "codec/tests/VcuEncoderTestPeer.h"
#include "codecunit/AlAllocator.h"
#include "codecunit/AlBuffer.h"
#include "codecunit/AlMetaData.h"

namespace
{
constexpr uint32_t SLICES = 8;
constexpr uint32_t SLICE_BYTES = 5200;
constexpr uint32_t CONFIG_BYTES = 64;

struct Consumer_t
{
    void OnFragment(const Cmf::Fragment& fragment) { bytes += fragment.GetSize(); }
    void OnUnit(const Cmf::VideoAccessUnit& unit) { bytes += unit.GetSize(); }
    size_t bytes = 0;
};

AL_TBuffer* SliceBuffer(uint32_t slice)
{
    AL_TBuffer* buffer = AL_Buffer_Create_And_Allocate(AL_GetDefaultAllocator(), 64 * 1024, nullptr);
    auto* sections = AL_StreamMetaData_Create(VcuEncoder::STREAM_SECTIONS);
    uint32_t offset = 0;
    if (slice == 0)
    {
        (void)AL_StreamMetaData_AddSection(sections, offset, CONFIG_BYTES, AL_SECTION_CONFIG_FLAG);
        offset += CONFIG_BYTES;
    }
    (void)AL_StreamMetaData_AddSection(sections, offset, SLICE_BYTES, 0);
    offset += SLICE_BYTES;
    if (slice == SLICES - 1)
    {
        (void)AL_StreamMetaData_AddSection(sections, offset, 0, AL_SECTION_END_FRAME_FLAG);
    }
    (void)AL_Buffer_AddMetaData(buffer, sections);
    return buffer;
}

void BM_OutputPerPicture(benchmark::State& state)
{
    VcuEncoder encoder(Vcu::CODEC_AVC);
    Consumer_t consumer;
    encoder.SubscribeFragment(XP::MakeFunctor(&Consumer_t::OnFragment, &consumer));
    encoder.Subscribe(XP::MakeFunctor(&Consumer_t::OnUnit, &consumer));
    std::vector<AL_TBuffer*> streams;
    for (uint32_t slice = 0; slice < SLICES; ++slice)
    {
        streams.push_back(SliceBuffer(slice));
    }
    AL_TBuffer* source = AL_Buffer_Create_And_Allocate(AL_GetDefaultAllocator(), 16, nullptr);
    (void)AL_Buffer_AddMetaData(source, AL_PtsMetaData_Create(1, 2, 3, 4));
    for (auto _ : state)
    {
        for (AL_TBuffer* stream : streams)
        {
            VcuEncoderTestPeer::PutFragment(encoder, stream, source);
            VcuEncoderTestPeer::PutAccessUnit(encoder, stream, source);
        }
    }
    benchmark::DoNotOptimize(consumer.bytes);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (CONFIG_BYTES + SLICES * SLICE_BYTES));
    for (AL_TBuffer* stream : streams)
    {
        AL_Buffer_Destroy(stream);
    }
    AL_Buffer_Destroy(source);
}
BENCHMARK(BM_OutputPerPicture);

}  // namespace

BENCHMARK_MAIN();
