/*
 * Names a codec; any value but CODEC_HEVC reads as AVC.
 */
#include "codec/VcuCodec.h"

namespace Vcu
{
const char* GetCodecName(Codec_e codec)
{
    return codec == CODEC_HEVC ? "HEVC" : "AVC";
}
}  // namespace Vcu
