#pragma once
// The PTP stack kit's interface: an IEEE 1588-2008 slave with the SMPTE ST 2059-2 profile that
// its user feeds with the PTP messages it receives and asks for the frames to send. The user
// owns the sockets; the stack owns the protocol, the time stamps and its clock.
//
// Order of use: PtpInit, PtpOpen, then any number of PtpStart / PtpStop rounds (the setters
// may come at any time), PtpClose. Before PtpOpen and after PtpClose the stack is closed.
//
// Results: 0 on success; setters give a negative value on failure; PtpRcvPkt and PtpSndPkt a
// non-zero one.
//
// Thread rules: every operation may be called from any thread. PtpSndPkt blocks its caller;
// the master callback runs on the stack's own thread, never inside a call of the user's.

#include <time.h>

#include <cstdint>

class IMacnicaInterface
{
public:
    // Register access of the FPGA time-stamping unit: offsets include the base given to
    // PtpInit; each result is 0.
    using ReadRegFunc_t = int (*)(unsigned offset, unsigned* value);
    using WriteRegFunc_t = int (*)(unsigned offset, unsigned value);
    using ReadRegBlockFunc_t = int (*)(unsigned count, unsigned* offsets, unsigned* values);

    // The stack's own log, most to least severe: a level shows its messages and all more
    // severe ones. 8 and above act as MACNICA_LOG_CRIT (the fixed type makes them valid values).
    enum MacnicaLogLevel_e : unsigned
    {
        MACNICA_LOG_EMERG = 0,
        MACNICA_LOG_ALERT = 1,
        MACNICA_LOG_CRIT = 2,
        MACNICA_LOG_ERR = 3,
        MACNICA_LOG_WARNING = 4,
        MACNICA_LOG_NOTICE = 5,
        MACNICA_LOG_INFO = 6,
        MACNICA_LOG_DEBUG = 7,
    };

    enum MacnicaPtpMasterEventType_e
    {
        MACNICA_PTP_MASTER_NEW = 0,      // first qualified
        MACNICA_PTP_MASTER_GONE = 1,     // announce-receipt time-out, domain change or stop
        MACNICA_PTP_MASTER_CHANGED = 2,  // its announced data, or whether it is followed, changed
    };

    // Kernel time stamps older than this when handed in are not believed.
    static constexpr int64_t kMaxStampAgeNs = 10000000000LL;

    // GetPtpState results.
    enum PtpState_e
    {
        PTP_STATE_CLOSED = 0,
        PTP_STATE_NOT_SLAVE = 2,
        PTP_STATE_SLAVE = 3,
    };

    // A master as the stack reports it.
    struct MacnicPtpMasterInfo_t
    {
        uint8_t domainNumber;
        uint32_t srcIpAddress;   // host byte order
        uint64_t srcMacAddress;  // 48 bits, the first octet most significant; 0 when unknown
        uint8_t priority1;
        uint8_t priority2;
        uint64_t clockIdentity;  // the grandmaster's, its first octet most significant
        uint32_t clockClass;
        uint8_t clockAccuracy;
        uint32_t timeSource;
        uint8_t isSyncMaster;  // 1 for the master the stack follows
    };

    // Runs on the stack's thread with the context given to SetMacnicaMasterCbFunc.
    using MasterCbFunc_t = void (*)(void* context, MacnicPtpMasterInfo_t& info,
                                    MacnicaPtpMasterEventType_e event);

    virtual ~IMacnicaInterface() = default;

    // Keeps the register callbacks and the bases of the protocol core and the port block.
    virtual int PtpInit(ReadRegFunc_t read, WriteRegFunc_t write, ReadRegBlockFunc_t readBlock,
                        uint32_t protocolCoreBase, uint32_t portBlockBase) = 0;
    // PTP_STATE_SLAVE while the port follows a master and its clock is locked to it,
    // PTP_STATE_NOT_SLAVE while open in any other state, PTP_STATE_CLOSED when closed.
    virtual int GetPtpState() = 0;
    virtual int SetLogLevel(MacnicaLogLevel_e level) = 0;
    virtual int SetGrandMasterDomain(uint8_t domain) = 0;
    virtual int SetPtpLogAnnounceInterval(int8_t logInterval) = 0;
    // Source 1's address, first octet first: the source of frames made afterwards.
    virtual int SetPtpIpAddress(const uint8_t ip[4], const uint8_t mac[6]) = 0;
    // Opens the stack with the register callbacks and its two sources (MAC and IPv4 each);
    // flags must be 0.
    virtual int PtpOpen(ReadRegFunc_t read, WriteRegFunc_t write, ReadRegBlockFunc_t readBlock,
                        const uint8_t mac1[6], const uint8_t ip1[4], const uint8_t mac2[6],
                        const uint8_t ip2[4], uint8_t flags) = 0;
    // Starts the port on FPGA PTP port 0, 1 or 2 (eth0, eth1, eth2).
    virtual int PtpStart(unsigned port) = 0;
    virtual int PtpStop() = 0;
    virtual int PtpClose() = 0;
    // One received PTP message (the UDP payload) from source 0 (source 1 of PtpOpen), sent
    // from srcIp (host byte order). 0 when taken.
    virtual int PtpRcvPkt(const uint8_t* data, uint32_t length, uint32_t source, uint32_t srcIp) = 0;
    // The same, with the kernel's time stamp of its arrival (CLOCK_REALTIME, as SO_TIMESTAMPNS
    // gives it): the stack takes that as the message's receive time instead of the moment of
    // the call, so the time the caller's thread took to wake does not reach the offset. A stamp
    // of {0, 0}, one in the future or one older than kMaxStampAgeNs counts as the call's moment.
    virtual int PtpRcvPktStamped(const uint8_t* data, uint32_t length, uint32_t source, uint32_t srcIp,
                                 const struct timespec& arrival) = 0;
    // Waits until the stack has a frame to send, then writes the whole Ethernet frame into
    // buffer (at least 500 bytes), its length into *length and the port it is for into *port;
    // non-zero, writing nothing, when the stack stops or closes or the calling XP thread is
    // cancelled meanwhile.
    virtual int PtpSndPkt(uint8_t* buffer, uint32_t* length, uint32_t* port) = 0;
    // The kernel's transmit time stamp (CLOCK_REALTIME, SO_TIMESTAMPING software) of the frame
    // PtpSndPkt handed out last, given before the next PtpSndPkt: it replaces the hand-out time
    // as that Delay_Req's send time, also when its Delay_Resp came first (the path delay is
    // then measured again). 0 when taken; non-zero when there is no such Delay_Req, it has its
    // stamp already, or the stamp is not usable (as above).
    virtual int PtpSetTxTimestamp(const struct timespec& sent) = 0;
    // The last measured offset from the master (positive: the stack's clock is ahead), in
    // seconds and nanoseconds of one sign; non-zero, with both 0, when there is none.
    virtual int GetPtpSampleOffset(int32_t* seconds, int32_t* nanoseconds) = 0;
    // The stack's clock: nanoseconds since the PTP epoch (TAI) once it follows a master, its
    // free-running reading before. Non-zero, with 0 written, while the stack is closed.
    virtual int GetPtpTime(int64_t* nanoseconds) = 0;
    // The master callback, called only while both it and the context are set.
    virtual int SetMacnicaMasterCbFunc(MasterCbFunc_t callback, void* context) = 0;
};
