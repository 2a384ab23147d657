#pragma once
// A second unit in side B of a namespace pair (testing/NetnsPair.h), a transmitter whose
// board's only adapter is B's eth0, for the process tests where a receiver in side A takes its
// streams. Its JPEG XS encoder is set to 1280x720p60 by hand (its input's format moves while the
// HDMI model settles), and Start returns once the core sends that, so its video row, the RTCP
// blocks of both IP groups and its SDP files then name a steady stream.
//
// Owns the daemon and the connection to its simulation; the destructor closes the connection and
// stops the daemon without judging how it stopped (a test that cares calls Stop itself).

#include <memory>
#include <string>

#include "sim/SimControlClient.h"
#include "testing/system/CDaemonHarness.h"

class NetnsPair;

class PeerTransmitter
{
public:
    PeerTransmitter() = default;
    ~PeerTransmitter();
    PeerTransmitter(const PeerTransmitter&) = delete;
    PeerTransmitter& operator=(const PeerTransmitter&) = delete;

    // Lays a board under `boardDir` and starts the daemon and qvlctl of those paths on it in side
    // B as a transmitter. False, with a test failure saying why, when it did not start or its core
    // never sent 1280x720.
    [[nodiscard]] bool Start(const NetnsPair& pair, const std::string& boardDir,
                             const std::string& daemonPath, const std::string& qvlctlPath);

    // The daemon's exit status (CDaemonHarness::Stop); the connection to its simulation closes
    // first.
    [[nodiscard]] int Stop();

    // Valid after a successful Start.
    CSF::CDaemonHarness& Daemon() { return *m_Daemon; }
    SimControlClient& Sim() { return m_Sim; }

private:
    SimControlClient m_Sim;
    std::unique_ptr<CSF::CDaemonHarness> m_Daemon;
};
