/*
 * Builds a PTP master's messages as byte vectors for tests. The constructor fills a header and
 * Announce body that later calls copy, so changes to either show in the next message. Each builder
 * gets a message from Begin, adds its own fields and serializes it through Write. A Sync must come
 * before its FollowUp, which reuses the stored sequence id.
 */
#include "ptpkit/tests/MasterMessages.h"

#include "ptpkit/PtpFrame.h"
#include "ptpkit/PtpTime.h"

using namespace PTPKIT;

MasterMessages::MasterMessages(uint64_t identity, uint8_t domain)
{
    header.domainNumber = domain;
    header.source = PortIdentity{identity, 1};
    announce.currentUtcOffset = 37;
    announce.priority1 = 128;
    announce.quality = ClockQuality{248, 0xFE, 0xFFFF};
    announce.priority2 = 128;
    announce.grandmasterIdentity = identity;
    announce.stepsRemoved = 0;
    announce.timeSource = 0xA0;
}

std::vector<uint8_t> MasterMessages::Write(const Message& message)
{
    std::vector<uint8_t> bytes(kMaxMessageLength);
    // Trims the maximum-size buffer to the length WriteMessage returns.
    bytes.resize(WriteMessage(message, bytes.data(), bytes.size()));
    return bytes;
}

Message MasterMessages::Begin(uint8_t type, uint16_t sequenceId, uint8_t controlField,
                              int8_t logInterval) const
{
    Message m;
    m.header = header;
    m.header.messageType = type;
    m.header.sequenceId = sequenceId;
    m.header.controlField = controlField;
    m.header.logMessageInterval = logInterval;
    return m;
}

std::vector<uint8_t> MasterMessages::Announce()
{
    // Log interval -2 means 2^-2 s, or 250 ms.
    Message m = Begin(MSG_ANNOUNCE, m_announceSequence++, 5, -2);
    m.announce = announce;
    return Write(m);
}

std::vector<uint8_t> MasterMessages::Sync()
{
    // Stores the id before the increment: the first Sync sends 0 and leaves the counter at 1. The
    // counter wraps from 65535 to 0.
    Message m = Begin(MSG_SYNC, lastSyncSequence = m_syncSequence++, 0, -3);
    m.header.flags |= kFlagTwoStep;
    return Write(m);
}

std::vector<uint8_t> MasterMessages::OneStepSync(int64_t originNs)
{
    Message m = Begin(MSG_SYNC, lastSyncSequence = m_syncSequence++, 0, -3);
    m.timestamp = ToTimestamp(originNs);
    return Write(m);
}

std::vector<uint8_t> MasterMessages::FollowUp(int64_t preciseOriginNs)
{
    Message m = Begin(MSG_FOLLOW_UP, lastSyncSequence, 2, -3);
    m.timestamp = ToTimestamp(preciseOriginNs);
    return Write(m);
}

std::vector<uint8_t> MasterMessages::DelayResp(int64_t receiveNs, const PortIdentity& requester,
                                               uint16_t sequenceId)
{
    Message m = Begin(MSG_DELAY_RESP, sequenceId, 3, -3);
    m.timestamp = ToTimestamp(receiveNs);
    m.requestingPort = requester;
    return Write(m);
}

Timestamp ToTimestamp(int64_t ns)
{
    // 1500000000 ns gives 1 s and 500000000 ns; a negative ns would wrap in the unsigned casts.
    return Timestamp{static_cast<uint64_t>(ns / kNsPerSecond), static_cast<uint32_t>(ns % kNsPerSecond)};
}

bool ParseDelayReqFrame(const uint8_t* frame, uint32_t length, Message& out)
{
    // The length test comes first so that the unsigned subtraction cannot wrap.
    return length > kFrameOverhead &&
           ParseMessage(frame + kFrameOverhead, length - kFrameOverhead, out) == RX_OK &&
           out.header.messageType == MSG_DELAY_REQ;
}
