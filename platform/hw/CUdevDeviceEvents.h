#pragma once
// The kernel's device events through libudev: a udev context (HW::IDeviceEvents) whose monitors
// read the netlink sources "kernel" or "udev". A monitor holds the context alive, so either may
// go first. Thread rules are those of HW::IDeviceEventMonitor.

#include <memory>

#include "hw/HardwareSeam.h"

struct udev;

namespace HW
{

class CUdevDeviceEvents : public IDeviceEvents
{
public:
    // nullptr (and one log line) when libudev cannot make a context.
    static std::unique_ptr<CUdevDeviceEvents> Open();
    ~CUdevDeviceEvents() override;
    CUdevDeviceEvents(const CUdevDeviceEvents&) = delete;
    CUdevDeviceEvents& operator=(const CUdevDeviceEvents&) = delete;

    std::unique_ptr<IDeviceEventMonitor> MonitorFromNetlink(const std::string& source) override;

private:
    explicit CUdevDeviceEvents(struct udev* context) : m_context(context) {}

    struct udev* m_context;  // one reference of ours
};

}  // namespace HW
