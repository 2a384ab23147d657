#pragma once
// A simulated UIO interrupt line ("/dev/uio4"), pulsed by a model or the control socket.
//
// It behaves as a UIO device with a generic interrupt handler: an interrupt masks the
// line until the driver re-arms it (Enable, i.e. writing 1 to the device); a pulse while
// masked stays pending and is delivered by the next Enable. Every open handle has its own
// eventfd, readable once an interrupt arrived since its last Wait; Wait reports the
// line's total interrupt count, as a read of the UIO device does.

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "hw/HardwareSeam.h"

class SimInterruptLine : public std::enable_shared_from_this<SimInterruptLine>
{
public:
    explicit SimInterruptLine(std::string devicePath);

    const std::string& Path() const { return m_path; }

    // A driver's handle; nullptr (one log line) when no eventfd can be made.
    std::unique_ptr<HW::IInterruptLine> Open();

    void Pulse();
    // Re-arms the line; delivers a pending pulse.
    void Enable();

    uint32_t Count() const;
    bool Armed() const;
    bool Pending() const;

    // Used by the handles.
    void AddListener(int eventFd);
    void RemoveListener(int eventFd);

private:
    void Deliver();  // m_mutex held

    const std::string m_path;
    mutable std::mutex m_mutex;
    std::set<int> m_listeners;
    uint32_t m_count = 0;
    bool m_armed = true;
    bool m_pending = false;
};
