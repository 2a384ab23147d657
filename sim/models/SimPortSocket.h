#pragma once
// The sending socket of one FPGA port for the simulated hardware: a UDP socket tied to the
// port's host interface, bound to a source port (and source address where it is one of this
// host's), with a type of service. The simulated hardware keeps to loopback whatever policy the
// process was given: only "lo" or a network namespace of the process's own may carry its
// traffic (XP::CHostPolicy with loopback only), so nothing reaches the host's own network.
//
// Stateless; any thread. The caller owns the descriptor it gets.

#include <cstdint>
#include <string>

namespace log4cpp
{
class Category;
}

class SimPortSocket
{
public:
    // Whether the simulated hardware may send on the host interface.
    static bool MaySendOn(const std::string& interface);
    // A socket out of `interface` from srcIp:srcPort; -1 (one log line on `log`, naming `what`)
    // when it cannot be made or tied to the interface. A source port that is taken leaves the
    // kernel's choice (one warning).
    static int Open(const std::string& interface, uint32_t srcIp, uint32_t srcPort, uint32_t tos,
                    log4cpp::Category& log, const std::string& what);
};
