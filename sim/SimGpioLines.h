#pragma once
// The GPIO lines of a simulated board. Their sysfs tree is plain files under the board root
// ("/sys/class/gpio/gpioN/value", "edge"), which a driver reads and writes as on the unit;
// what plain files cannot do is raise an edge. This gives each driver's edge watch an
// eventfd (the board's answer to HW::CHardwareSeam::OpenGpioEdges) and signals it when
// SetLevel changes the line the way its "edge" file asks for ("rising", "falling", "both").
//
// Thread-safe: drivers open and close watches on their threads while the control socket
// sets levels on its own.

#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "hw/HardwareSeam.h"
#include "xp/CUncopyable.h"

class SimGpioLines : public std::enable_shared_from_this<SimGpioLines>, private XP::CUncopyable
{
public:
    // root: the board root on the host.
    explicit SimGpioLines(std::string root);

    // A watch of the line whose value file is valuePath (a unit path); nullptr (one log
    // line) when the line is not exported or no eventfd can be made.
    std::unique_ptr<HW::IGpioEdges> Open(const std::string& valuePath);

    // Writes the level (0 or 1) of kernel line `line` into its value file, as the pin's
    // outside would change it, and signals the line's watches when the change is an edge its
    // "edge" file asks for. *edge tells whether it was one. False (one log line, *error says
    // why) when the line is not exported or its file cannot be written.
    bool SetLevel(unsigned line, int level, bool* edge, std::string* error);

    // Used by the watches.
    void Forget(const std::string& valuePath, int eventFd);

private:
    std::string HostPath(const std::string& unitPath) const;

    const std::string m_root;
    std::mutex m_mutex;
    std::set<std::pair<std::string, int>> m_watches;  // (value path, eventfd)
};
