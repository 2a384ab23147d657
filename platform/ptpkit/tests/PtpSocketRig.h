#pragma once
// What the unit's PTP socket layer does around the stack, for tests against a real master: ten
// UDP receive sockets (the five PTP groups, each on ports 319 and 320) joined on the interface
// whose address is given, a receive thread handing every datagram to PtpRcvPkt with the
// sender's address, and a send thread writing each frame PtpSndPkt gives out of a raw
// link-layer socket on the interface.
//
// Sockets live in the network namespace of the thread that calls Start. The destructor stops
// both threads (cancelling the sender's wait inside PtpSndPkt); the stack must outlive the rig.
// Counters may be read from any thread.

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "ptpkit/IMacnicaInterface.h"
#include "xp/CDatagramMultiSocket.h"
#include "xp/CThread.h"

class PtpSocketRig
{
public:
    PtpSocketRig(IMacnicaInterface& stack, const std::string& interfaceName, const std::string& address);
    ~PtpSocketRig();
    PtpSocketRig(const PtpSocketRig&) = delete;
    PtpSocketRig& operator=(const PtpSocketRig&) = delete;

    // Opens the sockets and runs both threads; false with the reason in Error().
    [[nodiscard]] bool Start();
    const std::string& Error() const { return m_error; }

    // The interface's MAC address; false when it cannot be read.
    [[nodiscard]] static bool InterfaceMac(const std::string& interfaceName, std::array<uint8_t, 6>& mac);

    uint64_t Received() const { return m_received; }  // datagrams handed to the stack
    uint64_t Refused() const { return m_refused; }    // of those, the ones it did not take
    uint64_t Sent() const { return m_sent; }          // frames sent

private:
    bool ReceiveStep();
    bool SendStep();

    IMacnicaInterface& m_stack;
    std::string m_interface;
    std::string m_address;
    std::string m_error;
    XP::CDatagramMultiSocket m_sockets;
    int m_rawSocket = -1;
    int m_ifIndex = 0;
    std::vector<uint8_t> m_receiveBuffer;
    std::vector<uint8_t> m_sendBuffer;
    std::vector<int> m_ready;
    std::atomic<uint64_t> m_received{0};
    std::atomic<uint64_t> m_refused{0};
    std::atomic<uint64_t> m_sent{0};
    XP::CThread m_receiver;
    XP::CThread m_sender;
};
