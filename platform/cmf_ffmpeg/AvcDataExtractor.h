#pragma once
// The H.264 stream recogniser (see VideoDataExtractor for the contract). Its own reading of
// the sequence parameter set tells level 1b signalled as level_idc 11 with constraint_set3_flag
// (Baseline, Main and Extended), which the parser reports as level 1.1.

#include "cmf_ffmpeg/VideoDataExtractor.h"

namespace Cmf
{

class AvcDataExtractor : public VideoDataExtractor
{
public:
    AvcDataExtractor();

protected:
    void ReadNal(const uint8_t* nal, size_t size) override;
    bool IsSlice(const uint8_t* nal, size_t size) const override;
    void Describe(VideoCodecInfo_t& info, int avProfile, int avLevel) const override;

private:
    bool m_Level1b = false;  // of the last sequence parameter set
};

}  // namespace Cmf
