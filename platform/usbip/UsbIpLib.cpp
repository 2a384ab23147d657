/*
 * Builds import record paths, maps reply statuses to their texts and passes attribute writes to
 * the hardware seam, keeping no state between calls.
 */
#include "usbip/UsbIpLib.h"

#include "hw/HardwareSeam.h"

namespace USBIP
{

std::string PortRecordPath(int port)
{
    return std::string(kVhciStatePath) + "/port" + std::to_string(port);
}

const char* StatusText(int status)
{
    // The texts the Debian usbip tools print, index = status.
    static const char* const kTexts[] = {
        "Request Completed Successfully", "Request Failed",   "Device busy (exported)",
        "Device in error state",          "Device not found", "Unexpected response",
    };
    // The status is signed, so both ends need a check: 0 to 5 index the table, while -1 and 6 get
    // the fallback text.
    if (status < 0 || status >= static_cast<int>(sizeof(kTexts) / sizeof(kTexts[0])))
        return "Unknown Op Common Status";
    return kTexts[status];
}

int WriteSysfsAttribute(const std::string& path, const std::string& text)
{
    return HW::CHardwareSeam::UsbIpSysfs().WriteAttribute(path, text);
}

}  // namespace USBIP
