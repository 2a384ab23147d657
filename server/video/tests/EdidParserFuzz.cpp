// The checks and the summary of any bytes: both run on every input, the summary also on
// sizes the library never validates (it lists stored files unchecked).
#include "video/EdidController.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const XP::CSlice<unsigned char> image(data, size);
    static_cast<void>(EdidController::IsEdidValid(image));
    static_cast<void>(EdidController::GetInfoFromEdid(image));
    if (EdidController::IsBlockSizeValid(size))
    {
        static_cast<void>(EdidController::GetAudioInfo(image));
        static_cast<void>(EdidController::GetHdrSupport(image));
    }
    return 0;
}
