#pragma once
// A GPIO line's edges through sysfs: its "value" file, opened read-only, which the kernel
// raises with POLLPRI on an edge of the kind its "edge" file names. Acknowledging reads the
// file from its start, which re-arms the notification.

#include <memory>
#include <string>

#include "hw/HardwareSeam.h"
#include "xp/CFile.h"

namespace HW
{

class CSysfsGpioEdges : public IGpioEdges, private XP::CUncopyable
{
public:
    // valuePath is a unit path, resolved under the board root; nullptr when it cannot be
    // opened.
    static std::unique_ptr<CSysfsGpioEdges> Open(const std::string& valuePath);

    int Fd() const override { return m_file.GetFd(); }
    short Events() const override;
    bool Acknowledge() override;

private:
    CSysfsGpioEdges() = default;

    XP::CFile m_file;
};

}  // namespace HW
