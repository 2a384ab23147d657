/*
 * Keeps one process-wide table of video modes, which registration replaces as a whole and the two
 * lookups scan from the front under the same lock.
 */
#include "xilinx-vpss/XVidC.h"

#include <mutex>
#include <vector>

namespace
{
struct ModeTable_t
{
    std::mutex mutex;  // serialises registration against lookups
    std::vector<XVidC_VideoTimingMode> modes;
};

ModeTable_t& Table()
{
    // Built on the first call, so the table is ready even for a caller that runs during static
    // initialisation.
    static ModeTable_t table;
    return table;
}
}  // namespace

extern "C" int XVidC_RegisterVideoModes(const XVidC_VideoTimingMode* modes, size_t count)
{
    std::vector<XVidC_VideoTimingMode> copy;
    if (modes != nullptr)
    {
        copy.assign(modes, modes + count);
    }
    // The copy is checked before the table is touched, so one refused id leaves the earlier modes
    // in place.
    for (const XVidC_VideoTimingMode& mode : copy)
    {
        if (mode.VmId == XVIDC_VM_NOT_SUPPORTED)
        {
            return 1;
        }
    }
    ModeTable_t& table = Table();
    std::lock_guard<std::mutex> lock(table.mutex);
    // The old modes move into the local copy, which is destroyed after the lock is released.
    table.modes.swap(copy);
    return 0;
}

extern "C" XVidC_VideoMode XVidC_GetVideoModeId(uint32_t width, uint32_t height, uint32_t frameRate,
                                                uint8_t isInterlaced)
{
    ModeTable_t& table = Table();
    std::lock_guard<std::mutex> lock(table.mutex);
    for (const XVidC_VideoTimingMode& mode : table.modes)
    {
        // Interlace flags are compared as true or false, so 1 and 2 match each other.
        if (mode.Width == width && mode.Height == height && mode.FrameRate == frameRate &&
            (mode.IsInterlaced != 0) == (isInterlaced != 0))
        {
            return mode.VmId;
        }
    }
    return XVIDC_VM_NOT_SUPPORTED;
}

extern "C" const XVidC_VideoTiming* XVidC_GetTimingInfo(XVidC_VideoMode id)
{
    ModeTable_t& table = Table();
    std::lock_guard<std::mutex> lock(table.mutex);
    for (const XVidC_VideoTimingMode& mode : table.modes)
    {
        if (mode.VmId == id)
        {
            return &mode.Timing;
        }
    }
    return nullptr;
}
