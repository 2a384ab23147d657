#pragma once
// A coded video access unit with the description of the stream it belongs to and the type of
// the picture it codes. Recognisers set the frame type from the first slice; an encoder that
// does not know it leaves FRAME_TYPE_UNKNOWN. A value type.

#include <cstdint>
#include <utility>

#include "cmf/AccessUnit.h"
#include "cmf/VideoCodecInfo.h"

namespace Cmf
{

class VideoAccessUnit : public AccessUnit
{
public:
    enum FrameType_e : int32_t
    {
        FRAME_TYPE_UNKNOWN = 0,
        FRAME_TYPE_B = 1,
        FRAME_TYPE_P = 2,
        FRAME_TYPE_I = 3,
    };

    VideoAccessUnit() = default;
    VideoAccessUnit(AccessUnit unit, VideoCodecInfo_t info, FrameType_e type = FRAME_TYPE_UNKNOWN)
        : AccessUnit(std::move(unit)), m_Info(std::move(info)), m_FrameType(type)
    {
    }

    const VideoCodecInfo_t& GetCodecInfo() const { return m_Info; }
    FrameType_e GetFrameType() const { return m_FrameType; }

private:
    VideoCodecInfo_t m_Info;
    FrameType_e m_FrameType = FRAME_TYPE_UNKNOWN;
};

}  // namespace Cmf
