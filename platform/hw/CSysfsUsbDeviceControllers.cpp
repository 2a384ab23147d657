/*
 * Lists the USB device controllers and binds or unbinds a gadget by writing its UDC attribute. All
 * file access goes through one shared CUsbIpSysfsFiles, whose error values are returned unchanged.
 */
#include "hw/CSysfsUsbDeviceControllers.h"

#include <algorithm>

#include "hw/CUsbIpSysfsFiles.h"

namespace HW
{

namespace
{
const std::string kControllerFolder = "/sys/class/udc";

// configfs takes an attribute store in one write, as sysfs does.
CUsbIpSysfsFiles& Files()
{
    static CUsbIpSysfsFiles s_files;  // stateless
    return s_files;
}
}  // namespace

std::vector<std::string> CSysfsUsbDeviceControllers::List()
{
    std::vector<std::string> names = Files().ListFolder(kControllerFolder);
    // Folder order is unspecified, so sorting gives callers the same order each time.
    std::sort(names.begin(), names.end());
    return names;
}

int CSysfsUsbDeviceControllers::Bind(const std::string& gadgetPath, const std::string& udc)
{
    return Files().WriteAttribute(gadgetPath + "/UDC", udc);
}

int CSysfsUsbDeviceControllers::Unbind(const std::string& gadgetPath)
{
    // The newline makes this a write of one byte; an empty text would be a write of zero bytes.
    return Files().WriteAttribute(gadgetPath + "/UDC", "\n");
}

}  // namespace HW
