// libFuzzer target: a byte stream through a defragmenter and a data extractor, as a receiver
// feeds them. The first byte chooses the codec and how the rest is cut into fragments; the rest
// is the stream. Every access unit the defragmenter cuts is within the size cap and begins with
// a start code; the extractor also takes the whole input as one access unit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "cmf/AnnexBReader.h"
#include "cmf_ffmpeg/AvcDataExtractor.h"
#include "cmf_ffmpeg/AvcDefragmenter.h"
#include "cmf_ffmpeg/HevcDataExtractor.h"
#include "cmf_ffmpeg/HevcDefragmenter.h"

namespace
{

void Check(const Cmf::VideoAccessUnit& au)
{
    const uint8_t* begin = au.GetData();
    const uint8_t* end = begin + au.GetSize();
    const uint8_t* start = Cmf::AnnexBReader::FindStartCode(begin, end);
    if (au.GetSize() > Cmf::VideoDefragmenter::MAX_ACCESS_UNIT_SIZE || start == end)
    {
        std::abort();
    }
    for (const uint8_t* p = begin; p < start; ++p)
    {
        if (*p != 0)
        {
            std::abort();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
    {
        return 0;
    }
    const bool hevc = (data[0] & 1) != 0;
    const size_t pieces[] = {1, 2, 7, 188, 1008, 4096, 65536, 1 << 20};
    const size_t piece = pieces[(data[0] >> 1) & 7];
    ++data;
    --size;

    std::unique_ptr<Cmf::VideoDefragmenter> defragmenter;
    std::unique_ptr<Cmf::VideoDataExtractor> extractor;
    if (hevc)
    {
        defragmenter = std::make_unique<Cmf::HevcDefragmenter>();
        extractor = std::make_unique<Cmf::HevcDataExtractor>();
    }
    else
    {
        defragmenter = std::make_unique<Cmf::AvcDefragmenter>();
        extractor = std::make_unique<Cmf::AvcDataExtractor>();
    }
    defragmenter->Subscribe(XP::MakeFunctor(&Cmf::VideoDataExtractor::PutAu, extractor.get()));
    extractor->Subscribe(&Check);
    for (size_t at = 0; at < size; at += piece)
    {
        const size_t length = size - at < piece ? size - at : piece;
        // Each piece in a buffer of its own size, so a read past it shows.
        defragmenter->PutFragment(
            Cmf::Fragment(XP::CSlice<unsigned char>(data + at, length), Cmf::Pcr(int64_t(at)), false));
    }
    defragmenter->Flush();
    // The input as one access unit, which the extractor hands on as it is.
    extractor->Unsubscribe(&Check);
    extractor->PutAu(
        Cmf::VideoAccessUnit(Cmf::AccessUnit(XP::CSlice<unsigned char>(data, size), Cmf::Pcr(), Cmf::Pcr()),
                             Cmf::VideoCodecInfo_t()));
    return 0;
}
