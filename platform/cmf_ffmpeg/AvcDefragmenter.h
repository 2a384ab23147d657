#pragma once
// The H.264 access-unit cutter (see VideoDefragmenter for the contract).

#include "cmf_ffmpeg/VideoDefragmenter.h"

namespace Cmf
{

class AvcDefragmenter : public VideoDefragmenter
{
public:
    AvcDefragmenter();

protected:
    bool StartsAccessUnit(const uint8_t* nal, size_t size) const override;
};

}  // namespace Cmf
