#pragma once
// The H.265 stream recogniser (see VideoDataExtractor for the contract). Its own reading of the
// profile_tier_level structure of the sequence parameter set gives the tier, the constraint
// flags that tell the range-extension profiles apart, and the source scan flags.

#include "cmf_ffmpeg/VideoDataExtractor.h"

namespace Cmf
{

class HevcDataExtractor : public VideoDataExtractor
{
public:
    HevcDataExtractor();

protected:
    void ReadNal(const uint8_t* nal, size_t size) override;
    bool IsSlice(const uint8_t* nal, size_t size) const override;
    void Describe(VideoCodecInfo_t& info, int avProfile, int avLevel) const override;

private:
    // Of the last sequence parameter set.
    bool m_HighTier = false;
    bool m_Intra = false;
    bool m_Interlaced = false;
};

}  // namespace Cmf
