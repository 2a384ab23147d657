/*
 * Decides whether a NAL unit opens an H.264 access unit. Delimiters, parameter sets and SEI do by
 * type alone, while a slice does so only if it begins at the picture's first macroblock; a
 * first_mb_in_slice of 1 is coded 010, whose top bit is clear.
 */
#include "cmf_ffmpeg/AvcDefragmenter.h"

#include "cmf/AvcNal.h"

namespace Cmf
{

AvcDefragmenter::AvcDefragmenter() : VideoDefragmenter(AV_CODEC_ID_H264, "qvl.cmf_ffmpeg.AvcDefragmenter") {}

bool AvcDefragmenter::StartsAccessUnit(const uint8_t* nal, size_t size) const
{
    if (size < AvcNal::HEADER_SIZE)
    {
        return false;
    }
    const AvcNal header(nal[0]);
    switch (header.GetType())
    {
        case AvcNal::TYPE_AUD:
        case AvcNal::TYPE_SPS:
        case AvcNal::TYPE_PPS:
        case AvcNal::TYPE_SEI:
            return true;
        case AvcNal::TYPE_SLICE:
        case AvcNal::TYPE_IDR:
            // first_mb_in_slice is 0 exactly when its Exp-Golomb code is the single bit 1.
            return size > AvcNal::HEADER_SIZE && (nal[AvcNal::HEADER_SIZE] & 0x80) != 0;
        default:
            return false;
    }
}

}  // namespace Cmf
