#pragma once
// One USB library session on the simulated bus (HW::IUsbContext), as libusb gives it: hot-plug
// registrations, the reports queued for them, and devices opened by id.
//
// A report reaches the registrations that existed when the device arrived or left: a device
// present at registration is reported by the enumeration alone. A callback returning non-zero
// ends its registration, as in libusb. HandleEvents waits at most 60 s, like libusb's.
//
// Thread rules: those of HW::IUsbContext. The bus calls Queue under its own lock; the context's
// mutex is taken after the bus's, never the other way round.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "hw/HardwareSeam.h"
#include "sim/models/SimUsbBus.h"

class SimUsbContext : public HW::IUsbContext
{
public:
    explicit SimUsbContext(SimUsbBus& bus);
    ~SimUsbContext() override;
    SimUsbContext(const SimUsbContext&) = delete;
    SimUsbContext& operator=(const SimUsbContext&) = delete;

    bool HasHotplug() override { return true; }
    int RegisterHotplug(HW::UsbHotplugEvent_e event, bool enumerate, HW::UsbHotplugCallback_t callback,
                        void* user, int& handle) override;
    void DeregisterHotplug(int handle) override;
    int HandleEvents() override;
    void InterruptEvents() override;
    std::unique_ptr<HW::IUsbDeviceHandle> OpenDevice(uint16_t vendorId, uint16_t productId) override;

    // From the bus, under its lock: a device arrived or left with bus change number sequence.
    void Queue(HW::UsbHotplugEvent_e event, const SimUsbBus::Device& device, uint64_t sequence);

private:
    struct Registration
    {
        int handle;
        HW::UsbHotplugEvent_e event;
        HW::UsbHotplugCallback_t callback;
        void* user;
        uint64_t since;  // bus change number at registration
    };
    struct Report
    {
        HW::UsbHotplugEvent_e event;
        SimUsbBus::Device device;
        uint64_t sequence;
    };

    void Deliver(const Report& report);

    SimUsbBus& m_bus;
    std::mutex m_mutex;  // guards every member below
    std::condition_variable m_cv;
    std::vector<Registration> m_registrations;
    std::deque<Report> m_reports;
    bool m_interrupted = false;
    int m_nextHandle = 1;
};
