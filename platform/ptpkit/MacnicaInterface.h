#pragma once
// The adapter behind IMacnicaInterface: a software IEEE 1588 slave (PTPKIT::PtpPort) on a
// software clock (PTPKIT::PtpClock), for units whose PTP runs without the FPGA's time-stamping
// unit. Time stamps are read from the software clock: t2 when PtpRcvPkt is entered, t3 when
// PtpSndPkt hands out the Delay_Req; the kernel's stamps, when the caller has them
// (PtpRcvPktStamped, PtpSetTxTimestamp), are carried over to the software clock by their age
// on the real-time clock. The register callbacks are kept but never called; this
// stack serves one port and uses source 1 only (source 2 is kept).
//
// Defaults (SMPTE ST 2059-2) until the setters change them: domain 127, announce interval
// 2^-2 s, announce-receipt time-out of 3 intervals; Sync and Delay_Req intervals are the
// master's.
//
// Threads: one internal mutex guards the port, the clock's use and the settings; callers'
// threads are only blocked by it for the length of one message. The stack's own thread
// ("PtpStackThread", from PtpOpen to PtpClose) runs the announce-receipt time-outs and calls
// the master callback, outside the mutex, so a callback may call back into the stack.
// PtpClose (and the destructor, which closes) delivers the events still queued, then joins
// that thread; it must not be called from the callback.

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include <log4cpp/Category.hh>

#include "ptpkit/IMacnicaInterface.h"
#include "ptpkit/MasterRecord.h"
#include "ptpkit/PtpClock.h"
#include "ptpkit/PtpFrame.h"
#include "ptpkit/PtpPort.h"
#include "xp/CThread.h"

class MacnicaInterface : public IMacnicaInterface
{
public:
    // The size of the buffer PtpSndPkt writes into.
    static constexpr uint32_t kSendBufferLength = 500;
    // The stack's log category; SetLogLevel sets its priority, its classes' categories below
    // it inherit it unless the logging configuration gives them their own.
    static constexpr const char* kLogCategory = "qvl.ptpkit";

    MacnicaInterface();
    ~MacnicaInterface() override;
    MacnicaInterface(const MacnicaInterface&) = delete;
    MacnicaInterface& operator=(const MacnicaInterface&) = delete;

    int PtpInit(ReadRegFunc_t read, WriteRegFunc_t write, ReadRegBlockFunc_t readBlock,
                uint32_t protocolCoreBase, uint32_t portBlockBase) override;
    int GetPtpState() override;
    int SetLogLevel(MacnicaLogLevel_e level) override;
    int SetGrandMasterDomain(uint8_t domain) override;
    int SetPtpLogAnnounceInterval(int8_t logInterval) override;
    int SetPtpIpAddress(const uint8_t ip[4], const uint8_t mac[6]) override;
    int PtpOpen(ReadRegFunc_t read, WriteRegFunc_t write, ReadRegBlockFunc_t readBlock, const uint8_t mac1[6],
                const uint8_t ip1[4], const uint8_t mac2[6], const uint8_t ip2[4], uint8_t flags) override;
    int PtpStart(unsigned port) override;
    int PtpStop() override;
    int PtpClose() override;
    int PtpRcvPkt(const uint8_t* data, uint32_t length, uint32_t source, uint32_t srcIp) override;
    int PtpRcvPktStamped(const uint8_t* data, uint32_t length, uint32_t source, uint32_t srcIp,
                         const struct timespec& arrival) override;
    int PtpSndPkt(uint8_t* buffer, uint32_t* length, uint32_t* port) override;
    int PtpSetTxTimestamp(const struct timespec& sent) override;
    int GetPtpSampleOffset(int32_t* seconds, int32_t* nanoseconds) override;
    int GetPtpTime(int64_t* nanoseconds) override;
    int SetMacnicaMasterCbFunc(MasterCbFunc_t callback, void* context) override;

    // The record the callback receives for one of the stack's own.
    static MacnicPtpMasterInfo_t ToMasterInfo(const PTPKIT::MasterRecord& record);

private:
    struct Registers
    {
        ReadRegFunc_t read = nullptr;
        WriteRegFunc_t write = nullptr;
        ReadRegBlockFunc_t readBlock = nullptr;
        uint32_t protocolCoreBase = 0;
        uint32_t portBlockBase = 0;
    };

    // Reads of the real-time clock around the XP clock's that FromKernelStamp takes at most, and
    // the width of a pair it takes at once.
    static constexpr int kClockPairReads = 8;
    static constexpr int64_t kClockPairWidthNs = 500;

    // The software clock's reading at the moment a kernel stamp names; false, with the reading
    // of now, when the stamp is not usable.
    bool FromKernelStamp(const struct timespec& stamp, PTPKIT::PtpClock::Reading& reading) const;
    int Receive(const uint8_t* data, uint32_t length, uint32_t source, uint32_t srcIp,
                const PTPKIT::PtpClock::Reading& arrival);

    // The stack thread's body: one time-out check or one delivered event per call.
    bool StackStep();
    // Calls the callback for one event; the lock is released meanwhile.
    void Deliver(std::unique_lock<std::mutex>& lock, const PTPKIT::MasterEvent& event);
    static PTPKIT::FrameSource MakeSource(const uint8_t ip[4], const uint8_t mac[6]);

    log4cpp::Category& m_logger;
    PTPKIT::PtpClock m_clock;  // has its own lock; read without m_mutex for t2

    std::mutex m_mutex;  // guards every member below but the thread
    // Woken on every change the stack thread or a PtpSndPkt waits for: events, an earlier
    // time-out, a due Delay_Req, a stop or close.
    std::condition_variable m_cv;
    PTPKIT::PtpPort m_port;
    Registers m_registers;
    PTPKIT::FrameSource m_source1;
    PTPKIT::FrameSource m_source2;
    bool m_open = false;
    unsigned m_portIndex = 0;
    uint32_t m_generation = 0;  // bumped by every stop and close: PtpSndPkt calls give up
    bool m_closing = false;     // PtpClose waits for the stack thread to deliver and end
    bool m_threadEnded = false;
    uint16_t m_ipId = 0;
    MasterCbFunc_t m_callback = nullptr;
    void* m_context = nullptr;

    XP::CThread m_thread;
};
