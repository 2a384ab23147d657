#pragma once
// A coded audio access unit (one coded frame) with the description of the stream it belongs
// to. Copies share the bytes. A value type.

#include <utility>

#include "cmf/AccessUnit.h"
#include "cmf/AudioCodecInfo.h"

namespace Cmf
{

class AudioAccessUnit : public AccessUnit
{
public:
    AudioAccessUnit() = default;
    AudioAccessUnit(AccessUnit unit, const AudioCodecInfo_t& info) : AccessUnit(std::move(unit)), m_Info(info)
    {
    }

    const AudioCodecInfo_t& GetCodecInfo() const { return m_Info; }

private:
    AudioCodecInfo_t m_Info;
};

}  // namespace Cmf
