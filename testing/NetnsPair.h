#pragma once
// Two network namespaces joined by a veth link, made for one test (needs root): side A holds
// "eth0" with 10.231.0.1/24, side B "eth0" with 10.231.0.2/24, each with its loopback up. Traffic
// between them never reaches the host's interfaces, and a capture on either "eth0" sees it
// (a capture on loopback records nothing on some kernels). Multicast (224.0.0.0/4) is routed to
// "eth0" on both sides, so a receiver in a side can join a group.
//
// The namespaces are named "qvlns-<pid>-<n>a" and "...b". The destructor deletes both (the link
// goes with them), so a failing test cleans up too; a process that died before its destructor
// ran leaves its pair behind, and the next pair made on the machine deletes it.
//
// Enter() moves the calling thread into a side (sockets it makes afterwards, and threads and
// processes it starts, live there); the destructor moves that thread back. Make, enter and drop
// the pair on one thread.
//
// A pair that cannot be made throws std::runtime_error, which GoogleTest reports as the test's
// failure.

#include <string>
#include <vector>

class ChildProcess;

class NetnsPair
{
public:
    static constexpr const char* kAddressA = "10.231.0.1";
    static constexpr const char* kAddressB = "10.231.0.2";
    static constexpr const char* kInterface = "eth0";

    NetnsPair();
    ~NetnsPair();
    NetnsPair(const NetnsPair&) = delete;
    NetnsPair& operator=(const NetnsPair&) = delete;

    const std::string& NameA() const { return m_nameA; }
    const std::string& NameB() const { return m_nameB; }

    // Moves the calling thread into side A or B.
    void EnterA() { Enter(m_nameA); }
    void EnterB() { Enter(m_nameB); }

    // argv run inside a side ("ip netns exec <name> argv...").
    std::vector<std::string> InA(const std::vector<std::string>& argv) const { return In(m_nameA, argv); }
    std::vector<std::string> InB(const std::vector<std::string>& argv) const { return In(m_nameB, argv); }

    // The MAC address of a side's "eth0" as the kernel prints it ("02:1a:..."); empty, with a
    // test failure, when it cannot be read.
    std::string MacA() const { return MacOf(m_nameA); }
    std::string MacB() const { return MacOf(m_nameB); }

    // Starts tshark on side B's "eth0" with a capture filter, stopping after `count` packets and
    // printing the fields, comma-separated, one packet a line; returns once it captures. `options`
    // go before the fields (tshark 4.0 decodes RTP on a plain UDP port only when told:
    // {"-d", "udp.port==5004,rtp"}). False (why in the process's Error() or Stderr()) when it did
    // not start or never captured.
    [[nodiscard]] bool CaptureInB(ChildProcess& tshark, const std::string& filter, int count,
                                  const std::vector<std::string>& fields,
                                  const std::vector<std::string>& options = {}) const;
    // Starts ffprobe in side B on the SDP file of a multicast RTP stream, decoding `seconds` of it
    // and printing its streams, with the frames read counted, as JSON on standard output; returns
    // once side B's "eth0" has joined the SDP's `group`, so whatever is sent afterwards reaches
    // it. `options` go before the SDP path ({"-show_frames"}: the frames too). False (why in the
    // process's Error() or Stderr()) when it did not start or never joined.
    [[nodiscard]] bool ProbeInB(ChildProcess& ffprobe, const std::string& sdpPath, const std::string& group,
                                int seconds, const std::vector<std::string>& options = {}) const;

private:
    static std::vector<std::string> In(const std::string& name, const std::vector<std::string>& argv);
    static std::string MacOf(const std::string& name);
    static void RemoveStalePairs();
    void Enter(const std::string& name);

    std::string m_nameA;
    std::string m_nameB;
    int m_home = -1;  // the entering thread's own namespace, while it is in a side
};
