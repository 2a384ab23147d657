#pragma once
// The USB/IP part of the seam on the unit: the kernel's sysfs files themselves, resolved under
// the board root (on the unit "/"). Stateless, so any thread may call it at any time.

#include <string>
#include <vector>

#include "hw/HardwareSeam.h"

namespace HW
{

class CUsbIpSysfsFiles : public IUsbIpSysfs
{
public:
    int ReadAttribute(const std::string& path, std::string& text) override;
    int WriteAttribute(const std::string& path, const std::string& text) override;
    std::vector<std::string> ListFolder(const std::string& path) override;
    std::string CanonicalPath(const std::string& path) override;
};

}  // namespace HW
