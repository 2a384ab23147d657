/*
 * Turns connectors, addresses, ports and rates into register words for the FPGA's IP engine and
 * writes them through the adapter given at construction. A transmit setting becomes a three-word
 * item that SetTxCpuRegister strobes in; a receive entry becomes five words that RxMailbox strobes
 * in while its caller holds the lock. Connector translation and word packing are done before a
 * sequence lock is taken, so the locked part is little more than the register accesses themselves.
 * The one reading remembered between calls is the last continuity count of each receive channel,
 * which makes GetRxContinuityStatus answer relative to the call before it.
 */
#include "drivers/IpFpgaHal.h"

#include <cstdint>

#include <log4cpp/Category.hh>

#include "drivers/FpgaMemAdapter.h"

namespace
{
// The addresses work in groups: word registers are loaded first and then taken over by a pulse on
// their strobe, while a status register answers for the port and channel last written to its
// selects.
constexpr unsigned REG_FORWARD_CONTROL = 0x9020C;
constexpr unsigned REG_TX_STATUS_PORT = 0x90210;
constexpr unsigned REG_TX_STROBE = 0x90220;
constexpr unsigned REG_TX_WORD0 = 0x90224;
constexpr unsigned REG_TX_WORD1 = 0x90228;
constexpr unsigned REG_TX_WORD2 = 0x9022C;
constexpr unsigned REG_TX_STATUS_CHANNEL = 0x90274;
constexpr unsigned REG_TX_STATUS = 0x90278;
constexpr unsigned REG_RX_PORT = 0x90310;
constexpr unsigned REG_MDNS_MAC_STROBE = 0x9031C;
constexpr unsigned REG_MDNS_MAC_HIGH = 0x90320;
constexpr unsigned REG_MDNS_MAC_LOW = 0x90324;
constexpr unsigned REG_MDNS_IP_STROBE = 0x90330;
constexpr unsigned REG_MDNS_IP = 0x90334;
constexpr unsigned REG_RX_STROBE = 0x90340;
constexpr unsigned REG_RX_WORD0 = 0x90344;
constexpr unsigned REG_RX_WORD1 = 0x90348;
constexpr unsigned REG_RX_WORD2 = 0x9034C;
constexpr unsigned REG_RX_WORD3 = 0x90350;
constexpr unsigned REG_RX_WORD4 = 0x90354;
constexpr unsigned REG_RX_STATUS_CHANNEL = 0x90374;
constexpr unsigned REG_RX_STATUS = 0x90378;
constexpr unsigned REG_SSRC_VIDEO = 0x91214;
constexpr unsigned REG_PACING_VIDEO = 0x91250;
constexpr unsigned REG_PACKET_LENGTH = 0x91254;
constexpr unsigned REG_SSRC_AUDIO = 0x91314;
constexpr unsigned REG_SSRC_DATA = 0x9150C;
constexpr unsigned REG_PACING_SECOND = 0x91628;
constexpr unsigned REG_CONTINUITY_3 = 0x91E44;
constexpr unsigned REG_CONTINUITY_4 = 0x91EEC;
constexpr unsigned IP_REG_RX_CHANNEL_SELECT = 0x92090;
constexpr unsigned REG_CONTINUITY = 0x920A8;

// Fields of REG_FORWARD_CONTROL. The low byte of the same register holds the two port indexes that
// SetForwardControlNics writes, so each setter has to leave the others' bits as it found them.
constexpr unsigned FORWARD_ENABLE = 1U << 31;
constexpr unsigned FORWARD_REMOVE_LOCAL_MAC = 1U << 30;
constexpr unsigned FORWARD_MODE_MASK = 3U << 28;

// Item numbers within one transmit channel. TxItem puts them in bits 3 and 4 of the mailbox's
// first word, so they have to stay within 0 to 3.
constexpr unsigned ITEM_DEST_IP = 0;
constexpr unsigned ITEM_DEST_PORT_MAC = 1;
constexpr unsigned ITEM_SRC_IP = 2;
constexpr unsigned ITEM_SRC_PORT_MAC = 3;

constexpr unsigned PACING_CLOCK_HZ = 200000000;
constexpr unsigned PACKET_LENGTH_CODE = 172;  // 172 units of 8 bytes: 1376-byte packets
// The same packet in bits: 172 x 8 bytes = 1376 bytes, x 8 = 11008. It has to change together with
// PACKET_LENGTH_CODE, or the pacing is worked out for the wrong packet size.
constexpr unsigned PACKET_BITS = 11008;
// Compared with the whole register word, before any count is cut out of it.
constexpr unsigned CONTINUITY_NO_VALUE = 0xDEADBEEF;
// Size of m_ContinuityCounts and the bound that keeps GetRxContinuityStatus inside it.
constexpr unsigned RX_CHANNELS = 8;

// Word 1 and word 2 of a port-and-MAC item: MAC bytes 0..3, then bytes 4..5 over the port.
unsigned MacHighWord(const XP::CMacAddress& mac)
{
    // Each byte is widened to unsigned before its shift; promoted to int instead, a first byte of
    // 0x80 or more would be shifted into the sign bit.
    return static_cast<unsigned>(mac[0]) << 24 | static_cast<unsigned>(mac[1]) << 16 |
           static_cast<unsigned>(mac[2]) << 8 | mac[3];
}

unsigned MacLowWordWithPort(const XP::CMacAddress& mac, unsigned short port)
{
    // MAC 00:11:22:33:44:55 with port 5004 (0x138C) gives 0x00112233 from MacHighWord and
    // 0x4455138C here.
    return static_cast<unsigned>(mac[4]) << 24 | static_cast<unsigned>(mac[5]) << 16 | port;
}
}  // namespace

// Construction already reads and writes the forwarding control word, so the adapter has to be
// usable by then.
IpFpgaHal::IpFpgaHal(IMemAdapter& adapter)
    : m_Log(log4cpp::Category::getInstance("quorvale.ipfpgahal")), m_Adapter(adapter)
{
    // A plain register read-modify-write: always true.
    static_cast<void>(SetForwardControlRemoveLocalMac());
    // Starting from zero means that a channel whose first reading is not zero is reported as
    // changed on the first call.
    m_ContinuityCounts.assign(RX_CHANNELS, 0);
}

// Zero-based port index for the select registers and the forwarding word. NONE and INVALID are
// logged and yield 0, the same index as connector 1, so the result alone does not show that the
// connector was refused.
unsigned IpFpgaHal::GetTranslatePortValue(NetworkConnector_e nic)
{
    switch (nic)
    {
        case NETWORK_CONNECTOR_1:
            return 0;
        case NETWORK_CONNECTOR_2:
            return 1;
        case NETWORK_CONNECTOR_3:
            return 2;
        case NETWORK_CONNECTOR_NONE:
        case NETWORK_CONNECTOR_INVALID:
            m_Log.error("%s(): invalid nic %d", __func__, static_cast<int>(nic));
            return 0;
        default:
            return 0;
    }
}

// The same port numbering as GetTranslatePortValue, but already shifted to bits 5 and 6, where the
// transmit item word expects it: connector 3 has index 2, and 2 << 5 is 0x40.
unsigned IpFpgaHal::GetTxPortValue(NetworkConnector_e nic)
{
    switch (nic)
    {
        case NETWORK_CONNECTOR_1:
            return 0x00;
        case NETWORK_CONNECTOR_2:
            return 0x20;
        case NETWORK_CONNECTOR_3:
            return 0x40;
        case NETWORK_CONNECTOR_NONE:
        case NETWORK_CONNECTOR_INVALID:
            m_Log.error("%s(): invalid nic %d", __func__, static_cast<int>(nic));
            return 0x00;
        default:
            return 0x00;
    }
}

// Packs port, item and channel into the mailbox's first word. Connector 2, channel 3 and
// ITEM_SRC_IP give 0x20 | 3 | 2 << 3 = 0x33. The channel is cut to three bits so that it cannot
// spill into the item field; channel 8 therefore addresses channel 0.
unsigned IpFpgaHal::TxItem(NetworkConnector_e nic, unsigned channel, unsigned item)
{
    return GetTxPortValue(nic) | (channel & 7U) | item << 3;
}

// The transmit transaction that the four address setters end in. word0 says which port, channel
// and item is meant, the other two carry the value.
bool IpFpgaHal::SetTxCpuRegister(unsigned word0, unsigned word1, unsigned word2)
{
    XP::CMutex::CLock lock(FpgaMemAdapter::SequenceLock(REG_TX_STROBE));
    m_Adapter.Write(REG_TX_WORD0, word0);
    m_Adapter.Write(REG_TX_WORD1, word1);
    m_Adapter.Write(REG_TX_WORD2, word2);
    // The strobe comes after the three words and returns to 0, so that the next transaction can
    // raise it again. Strobing earlier would hand over words left from the previous item.
    m_Adapter.Write(REG_TX_STROBE, 1);
    m_Adapter.Write(REG_TX_STROBE, 0);
    return true;
}

bool IpFpgaHal::SetTxDestinationIp(NetworkConnector_e nic, unsigned channel, const XP::CIpAddress& ip,
                                   unsigned vlanId)
{
    m_Log.debug("%s() nic %d, channel %u, dst ip %s vlanId %u", __func__, static_cast<int>(nic), channel,
                ip.GetIp().c_str(), vlanId);
    // An 802.1Q tag: 0x8100 in the upper half and the 12-bit VLAN id below it, with the priority
    // bits left 0. VLAN 100 gives 0x81000064; id 0 means untagged and sends a zero word.
    const unsigned vlanTag = vlanId == 0 ? 0U : (0x81000000U | (vlanId & 0xFFFU));
    return SetTxCpuRegister(TxItem(nic, channel, ITEM_DEST_IP), vlanTag, ip.GetIpInt());
}

bool IpFpgaHal::SetTxDestinationPortAndMac(NetworkConnector_e nic, unsigned channel, unsigned short port,
                                           const XP::CMacAddress& mac)
{
    m_Log.debug("%s() nic %d, channel %u, dst port %u dst mac %s", __func__, static_cast<int>(nic), channel,
                static_cast<unsigned>(port), mac.ToString(true).c_str());
    return SetTxCpuRegister(TxItem(nic, channel, ITEM_DEST_PORT_MAC), MacHighWord(mac),
                            MacLowWordWithPort(mac, port));
}

bool IpFpgaHal::SetTxSourceIp(NetworkConnector_e nic, unsigned channel, const XP::CIpAddress& ip,
                              unsigned ipVersion, unsigned tos)
{
    m_Log.debug("%s() nic %d, channel %u, src ip %s", __func__, static_cast<int>(nic), channel,
                ip.GetIp().c_str());
    // The IP version sits in the top four bits and the type of service in the lowest eight:
    // version 4 with 0xB8 gives 0x400000B8.
    return SetTxCpuRegister(TxItem(nic, channel, ITEM_SRC_IP), ipVersion << 28 | (tos & 0xFFU),
                            ip.GetIpInt());
}

bool IpFpgaHal::SetTxSourcePortAndMac(NetworkConnector_e nic, unsigned channel, unsigned short port,
                                      const XP::CMacAddress& mac)
{
    m_Log.debug("%s() nic %d, channel %u, src port %u", __func__, static_cast<int>(nic), channel,
                static_cast<unsigned>(port));
    return SetTxCpuRegister(TxItem(nic, channel, ITEM_SRC_PORT_MAC), MacHighWord(mac),
                            MacLowWordWithPort(mac, port));
}

// Each stream type has an SSRC register of its own, so one write does it, with no select to set
// and no sequence lock to take.
bool IpFpgaHal::SetTxRtpSsrc(RtpChannelType_e type, unsigned ssrc)
{
    switch (type)
    {
        case RTP_CHANNEL_TYPE_VIDEO:
            m_Log.debug("%s() video ssrc 0x%x", __func__, ssrc);
            m_Adapter.Write(REG_SSRC_VIDEO, ssrc);
            break;
        case RTP_CHANNEL_TYPE_AUDIO:
            m_Log.debug("%s() audio ssrc 0x%x", __func__, ssrc);
            m_Adapter.Write(REG_SSRC_AUDIO, ssrc);
            break;
        case RTP_CHANNEL_TYPE_DATA:
            m_Log.debug("%s() data ssrc 0x%x", __func__, ssrc);
            m_Adapter.Write(REG_SSRC_DATA, ssrc);
            break;
        default:
            break;
    }
    return true;
}

bool IpFpgaHal::SetTxRtpMaxBitrate(unsigned firstBps, unsigned secondBps)
{
    m_Log.debug("%s() %ubps %ubps", __func__, firstBps, secondBps);
    // Paced against the engine's 200 MHz clock: clocks between two packets, and between two
    // 64-bit words of the second path.
    m_Adapter.Write(REG_PACKET_LENGTH, PACKET_LENGTH_CODE);
    // Integer division, so a rate below 11008 bit/s counts as 0 packets and the pacing register
    // gets 0 instead of a division by zero. 110080000 bit/s gives 10000 packets a second, hence
    // 200000000 / 10000 = 20000 clocks from one packet to the next.
    const unsigned packets = firstBps / PACKET_BITS;
    m_Adapter.Write(REG_PACING_VIDEO, packets == 0 ? 0U : PACING_CLOCK_HZ / packets);
    // The same calculation per 64-bit word: 64000000 bit/s is 1000000 words a second, so 200
    // clocks each, and a rate below 64 bit/s writes 0.
    const unsigned words = secondBps / 64;
    m_Adapter.Write(REG_PACING_SECOND, words == 0 ? 0U : PACING_CLOCK_HZ / words);
    return true;
}

// Port and channel selects and the status read stay under one lock, because the status belongs to
// whatever was selected last. Bit 31 of the status word is the connected flag.
unsigned IpFpgaHal::GetTxConnectionStatus(NetworkConnector_e nic, unsigned channel)
{
    const unsigned portIndex = GetTranslatePortValue(nic);
    XP::CMutex::CLock lock(FpgaMemAdapter::SequenceLock(REG_TX_STATUS_PORT));
    m_Adapter.Write(REG_TX_STATUS_PORT, portIndex);
    m_Adapter.Write(REG_TX_STATUS_CHANNEL, channel);
    return (m_Adapter.Read(REG_TX_STATUS) & 0x80000000U) ? 1U : 2U;
}

// Takes no lock itself, so that SetRxDestinationIpAndPort can include its port select in the same
// locked sequence. The five words have to be in place before the strobe goes to 1.
void IpFpgaHal::RxMailbox(unsigned cpu, unsigned control, unsigned word2, unsigned ipHigh,
                          unsigned ipLowAndPort)
{
    m_Adapter.Write(REG_RX_WORD0, cpu);
    m_Adapter.Write(REG_RX_WORD1, control);
    m_Adapter.Write(REG_RX_WORD2, word2);
    m_Adapter.Write(REG_RX_WORD3, ipHigh);
    m_Adapter.Write(REG_RX_WORD4, ipLowAndPort);
    m_Adapter.Write(REG_RX_STROBE, 1);
    m_Adapter.Write(REG_RX_STROBE, 0);
}

// Raw form of the receive transaction. It does not write the port select, so the entry goes to the
// port selected last; SetRxPort is the call that sets it.
bool IpFpgaHal::SetRxCpuRegister(unsigned cpu, unsigned control, unsigned word2, unsigned ipHigh,
                                 unsigned ipLowAndPort)
{
    XP::CMutex::CLock lock(FpgaMemAdapter::SequenceLock(REG_RX_PORT));
    RxMailbox(cpu, control, word2, ipHigh, ipLowAndPort);
    return true;
}

bool IpFpgaHal::SetRxDestinationIpAndPort(NetworkConnector_e nic, Enable_e enable, unsigned cpu,
                                          unsigned channel, unsigned kind, unsigned destFilter,
                                          const XP::CIpAddress& ip, unsigned short port, unsigned path)
{
    const std::string ipText = ip.GetIp();
    m_Log.debug("%s() nic %d, enable %u, cpu %u, channel %u, dst ip %s, dst port %u", __func__,
                static_cast<int>(nic), static_cast<unsigned>(enable), cpu, channel, ipText.c_str(),
                static_cast<unsigned>(port));
    const unsigned portIndex = GetTranslatePortValue(nic);
    // Enable in bit 31, channel from bit 12, kind in bits 8 to 11, destFilter in 4 to 7, path in 0
    // to 3. Nothing is masked, so kind, destFilter and path must each fit four bits. Enabled,
    // channel 2, kind 1, filter 3 and path 0 give 0x80002130.
    const unsigned control = static_cast<unsigned>(enable == ENABLE_ENABLED) << 31 | channel << 12 |
                             kind << 8 | destFilter << 4 | path;
    const unsigned address = ip.GetIpInt();
    // The address straddles two words: 0xEF010203 with port 5004 (0x138C) becomes 0xEF01 here and
    // 0x0203138C in the next word.
    const unsigned ipHigh = address >> 16;
    const unsigned ipLowAndPort = (address & 0xFFFFU) << 16 | port;
    m_Log.debug("%s() addr %02x chan %02x: %08x %08x %08x %08x %s:%u", __func__, cpu, channel, control, 0U,
                ipHigh, ipLowAndPort, ipText.c_str(), static_cast<unsigned>(port));
    // The port select is part of the transaction: another thread's select between it and
    // the strobe would file the entry under the wrong port.
    XP::CMutex::CLock lock(FpgaMemAdapter::SequenceLock(REG_RX_PORT));
    m_Adapter.Write(REG_RX_PORT, portIndex);
    RxMailbox(cpu, control, 0, ipHigh, ipLowAndPort);
    return true;
}

// Leaves the port selected for a later SetRxCpuRegister. Any other method that writes this select,
// including the status read and the mDNS setters, replaces the choice.
bool IpFpgaHal::SetRxPort(NetworkConnector_e nic)
{
    const unsigned portIndex = GetTranslatePortValue(nic);
    XP::CMutex::CLock lock(FpgaMemAdapter::SequenceLock(REG_RX_PORT));
    m_Adapter.Write(REG_RX_PORT, portIndex);
    return true;
}

// Receive counterpart of GetTxConnectionStatus, with the same bit 31 test. Its port select is the
// one the receive mailbox uses, so it takes that mailbox's lock.
unsigned IpFpgaHal::GetRxConnectionStatus(NetworkConnector_e nic, unsigned channel)
{
    const unsigned portIndex = GetTranslatePortValue(nic);
    XP::CMutex::CLock lock(FpgaMemAdapter::SequenceLock(REG_RX_PORT));
    m_Adapter.Write(REG_RX_PORT, portIndex);
    m_Adapter.Write(REG_RX_STATUS_CHANNEL, channel);
    return (m_Adapter.Read(REG_RX_STATUS) & 0x80000000U) ? 1U : 2U;
}

unsigned IpFpgaHal::GetRxContinuityStatus(unsigned channel)
{
    // Taken for channels 3 and 4 as well, which need no select, because the lock also guards the
    // stored counts.
    XP::CMutex::CLock lock(FpgaMemAdapter::SequenceLock(IP_REG_RX_CHANNEL_SELECT));
    unsigned raw = 0;
    unsigned count = 0;
    // Channels 3 and 4 have their own registers with a four-bit count, at bits 8 to 11 and bits 0
    // to 3. The remaining channels share one register behind the channel select and use its whole
    // word as the count.
    if (channel == 3)
    {
        raw = m_Adapter.Read(REG_CONTINUITY_3);
        count = (raw >> 8) & 0xFU;
    }
    else if (channel == 4)
    {
        raw = m_Adapter.Read(REG_CONTINUITY_4);
        count = raw & 0xFU;
    }
    else
    {
        // Refused before the select is written and before the channel is used as an index.
        if (channel >= RX_CHANNELS)
        {
            return 0;
        }
        m_Adapter.Write(IP_REG_RX_CHANNEL_SELECT, channel);
        raw = count = m_Adapter.Read(REG_CONTINUITY);
    }
    // The test needs the raw word: cut to four bits, the marker would pass for a count of 14 on
    // channel 3 or 15 on channel 4. Returning here keeps the stored count, so the next real
    // reading is compared with the last real one.
    if (raw == CONTINUITY_NO_VALUE)
    {
        return 0;
    }
    // Only equality is checked, so a count that has come round to the same value between two calls
    // reads as unchanged.
    const unsigned previous = m_ContinuityCounts[channel];
    m_ContinuityCounts[channel] = count;
    return count == previous ? 1U : 2U;
}

// Takes a port index, not a connector. The port select written here is the receive one, which is
// why the receive lock covers the address and its strobe.
bool IpFpgaHal::SetMdnsLocalIp(unsigned portIndex, const XP::CIpAddress& ip)
{
    const unsigned address = ip.GetIpInt();
    m_Log.debug("%s() destIp %s data1 %u", __func__, ip.GetIp().c_str(), address);
    XP::CMutex::CLock lock(FpgaMemAdapter::SequenceLock(REG_RX_PORT));
    m_Adapter.Write(REG_RX_PORT, portIndex);
    m_Adapter.Write(REG_MDNS_IP, address);
    m_Adapter.Write(REG_MDNS_IP_STROBE, 1);
    m_Adapter.Write(REG_MDNS_IP_STROBE, 0);
    return true;
}

bool IpFpgaHal::SetMdnsLocalMac(unsigned portIndex, const XP::CMacAddress& mac)
{
    const uint64_t number = mac.GetMacInt();
    // The MAC is split into two 24-bit halves here, unlike the 32 and 16 bits of the transmit
    // items: 0x001122334455 becomes 0x001122 and 0x334455.
    const unsigned high = static_cast<unsigned>((number >> 24) & 0xFFFFFFU);
    const unsigned low = static_cast<unsigned>(number & 0xFFFFFFU);
    m_Log.debug("%s() mac %s dataH %u dataL %u", __func__, mac.ToString(true).c_str(), high, low);
    XP::CMutex::CLock lock(FpgaMemAdapter::SequenceLock(REG_RX_PORT));
    m_Adapter.Write(REG_RX_PORT, portIndex);
    m_Adapter.Write(REG_MDNS_MAC_HIGH, high);
    m_Adapter.Write(REG_MDNS_MAC_LOW, low);
    m_Adapter.Write(REG_MDNS_MAC_STROBE, 1);
    m_Adapter.Write(REG_MDNS_MAC_STROBE, 0);
    return true;
}

// Read, change and write back under one lock; otherwise two setters working on different fields of
// this word could undo each other's change.
bool IpFpgaHal::SetForwardControlEnable(Enable_e enable)
{
    XP::CMutex::CLock lock(FpgaMemAdapter::SequenceLock(REG_FORWARD_CONTROL));
    unsigned value = m_Adapter.Read(REG_FORWARD_CONTROL);
    value = enable == ENABLE_ENABLED ? (value | FORWARD_ENABLE) : (value & ~FORWARD_ENABLE);
    m_Adapter.Write(REG_FORWARD_CONTROL, value);
    return true;
}

bool IpFpgaHal::SetForwardControlNics(NetworkConnector_e base, NetworkConnector_e bridged)
{
    const unsigned baseIndex = GetTranslatePortValue(base);
    const unsigned bridgedIndex = GetTranslatePortValue(bridged);
    // The translated indexes are compared, not the connectors, so two different connector values
    // that translate to the same port are refused too. The check comes before the lock, and a
    // refusal leaves the register untouched.
    if (baseIndex == bridgedIndex)
    {
        m_Log.error("%s(): base and bridged connectors cannot be the same (base=%u, bridge=%u)", __func__,
                    static_cast<unsigned>(base), static_cast<unsigned>(bridged));
        return false;
    }
    XP::CMutex::CLock lock(FpgaMemAdapter::SequenceLock(REG_FORWARD_CONTROL));
    const unsigned value = m_Adapter.Read(REG_FORWARD_CONTROL);
    // The bridged port goes to bits 4 to 7 and the base port to bits 0 to 3: base connector 1 with
    // bridged connector 3 gives 0x20 in the low byte.
    m_Adapter.Write(REG_FORWARD_CONTROL, (value & ~0xFFU) | bridgedIndex << 4 | baseIndex);
    return true;
}

// The two-bit field does not follow the mode numbers: mode 1 is 0, mode 2 is 2 and mode 3 is 1.
// NONE and INVALID return before the write, so the current mode stays.
bool IpFpgaHal::SetForwardControlMode(TrafficForwardMode_e mode)
{
    XP::CMutex::CLock lock(FpgaMemAdapter::SequenceLock(REG_FORWARD_CONTROL));
    unsigned value = m_Adapter.Read(REG_FORWARD_CONTROL);
    switch (mode)
    {
        case TRAFFIC_FORWARD_MODE_1:
            value &= ~FORWARD_MODE_MASK;
            break;
        case TRAFFIC_FORWARD_MODE_2:
            value = (value & ~FORWARD_MODE_MASK) | 0x20000000U;
            break;
        case TRAFFIC_FORWARD_MODE_3:
            value = (value & ~FORWARD_MODE_MASK) | 0x10000000U;
            break;
        case TRAFFIC_FORWARD_MODE_NONE:
        case TRAFFIC_FORWARD_MODE_INVALID:
            m_Log.error("%s(): invalid traffic forward mode %d", __func__, static_cast<int>(mode));
            return false;
        default:
            break;
    }
    m_Adapter.Write(REG_FORWARD_CONTROL, value);
    return true;
}

// Called by the constructor. It sets the bit and has no counterpart here that clears it; the other
// setters preserve it because they write back the bits they do not own.
bool IpFpgaHal::SetForwardControlRemoveLocalMac()
{
    XP::CMutex::CLock lock(FpgaMemAdapter::SequenceLock(REG_FORWARD_CONTROL));
    m_Adapter.Write(REG_FORWARD_CONTROL, m_Adapter.Read(REG_FORWARD_CONTROL) | FORWARD_REMOVE_LOCAL_MAC);
    return true;
}
