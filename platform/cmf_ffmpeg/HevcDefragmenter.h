#pragma once
// The H.265 access-unit cutter (see VideoDefragmenter for the contract).

#include "cmf_ffmpeg/VideoDefragmenter.h"

namespace Cmf
{

class HevcDefragmenter : public VideoDefragmenter
{
public:
    HevcDefragmenter();

protected:
    bool StartsAccessUnit(const uint8_t* nal, size_t size) const override;
};

}  // namespace Cmf
