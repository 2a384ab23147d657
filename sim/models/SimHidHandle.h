#pragma once
// One open HID interface of the simulated USB bus (HW::IHidHandle), as hidraw gives it: the
// interface's report descriptor, and the input reports the bus delivers while the handle is
// open, each read whole (cut to the reader's buffer) in arrival order.
//
// As hidraw, the handle keeps at most 64 reports; a report arriving at a full queue is dropped.
// A read waits on XP's clock (a test's manual clock holds an idle read as long as it stands
// still). Once the device is unplugged, reads give what is queued, then -1.
//
// Thread rules: those of HW::IHidHandle. The bus calls Deliver and Disconnect under its own
// lock; the handle's mutex is taken after the bus's, never the other way round.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "hw/HardwareSeam.h"

class SimUsbBus;

class SimHidHandle : public HW::IHidHandle
{
public:
    // descriptor: the interface's report descriptor; none (hasDescriptor false) makes every
    // GetReportDescriptor fail, as a node whose ioctl is refused.
    SimHidHandle(SimUsbBus& bus, std::string busId, uint8_t interfaceNumber, bool hasDescriptor,
                 std::vector<uint8_t> descriptor);
    ~SimHidHandle() override;
    SimHidHandle(const SimHidHandle&) = delete;
    SimHidHandle& operator=(const SimHidHandle&) = delete;

    int GetReportDescriptor(uint8_t* data, size_t size) override;
    int ReadTimeout(uint8_t* data, size_t length, int timeoutMs) override;
    int SetNonBlocking(bool nonBlocking) override;
    std::string Error() const override;

    const std::string& BusId() const { return m_busId; }
    uint8_t InterfaceNumber() const { return m_interfaceNumber; }

    // From the bus, under its lock.
    void Deliver(const std::vector<uint8_t>& report);
    void Disconnect();

private:
    static constexpr size_t kQueueLimit = 64;  // hidraw's HIDRAW_BUFFER_SIZE

    SimUsbBus& m_bus;
    const std::string m_busId;
    const uint8_t m_interfaceNumber;
    const bool m_hasDescriptor;
    const std::vector<uint8_t> m_descriptor;

    mutable std::mutex m_mutex;  // guards every member below
    std::condition_variable m_cv;
    std::deque<std::vector<uint8_t>> m_reports;
    bool m_gone = false;
    std::string m_error;
};
