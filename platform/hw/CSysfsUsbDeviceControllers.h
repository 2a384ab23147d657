#pragma once
// The USB device side of the seam on the unit: the controllers listed in "/sys/class/udc/" and
// the configfs gadget's "UDC" file, resolved under the board root (on the unit "/"). Stateless,
// so any thread may call it at any time. Binding is the kernel's: writing a controller's name
// binds the gadget and creates its functions' device nodes, writing an empty line unbinds it.

#include <string>
#include <vector>

#include "hw/HardwareSeam.h"

namespace HW
{

class CSysfsUsbDeviceControllers : public IUsbDeviceControllers
{
public:
    std::vector<std::string> List() override;
    int Bind(const std::string& gadgetPath, const std::string& udc) override;
    int Unbind(const std::string& gadgetPath) override;
};

}  // namespace HW
