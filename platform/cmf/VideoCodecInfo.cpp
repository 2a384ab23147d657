#include "cmf/VideoCodecInfo.h"

namespace Cmf
{

std::string GetVideoCodecInfoString(const VideoCodecInfo_t& info)
{
    // Numbers, not names: the names of profiles and levels belong to the system's codec rules.
    return "kind " + std::to_string(info.kind) + " profile " + std::to_string(info.profile) + " level " +
           std::to_string(info.level) + " tier " + std::to_string(info.tier) + " " +
           GetPictureInfoString(info.picture);
}

}  // namespace Cmf
