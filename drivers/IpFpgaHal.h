#pragma once
// The IP packet engine: transmit channels and the receive destination table through two
// mailboxes, channel status, the unit's own addresses for mDNS and daisy-chain forwarding.
//
// Each mailbox transaction and each select-then-access pair holds the sequence lock of its
// select register (FpgaMemAdapter::SequenceLock) for its whole sequence: the engine is driven
// from several threads (stream rows, the Dante receive filter, the NMOS node, the status
// jobs), and an interleaved word would program another channel's address or read another
// channel's status. The selects: the transmit mailbox (strobe 0x90220); the transmit status
// port select (0x90210); the receive port select (0x90310), shared by the receive mailbox,
// the mDNS registers and the receive status; the receive channel select (0x92090), which the
// clock-recovery block's input activity shares; the forwarding control word (0x9020C),
// changed by read-modify-write.
//
// The Set operations return false only for an argument they refuse, with one error line;
// register writes themselves cannot fail, so every other call returns true.

#include <string>
#include <vector>

#include "drivers/IMemAdapter.h"
#include "formats/NetworkTypes.h"
#include "formats/UnitTypes.h"
#include "xp/CIpAddress.h"
#include "xp/CMacAddress.h"

namespace log4cpp
{
class Category;
}

class IpFpgaHal
{
public:
    enum RtpChannelType_e : int
    {
        RTP_CHANNEL_TYPE_VIDEO = 0,
        RTP_CHANNEL_TYPE_AUDIO = 1,
        RTP_CHANNEL_TYPE_DATA = 2,
    };

    explicit IpFpgaHal(IMemAdapter& adapter);

    [[nodiscard]] bool SetTxCpuRegister(unsigned word0, unsigned word1, unsigned word2);
    [[nodiscard]] bool SetTxDestinationIp(NetworkConnector_e nic, unsigned channel, const XP::CIpAddress& ip,
                                          unsigned vlanId);
    [[nodiscard]] bool SetTxDestinationPortAndMac(NetworkConnector_e nic, unsigned channel,
                                                  unsigned short port, const XP::CMacAddress& mac);
    [[nodiscard]] bool SetTxSourceIp(NetworkConnector_e nic, unsigned channel, const XP::CIpAddress& ip,
                                     unsigned ipVersion, unsigned tos);
    [[nodiscard]] bool SetTxSourcePortAndMac(NetworkConnector_e nic, unsigned channel, unsigned short port,
                                             const XP::CMacAddress& mac);
    [[nodiscard]] bool SetTxRtpSsrc(RtpChannelType_e type, unsigned ssrc);
    [[nodiscard]] bool SetTxRtpMaxBitrate(unsigned firstBps, unsigned secondBps);
    // 1 connected, 2 not connected.
    unsigned GetTxConnectionStatus(NetworkConnector_e nic, unsigned channel);

    [[nodiscard]] bool SetRxCpuRegister(unsigned cpu, unsigned control, unsigned word2, unsigned ipHigh,
                                        unsigned ipLowAndPort);
    [[nodiscard]] bool SetRxDestinationIpAndPort(NetworkConnector_e nic, Enable_e enable, unsigned cpu,
                                                 unsigned channel, unsigned kind, unsigned destFilter,
                                                 const XP::CIpAddress& ip, unsigned short port,
                                                 unsigned path);
    [[nodiscard]] bool SetRxPort(NetworkConnector_e nic);
    unsigned GetRxConnectionStatus(NetworkConnector_e nic, unsigned channel);
    // 0 no information, 1 unchanged, 2 changed since the last call.
    unsigned GetRxContinuityStatus(unsigned channel);

    [[nodiscard]] bool SetMdnsLocalIp(unsigned portIndex, const XP::CIpAddress& ip);
    [[nodiscard]] bool SetMdnsLocalMac(unsigned portIndex, const XP::CMacAddress& mac);

    [[nodiscard]] bool SetForwardControlEnable(Enable_e enable);
    [[nodiscard]] bool SetForwardControlNics(NetworkConnector_e base, NetworkConnector_e bridged);
    [[nodiscard]] bool SetForwardControlMode(TrafficForwardMode_e mode);
    [[nodiscard]] bool SetForwardControlRemoveLocalMac();

    unsigned GetTranslatePortValue(NetworkConnector_e nic);
    unsigned GetTxPortValue(NetworkConnector_e nic);

private:
    // The receive mailbox transaction; the caller holds the receive-side lock.
    void RxMailbox(unsigned cpu, unsigned control, unsigned word2, unsigned ipHigh, unsigned ipLowAndPort);
    unsigned TxItem(NetworkConnector_e nic, unsigned channel, unsigned item);

    std::vector<unsigned> m_ContinuityCounts;  // guarded by the receive channel select's sequence lock
    log4cpp::Category& m_Log;
    IMemAdapter& m_Adapter;
};
