#include "cmf_ffmpeg/HevcDataExtractor.h"

#include "cmf/HevcNal.h"
#include "cmf_ffmpeg/FfmpegBinding.h"
#include "cmf_ffmpeg/RbspReader.h"

namespace Cmf
{

namespace
{

using Codec = VideoCodecInfo_t;
using Info = PictureInfo_t;

// general_profile_idc values (ITU-T H.265 Annex A).
constexpr int PROFILE_IDC_MAIN = 1;
constexpr int PROFILE_IDC_MAIN_10 = 2;
constexpr int PROFILE_IDC_MAIN_STILL = 3;
constexpr int PROFILE_IDC_RANGE_EXTENSIONS = 4;
constexpr int PROFILE_IDC_HIGH_THROUGHPUT = 5;

// A range-extension profile by the stream's chroma format and bit depth: the constraint flags
// of 4:2:2 8-bit and 10-bit streams are the same (both signal Main 4:2:2 10).
Codec::Profile_e RangeExtensionProfile(const Info::PixelFormat_t& format, bool intra)
{
    const Info::ChromaFormat_e chroma = GetPictureChroma(format);
    const uint32_t depth = GetPictureBitDepth(format);
    if (chroma == Info::CHROMA_FORMAT_420 && intra && depth == 8)
        return Codec::PROFILE_MH_MAIN_INTRA;
    if (chroma == Info::CHROMA_FORMAT_420 && intra && depth == 10)
        return Codec::PROFILE_MH_MAIN10_INTRA;
    if (chroma == Info::CHROMA_FORMAT_422 && depth == 8)
        return Codec::PROFILE_MH_MAIN422;
    if (chroma == Info::CHROMA_FORMAT_422 && depth == 10)
        return intra ? Codec::PROFILE_MH_MAIN422_10_INTRA : Codec::PROFILE_MH_MAIN422_10;
    return Codec::PROFILE_MH_FRX;
}

}  // namespace

HevcDataExtractor::HevcDataExtractor()
    : VideoDataExtractor(AV_CODEC_ID_HEVC, "qvl.cmf_ffmpeg.HevcDataExtractor")
{
}

void HevcDataExtractor::ReadNal(const uint8_t* nal, size_t size)
{
    if (size < HevcNal::HEADER_SIZE || HevcNal(nal[0], nal[1]).GetType() != HevcNal::TYPE_SPS)
    {
        return;
    }
    RbspReader sps(nal + HevcNal::HEADER_SIZE, size - HevcNal::HEADER_SIZE);
    sps.SkipBits(4 + 3 + 1);  // video parameter set id, sub-layers, temporal id nesting
    sps.SkipBits(2);          // general_profile_space
    const bool highTier = sps.ReadBits(1) != 0;
    sps.SkipBits(5 + 32);  // general_profile_idc (the parser reports it), compatibility flags
    const bool progressive = sps.ReadBits(1) != 0;
    const bool interlaced = sps.ReadBits(1) != 0;
    sps.SkipBits(2);  // non-packed and frame-only constraints
    // max_12bit, max_10bit, max_8bit, max_422chroma, max_420chroma, max_monochrome, intra
    sps.SkipBits(6);
    const bool intra = sps.ReadBits(1) != 0;
    if (sps.IsOk())
    {
        m_HighTier = highTier;
        m_Interlaced = interlaced && !progressive;
        m_Intra = intra;
    }
}

bool HevcDataExtractor::IsSlice(const uint8_t* nal, size_t size) const
{
    return size >= HevcNal::HEADER_SIZE && HevcNal(nal[0], nal[1]).IsSlice();
}

void HevcDataExtractor::Describe(VideoCodecInfo_t& info, int avProfile, int avLevel) const
{
    switch (avProfile)
    {
        case PROFILE_IDC_MAIN:
            info.profile = Codec::PROFILE_MH_MAIN;
            break;
        case PROFILE_IDC_MAIN_10:
            info.profile = Codec::PROFILE_MH_MAIN10;
            break;
        case PROFILE_IDC_MAIN_STILL:
            info.profile = Codec::PROFILE_MH_MAIN_STILL;
            break;
        case PROFILE_IDC_RANGE_EXTENSIONS:
            info.profile = RangeExtensionProfile(info.picture.pixelFormat, m_Intra);
            break;
        case PROFILE_IDC_HIGH_THROUGHPUT:
            info.profile = Codec::PROFILE_MH_FRX_HT;
            break;
        default:
            info.profile = Codec::PROFILE_NONE;
            break;
    }
    // The binding's table read backwards, so the numbering lives in one place.
    for (int l = Codec::LEVEL_1; l <= Codec::LEVEL_6_2; ++l)
    {
        const auto level = static_cast<Codec::Level_e>(l);
        if (ConvertVideoLevelToAvHevcLevel(level) == avLevel)
        {
            info.level = level;
        }
    }
    info.tier = m_HighTier ? Codec::TIER_HIGH : Codec::TIER_MAIN;
    if (m_Interlaced)
    {
        info.picture.scanType = Info::SCAN_TYPE_INTERLACED;
    }
}

}  // namespace Cmf
