// Any words a peer may send, read as each of the three block kinds: the reading stays inside the
// words, and what it gives serialises back to a block of the kind's length.
#include "transport/RtcpController.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    XP::CSlice<unsigned> words(size / sizeof(unsigned));
    if (!words.IsEmpty())
    {
        std::memcpy(words.GetData(), data, words.GetLength() * sizeof(unsigned));
    }
    const struct
    {
        uint8_t group;
        IpmxCommon::IpmxType_e type;
    } kinds[] = {
        {0, IpmxCommon::IPMX_TYPE_VIDEO}, {0, IpmxCommon::IPMX_TYPE_AUDIO}, {1, IpmxCommon::IPMX_TYPE_AUDIO}};
    for (const auto& kind : kinds)
    {
        const RtcpController::RtcpParam_t param =
            RtcpController::GetTranslateBufferToParam(kind.group, kind.type, words);
        const XP::CSlice<unsigned> back =
            RtcpController::GetTranslateParamToBuffer(kind.group, kind.type, param);
        if (back.GetLength() != RtcpController::GetBlockWords(kind.group, kind.type))
        {
            __builtin_trap();
        }
        const RtcpController::MediaVideoBlock_t& v = param.video;
        static_cast<void>(RtcpController::GetTranslateStringToChromaFormat(
            RtcpController::GetTranslateHexBufferToString(v.sampling.data(), v.sampling.size())));
        static_cast<void>(RtcpController::GetTranslateStringToColorimetry(
            RtcpController::GetTranslateHexBufferToString(v.colorimetry.data(), v.colorimetry.size())));
        static_cast<void>(
            RtcpController::GetTranslateHexBufferToString(param.refClock.data(), param.refClock.size()));
    }
    return 0;
}
