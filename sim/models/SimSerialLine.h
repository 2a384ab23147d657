#pragma once
// The unit's RS-232 port as a serial line a person can reach: two pseudo-terminals joined back
// to back, one standing for the port the daemon opens ("port", a link under the board root into
// the host's /dev/pts) and one for the far end of the cable ("far", a link a person opens with
// `screen` or `socat`). What the daemon writes comes out at the far end and the other way round,
// byte for byte.
//
// Description entry:
//   {"name": "serial", "type": "serialline", "port": "/dev/ttyUL2", "far": "/run/qvl-sim/ttyUL2"}
// Both paths are unit paths under the board root. A port that already exists on the board (a
// test's own line, a link made by socat) is left as it is and the model stays idle; a dangling
// link left by a run that ended without its Detach is replaced.
//
// Both terminals start raw, without echo. The model keeps each terminal's own end open as well,
// so a far end nobody holds just keeps its bytes (up to the kernel's buffer) instead of hanging
// the line up.
//
// Threads: one relay thread sleeps in poll() until a byte comes or Detach wakes it; it never
// waits on a timer. The links are removed by the destructor (only links this model made and
// still pointing where it made them).

#include <atomic>
#include <string>
#include <thread>

#include "sim/SimModel.h"

class SimSerialLine : public SimModel
{
public:
    SimSerialLine(const std::string& name, const nlohmann::json& config);
    ~SimSerialLine() override;

    [[nodiscard]] bool Attach(SimBoard& board, const nlohmann::json& config) override;
    void Detach() override;

private:
    struct Terminal_t
    {
        int master = -1;
        int slave = -1;  // kept open: the master never sees a hang-up
        std::string node;  // "/dev/pts/N"
        std::string link;  // host path of the link to node; empty while none was made
    };

    [[nodiscard]] bool OpenTerminal(Terminal_t& terminal);
    [[nodiscard]] bool MakeLink(Terminal_t& terminal, const std::string& hostPath);
    static void Close(Terminal_t& terminal);
    void Relay();

    Terminal_t m_Port;
    Terminal_t m_Far;
    int m_WakeFd = -1;
    std::atomic<bool> m_Run{false};
    std::thread m_Thread;  // the relay; joined by Detach
};
