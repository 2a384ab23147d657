/*
 * Delivers device events from udev netlink sources as plain strings. Open makes the context,
 * MonitorFromNetlink makes a monitor on it, and the caller then adds filters, enables receiving,
 * polls Fd() and calls Receive for each event.
 */
#include "hw/CUdevDeviceEvents.h"

#include <libudev.h>

#include <log4cpp/Category.hh>

namespace HW
{

namespace
{
log4cpp::Category& UdevDeviceEventsLog()
{
    return log4cpp::Category::getInstance("qvl.hw.CUdevDeviceEvents");
}

// libudev returns null for a property the device does not have, and a std::string must not be
// built from null.
std::string Text(const char* text)
{
    return text ? text : "";
}

class CUdevMonitor : public IDeviceEventMonitor
{
public:
    explicit CUdevMonitor(udev_monitor* monitor) : m_monitor(monitor) {}
    ~CUdevMonitor() override { udev_monitor_unref(m_monitor); }
    CUdevMonitor(const CUdevMonitor&) = delete;
    CUdevMonitor& operator=(const CUdevMonitor&) = delete;

    // Filters belong before EnableReceiving, which installs them on the socket. An empty devType
    // is passed as null, which libudev reads as any devtype.
    int FilterSubsystemDevtype(const std::string& subsystem, const std::string& devType) override
    {
        return udev_monitor_filter_add_match_subsystem_devtype(m_monitor, subsystem.c_str(),
                                                               devType.empty() ? nullptr : devType.c_str());
    }

    int EnableReceiving() override
    {
        const int rc = udev_monitor_enable_receiving(m_monitor);
        if (rc == 0)
            m_receiving = true;
        return rc;
    }

    // Gives -1 until EnableReceiving has succeeded, so a monitor that cannot deliver yet is not
    // polled; poll ignores negative descriptors.
    int Fd() const override { return m_receiving ? udev_monitor_get_fd(m_monitor) : -1; }

    bool Receive(DeviceEvent& event) override
    {
        // The caller owns the returned device. Its strings go with it, so they are copied before
        // the unref; on false, event is left unchanged.
        udev_device* device = udev_monitor_receive_device(m_monitor);
        if (!device)
            return false;
        event.action = Text(udev_device_get_action(device));
        event.sysName = Text(udev_device_get_sysname(device));
        event.subsystem = Text(udev_device_get_subsystem(device));
        event.devType = Text(udev_device_get_devtype(device));
        udev_device_unref(device);
        return true;
    }

private:
    udev_monitor* m_monitor;
    bool m_receiving = false;
};
}  // namespace

std::unique_ptr<CUdevDeviceEvents> CUdevDeviceEvents::Open()
{
    struct udev* context = udev_new();
    if (!context)
    {
        UdevDeviceEventsLog().error("Open(): udev_new failed");
        return nullptr;
    }
    return std::unique_ptr<CUdevDeviceEvents>(new CUdevDeviceEvents(context));
}

CUdevDeviceEvents::~CUdevDeviceEvents()
{
    udev_unref(m_context);
}

std::unique_ptr<IDeviceEventMonitor> CUdevDeviceEvents::MonitorFromNetlink(const std::string& source)
{
    udev_monitor* monitor = udev_monitor_new_from_netlink(m_context, source.c_str());
    // On success the wrapper takes over the monitor's only reference and drops it in its
    // destructor.
    return monitor ? std::make_unique<CUdevMonitor>(monitor) : nullptr;
}

}  // namespace HW
