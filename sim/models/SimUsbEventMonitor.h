#pragma once
// A monitor of the simulated bus's kernel device events (HW::IDeviceEventMonitor), as a udev
// monitor on the netlink source gives them: nothing before EnableReceiving, only the events its
// filters pass (none set: every event), and an eventfd that stays readable while events wait.
//
// Thread rules: those of HW::IDeviceEventMonitor; the bus calls Push under its own lock.

#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "hw/HardwareSeam.h"

class SimUsbBus;

class SimUsbEventMonitor : public HW::IDeviceEventMonitor
{
public:
    explicit SimUsbEventMonitor(SimUsbBus& bus);
    ~SimUsbEventMonitor() override;
    SimUsbEventMonitor(const SimUsbEventMonitor&) = delete;
    SimUsbEventMonitor& operator=(const SimUsbEventMonitor&) = delete;

    int FilterSubsystemDevtype(const std::string& subsystem, const std::string& devType) override;
    int EnableReceiving() override;
    int Fd() const override;
    bool Receive(HW::DeviceEvent& event) override;

    // From the bus: one event, kept when receiving and the filters pass it.
    void Push(const HW::DeviceEvent& event);

private:
    SimUsbBus& m_bus;
    const int m_fd;  // eventfd, readable while m_events is not empty

    mutable std::mutex m_mutex;  // guards every member below
    std::vector<std::pair<std::string, std::string>> m_filters;
    bool m_receiving = false;
    std::deque<HW::DeviceEvent> m_events;
};
