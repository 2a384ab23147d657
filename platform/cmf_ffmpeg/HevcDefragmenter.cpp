/*
 * Decides which H.265 NAL units can open an access unit: delimiters, parameter sets, prefix SEI
 * and the first slice segment of a picture.
 */
#include "cmf_ffmpeg/HevcDefragmenter.h"

#include "cmf/HevcNal.h"

namespace Cmf
{

HevcDefragmenter::HevcDefragmenter() : VideoDefragmenter(AV_CODEC_ID_HEVC, "qvl.cmf_ffmpeg.HevcDefragmenter")
{
}

bool HevcDefragmenter::StartsAccessUnit(const uint8_t* nal, size_t size) const
{
    if (size < HevcNal::HEADER_SIZE)
    {
        return false;
    }
    const HevcNal header(nal[0], nal[1]);
    switch (header.GetType())
    {
        case HevcNal::TYPE_AUD:
        case HevcNal::TYPE_VPS:
        case HevcNal::TYPE_SPS:
        case HevcNal::TYPE_PPS:
        case HevcNal::TYPE_SEI_PREFIX:
            return true;
        // A first payload byte of 0xAF has its top bit set and starts a unit; 0x2F continues the
        // current picture.
        default:
            // first_slice_segment_in_pic_flag leads every slice segment header.
            return header.IsSlice() && size > HevcNal::HEADER_SIZE && (nal[HevcNal::HEADER_SIZE] & 0x80) != 0;
    }
}

}  // namespace Cmf
