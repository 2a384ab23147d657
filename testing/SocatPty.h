#pragma once
// A serial line for tests: socat joins two pseudo-terminals, one standing for the unit's
// RS-232 port (its link goes where the code under test opens the port, e.g. a board root's
// "/dev/ttyUL2") and one for the device at the far end of the cable, which the test reads and
// writes. A pty exists only in the kernel's devpts, so both links point into "/dev/pts".
//
// socat that cannot be started, or links that do not appear within ten seconds, throw
// std::runtime_error (GoogleTest reports it as the test's failure). The destructor stops socat
// (by its process id) and waits for it; socat removes its links.
//
// Threads: one test thread uses the object.

#include <chrono>
#include <memory>
#include <string>

#include "testing/ChildProcess.h"

class SocatPty
{
public:
    // portLink, lineLink: host paths of the two links. rawPort: socat puts the port's end in
    // raw mode without echo (as the unit's driver would find a configured line); false leaves
    // the pty's defaults, for tests of the driver's own terminal settings.
    SocatPty(const std::string& portLink, const std::string& lineLink, bool rawPort = true);
    ~SocatPty();
    SocatPty(const SocatPty&) = delete;
    SocatPty& operator=(const SocatPty&) = delete;

    const std::string& PortLink() const { return m_PortLink; }
    // The /dev/pts node the port's link points at.
    std::string PortNode() const;

    // Writes the bytes at the far end of the cable (all of them, or a test failure).
    void Send(const std::string& bytes) const;
    // What reached the far end: until `count` bytes came or `limit` passed.
    std::string Receive(size_t count,
                        std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) const;

private:
    std::string m_PortLink;
    std::string m_LineLink;
    std::unique_ptr<ChildProcess> m_Socat;
    int m_LineFd = -1;
};
