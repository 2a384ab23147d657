// Hardware pictures of the codec unit: wrapping a decoded 1080p frame as a picture without a copy
// (the target is under 1 us, with no allocation besides the picture's description and its
// buffer reference), and copying a 1080p NV12 memory picture into a codec-unit source buffer
// (the target is 2 GB/s or more; bytes_per_second).

#include <benchmark/benchmark.h>

#include <memory>

#include "codec/VcuConversions.h"
#include "codecunit/AlAllocator.h"
#include "codecunit/AlBuffer.h"
#include "codecunit/AlMetaData.h"
#include "codecunit/PixMapBufPool.h"

namespace
{
constexpr int32_t WIDTH = 1920;
constexpr int32_t HEIGHT = 1080;
constexpr uint32_t LUMA = WIDTH * HEIGHT;

// One NV12 1080p buffer in plain memory, pitch = width, as the encoder's sources and the
// decoder's frames are laid out.
class Nv12Buffer
{
public:
    Nv12Buffer()
    {
        m_Pool.SetFormat({WIDTH, HEIGHT}, AL_FourCC('N', 'V', '1', '2'));
        m_Pool.AddChunk(LUMA * 3 / 2, {{AL_PLANE_Y, 0, WIDTH}, {AL_PLANE_UV, LUMA, WIDTH}});
        if (m_Pool.Init(AL_GetDefaultAllocator(), 1, "bench"))
        {
            m_Buffer = m_Pool.GetBuffer();
        }
    }
    ~Nv12Buffer()
    {
        if (m_Buffer != nullptr)
        {
            AL_Buffer_Unref(m_Buffer);
        }
    }
    AL_TBuffer* Get() const { return m_Buffer; }

private:
    PixMapBufPool m_Pool;
    AL_TBuffer* m_Buffer = nullptr;
};

void BM_ConvertVcuFrameToHwPicture(benchmark::State& state)
{
    Nv12Buffer buffer;
    AL_TPtsMetaData* pts = AL_PtsMetaData_Create(1, 2, 3, 4);
    if (buffer.Get() == nullptr || !AL_Buffer_AddMetaData(buffer.Get(), pts))
    {
        state.SkipWithError("no buffer");
        return;
    }
    t_InfoDecode info;
    info.tDim = {WIDTH, HEIGHT};
    for (auto _ : state)
    {
        Cmf::Picture picture = ConvertVcuFrameToHwPicture(buffer.Get(), &info);
        benchmark::DoNotOptimize(picture);
    }
}
BENCHMARK(BM_ConvertVcuFrameToHwPicture);

void BM_GetVcuFrameFromSwPicture(benchmark::State& state)
{
    Nv12Buffer buffer;
    if (buffer.Get() == nullptr)
    {
        state.SkipWithError("no buffer");
        return;
    }
    AL_Buffer_Ref(buffer.Get());
    const std::shared_ptr<AL_TBuffer> destination(buffer.Get(), AL_Buffer_Unref);
    auto description = std::make_shared<Cmf::PictureInfo_t>();
    description->width = WIDTH;
    description->height = HEIGHT;
    description->pixelFormat = {Cmf::PictureInfo_t::PIXEL_FORMAT_NV12, false};
    const Cmf::Picture picture(description, Cmf::Pcr());
    for (auto _ : state)
    {
        if (!GetVcuFrameFromSwPicture(picture, destination))
        {
            state.SkipWithError("copy refused");
            return;
        }
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * LUMA * 3 / 2);
}
BENCHMARK(BM_GetVcuFrameFromSwPicture);
}  // namespace

BENCHMARK_MAIN();
