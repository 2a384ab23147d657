#pragma once
// The glue between the PTP stack and the unit: the stack's register callbacks reach the FPGA
// through PtpHal, PTP event and general messages received on UDP multicast sockets go to the
// stack, and the frames the stack makes leave through a raw link-layer socket on one Ethernet
// interface. Time stamps are the stack's business; this layer only moves bytes.
//
// Life: built (stack initialised and opened, threads made but paused, no socket);
// StartSynchronization (stack started on a port, a send socket on its interface) then
// SetIpAddress (ten receive sockets joined on that address, both threads running);
// StopSynchronization (stack stopped, receive sockets gone, threads paused; the send socket
// stays for the next start); destroyed (stack closed, every socket closed). A new start replaces
// the send socket and closes the old one.
//
// Host policy: where the network is not the process's own (a simulated board outside a network
// namespace of its own) no receive socket and no send socket is made, one log line each, so no
// PTP message ever leaves on the host's network.
//
// Ownership: owns the stack adapter, its sockets and its two threads. At most one object exists
// at a time: the stack's static register callbacks reach the FPGA through it.
//
// Threads: the owner's schedule thread calls every operation but SetMacnicaLogLevel, which the
// data engine's event thread calls. "PtpControlThread" runs HandlePtp, "PtpSendThread" runs
// SendPtpReq and blocks inside the stack. The receive sockets are changed only while the
// receive thread is paused and outside its body (SetIpAddress and StopSynchronization wake its
// wait and wait for it), and the send socket only under its own lock, so neither thread ever
// uses a descriptor that is being closed.
//
// Errors: failures are logged and the unit carries on with what works: a receive socket that
// cannot be made is skipped (with none the threads stay paused), a send socket that cannot be
// made leaves frames unsent, stack setter failures are not retried. A message the stack refuses
// is logged at most once a second per refusal cause, with the number refused since (XP's clock):
// anyone on the link can send them.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <net/if.h>

#include "drivers/IMemAdapter.h"
#include "ptpkit/IMacnicaInterface.h"
#include "transport/PtpHal.h"
#include "xp/CDatagramMultiSocket.h"
#include "xp/CIpAddress.h"
#include "xp/CLogThrottle.h"
#include "xp/CMacAddress.h"
#include "xp/CSlice.h"
#include "xp/CThread.h"

namespace log4cpp
{
class Category;
}

class PtpControl
{
public:
    // The IEEE 1588 primary group, alternate groups 1 to 3 and the peer-delay group.
    static const char* const PTP_IP[5];
    // Event messages, general messages.
    static const uint32_t PTP_PORT[2];
    // Source 1's placeholder address until SetIpAddress gives the real one.
    static const char* const PTP_INTERFACE_IP;
    static constexpr size_t BUFFER_LENGTH = 500;
    static constexpr unsigned RECEIVE_WAIT_MS = 3000;
    static constexpr unsigned STACK_LOG_LEVEL = 5;
    static constexpr uint32_t PROTOCOL_CORE_BASE = 0x90A00;
    static constexpr uint32_t PORT_BLOCK_BASE = 0x90400;

    // Over the FPGA window (which must outlive the object), with the unit's stack.
    explicit PtpControl(IMemAdapter& fpga);
    // The same with the given stack (tests hand in a stand-in).
    PtpControl(IMemAdapter& fpga, std::shared_ptr<IMacnicaInterface> stack);
    virtual ~PtpControl();
    PtpControl(const PtpControl&) = delete;
    PtpControl& operator=(const PtpControl&) = delete;

    // Gives the stack its source address and rebuilds the receive sockets on the interface that
    // has `ip`; runs both threads when at least one socket was made.
    void SetIpAddress(const XP::CIpAddress& ip, const XP::CMacAddress& mac);
    // Starts the stack on FPGA port `port` and opens a send socket on `interfaceName`; the new
    // descriptor, or -1 (logged) with no new socket.
    [[nodiscard]] int StartSynchronization(const std::string& interfaceName, unsigned port);
    void StopSynchronization();
    void SetGrandMasterDomain(unsigned char domain);
    void SetPtpLogAnnounceInterval(signed char interval);
    // 0..7; larger values are ignored.
    void SetMacnicaLogLevel(unsigned level);
    // True when the stack's port is a locked slave.
    [[nodiscard]] bool GetPtpPresence();
    // The offset from the master; 0 and 0 when the stack has none.
    void GetSampleOffset(int* s, int* ns);
    // The stack clock's reading (TAI ns once locked); false when the stack has none.
    [[nodiscard]] bool GetStackTime(int64_t* ns);
    void SubscribeMasterCbFunc(IMacnicaInterface::MasterCbFunc_t callback, void* context);

    // Sends one whole Ethernet frame out of the send socket's interface: the bytes sent, or 0
    // when there is no send socket or the send fails (logged).
    [[nodiscard]] int Write(const XP::CSlice<unsigned char>& bytes);

    // The stack's register callbacks: forwarded to the PtpHal of the one object; -1 when none
    // exists.
    static int ReadReg(unsigned offset, unsigned* value);
    static int WriteReg(unsigned offset, unsigned value);
    static int ReadRegBlock(unsigned count, unsigned* offsets, unsigned* values);

private:
    static constexpr int TX_STAMP_WAIT_MS = 20;

    int CRawSocket(const std::string& interfaceName);
    // The kernel's software transmit stamp of the frame Write sent last, waited for up to
    // TX_STAMP_WAIT_MS; false when none came (the stack keeps its hand-out time then).
    [[nodiscard]] bool ReadTxStamp(struct timespec& sent);
    bool HandlePtp();
    bool SendPtpReq();
    // Pauses both threads and takes the receive lock once the receive body is out of its wait.
    std::unique_lock<std::mutex> HoldReceiver();
    void RemoveReceiveSockets();  // receive lock held
    void RunThreads();

    log4cpp::Category& m_Log;
    PtpHal m_Hal;
    std::shared_ptr<IMacnicaInterface> m_Stack;

    // Allocated once: the threads use them while the owner reconfigures.
    std::vector<uint8_t> m_ReceiveBuffer;  // receive thread only
    std::vector<uint8_t> m_SendBuffer;     // send thread only

    // Held by the receive body for its whole run, and by whoever changes the receive sockets.
    std::mutex m_ReceiveMutex;
    std::vector<int> m_ReceiveSockets;  // guarded by m_ReceiveMutex
    XP::CDatagramMultiSocket m_MultiSocket;
    int m_WakeFd = -1;         // eventfd that cuts the receive wait short
    // Receive thread only: the stack's refusals logged at most once a second per cause, since
    // a peer can send them as fast as the link carries.
    std::map<int, XP::CLogThrottle> m_RefusalLogs;

    std::atomic<bool> m_Presence{false};  // last state poll found the stack locked

    std::mutex m_SendMutex;  // guards the send socket and the interface request
    int m_SendSocket = -1;
    bool m_TxStamping = false;  // the send socket gives software transmit stamps
    uint32_t m_FramesSent = 0;  // on the send socket: the id of its next frame's stamp
    struct ifreq m_Request;  // its index is the destination of every frame sent

    XP::CThread m_ReceiveThread;
    XP::CThread m_SendThread;
};
