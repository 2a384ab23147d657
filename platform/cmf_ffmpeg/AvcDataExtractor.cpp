/*
 * Supplies the H.264 part of stream recognition: which NAL units are slices, and how libavcodec's
 * profile and level numbers become the platform's codes. ReadNal remembers from the latest
 * readable sequence parameter set whether it signals level 1b, and Describe uses that to correct
 * the level.
 */
#include "cmf_ffmpeg/AvcDataExtractor.h"

#include "cmf/AvcNal.h"
#include "cmf_ffmpeg/FfmpegBinding.h"
#include "cmf_ffmpeg/RbspReader.h"

namespace Cmf
{

namespace
{

using Codec = VideoCodecInfo_t;

constexpr uint32_t CONSTRAINT_SET3 = 0x10;
constexpr int LEVEL_IDC_1_1 = 11;

}  // namespace

AvcDataExtractor::AvcDataExtractor() : VideoDataExtractor(AV_CODEC_ID_H264, "qvl.cmf_ffmpeg.AvcDataExtractor")
{
}

void AvcDataExtractor::ReadNal(const uint8_t* nal, size_t size)
{
    if (size < AvcNal::HEADER_SIZE || AvcNal(nal[0]).GetType() != AvcNal::TYPE_SPS)
    {
        return;
    }
    RbspReader sps(nal + AvcNal::HEADER_SIZE, size - AvcNal::HEADER_SIZE);
    const uint32_t profileIdc = sps.ReadBits(8);
    const uint32_t constraints = sps.ReadBits(8);
    const uint32_t levelIdc = sps.ReadBits(8);
    // A parameter set too short for these three bytes leaves the previous answer in place.
    if (sps.IsOk())
    {
        const bool profileWithLevel1b = profileIdc == 66 || profileIdc == 77 || profileIdc == 88;
        // Profile 66 with level_idc 11 and constraint byte 0x10 is level 1b; profile 100 with the
        // same two bytes is not.
        m_Level1b = profileWithLevel1b && levelIdc == LEVEL_IDC_1_1 && (constraints & CONSTRAINT_SET3) != 0;
    }
}

bool AvcDataExtractor::IsSlice(const uint8_t* nal, size_t size) const
{
    return size >= AvcNal::HEADER_SIZE && AvcNal(nal[0]).IsSlice();
}

void AvcDataExtractor::Describe(VideoCodecInfo_t& info, int avProfile, int avLevel) const
{
    // The binding's tables read backwards, so the numbering lives in one place.
    for (int p = Codec::PROFILE_M4_BASELINE; p <= Codec::PROFILE_M4_HIGH444_INTRA; ++p)
    {
        const auto profile = static_cast<Codec::Profile_e>(p);
        const bool avc = p <= Codec::PROFILE_M4_HIGH444 || p >= Codec::PROFILE_M4_HIGH10_INTRA;
        // Without a match the caller's profile stays as it was.
        if (avc && ConvertVideoProfileToAvProfile(profile) == avProfile)
        {
            info.profile = profile;
        }
    }
    for (int l = Codec::LEVEL_1; l <= Codec::LEVEL_6_2; ++l)
    {
        const auto level = static_cast<Codec::Level_e>(l);
        if (ConvertVideoLevelToAvAvcLevel(level) == avLevel)
        {
            info.level = level;
        }
    }
    // This has to follow the loop, which has by then turned the parser's 11 into level 1.1.
    if (m_Level1b)
    {
        info.level = Codec::LEVEL_1_B;
    }
    info.tier = Codec::TIER_NONE;
}

}  // namespace Cmf
