#pragma once
// A stand-in for the PTP stack that records what its user asks of it and answers as the test
// says: the state and offset it reports, whether it takes received messages, the frames it
// hands out to send. Master events are played with Announce, on a thread of their own as the
// stack's thread would deliver them.
//
// Every operation may be called from any thread. PtpSndPkt blocks until a frame is queued, the
// stack stops or closes, or the calling XP thread is cancelled.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "ptpkit/IMacnicaInterface.h"

class FakePtpStack : public IMacnicaInterface
{
public:
    // Calls as text, in order: "PtpStart 0", "PtpStop", "SetGrandMasterDomain 127",
    // "SetPtpLogAnnounceInterval -2", "SetPtpIpAddress 10.0.0.1 02:00:00:00:00:01",
    // "SetLogLevel 5", "PtpInit 0x90a00 0x90400", "PtpOpen 10.0.0.71 192.168.111.80 0", "PtpClose".
    // The status and packet calls are counted, not recorded.
    std::vector<std::string> Calls() const;
    void ClearCalls();

    void SetState(int state);
    void SetOffset(int32_t seconds, int32_t nanoseconds);
    // What the stack's clock reads ahead of the XP clock.
    void SetClockOffset(int64_t nanoseconds);
    // What PtpRcvPkt answers from now on.
    void SetReceiveResult(int result);
    void QueueFrame(const std::vector<uint8_t>& frame);

    size_t StateReads() const;
    size_t Received() const;  // through either receive call
    // Of those, the ones that came with a kernel time stamp; and the transmit stamps given.
    size_t StampedReceived() const;
    size_t TxStamps() const;
    size_t SendCalls() const;
    // The register callbacks PtpInit was given.
    ReadRegFunc_t Read() const;
    WriteRegFunc_t Write() const;
    ReadRegBlockFunc_t ReadBlock() const;

    // Calls the master callback with the record and kind, on a new thread, and waits for it.
    void Announce(const MacnicPtpMasterInfo_t& info, MacnicaPtpMasterEventType_e kind);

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
    // The XP clock plus the offset SetClockOffset gave (0 at first).
    int GetPtpTime(int64_t* nanoseconds) override;
    int SetMacnicaMasterCbFunc(MasterCbFunc_t callback, void* context) override;

private:
    void Record(const std::string& call);

    mutable std::mutex m_Mutex;  // guards everything below
    std::condition_variable m_Cv;
    std::vector<std::string> m_Calls;
    int m_State = PTP_STATE_NOT_SLAVE;
    int32_t m_Seconds = 0;
    int32_t m_Nanoseconds = 0;
    int64_t m_ClockOffsetNs = 0;
    int m_ReceiveResult = 0;
    std::deque<std::vector<uint8_t>> m_Frames;
    uint32_t m_Generation = 0;
    size_t m_StateReads = 0;
    size_t m_Received = 0;
    size_t m_StampedReceived = 0;
    size_t m_TxStamps = 0;
    size_t m_SendCalls = 0;
    ReadRegFunc_t m_Read = nullptr;
    WriteRegFunc_t m_Write = nullptr;
    ReadRegBlockFunc_t m_ReadBlock = nullptr;
    MasterCbFunc_t m_Callback = nullptr;
    void* m_Context = nullptr;
};
